#include "client/challenge/challenge_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/file_write.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "client/console_text.h"
#include "client/credentials.h"
#include "client/proxy_env_scripts.h"
#include "reviewcontract/records.h"
#include "reviewcontract/vocabulary.h"
#include "runmeta/declared_environment.h"
#include "ui/layout.h"

namespace brelvox::client {

namespace {

namespace rc = reviewcontract;

constexpr std::size_t kMaxFindingsShown = 24;

// Texts from a server or a manifest: one line, bounded.
std::string safe(std::string_view text, std::int64_t max_bytes = 4096) {
  return terminalSafeBounded(text, max_bytes, false);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep = ", ") {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += safe(item, 1024);
  }
  return out;
}

void styledField(std::string& out, std::string_view label, std::string_view value, const ui::Style& style) {
  out += "  ";
  out += styleLabel.render(label);
  out += ' ';
  out += style.render(value);
  out += '\n';
}

void line(std::string& out, std::string_view text) {
  out += "    ";
  out += text;
  out += '\n';
}

// Each line of a (multi-line) text as an indented line in `style`.
void indentedLines(std::string& out, std::string_view text, const ui::Style& style) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line(out, style.render(piece));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void scoreRow(std::string& out, std::string_view label, double score) {
  out += "    ";
  out += styleLabel.render(label);
  out += ' ';
  out += scoreBar(score);
  out += ' ';
  out += styleValue.render(fmt::format("{:6.2f}", score));
  out += '\n';
}

void totalRow(std::string& out, std::string_view text, double score) {
  out += fmt::format("    {:<22} ", text);
  out += scoreBar(score);
  out += '\n';
}

void writeChallengeChecksum(std::string& out, std::string_view label, std::string_view checksum) {
  line(out, styleMuted.render(label));
  out += "      ";
  out += styleValue.render(safe(checksum, 256));
  out += '\n';
}

std::string challengeArtifactVisibilityLabel(std::string_view visibility, const ui::Style** style) {
  *style = &styleValue;
  if (visibility == challenge::ArtifactVisibilityPublic) return "Public after evaluation";
  if (visibility == challenge::ArtifactVisibilityPrivate) return "Private";
  *style = &styleMuted;
  return "not reported";
}

std::string challengeListOrFallback(const std::vector<std::string>& items, std::string_view fallback) {
  return items.empty() ? std::string(fallback) : joined(items);
}

std::string challengeValueOrFallback(std::string_view value, std::string_view fallback) {
  const std::string text = safe(trim_space(value), 1024);
  return text.empty() ? std::string(fallback) : text;
}

void writeChallengeSubmissionFields(std::string& out, const challenge::ChallengeSubmission& s) {
  uiField(out, "Submission", safe(s.id, 256));
  uiField(out, "Challenge", fmt::format("{} · version {}", safe(s.challenge_id, 256), s.version));
  uiField(out, "Attempt", std::to_string(s.attempt));
  uiField(out, "Solve mode", challengeSolveModeLabel(s.solve_mode));
  if (s.solve_mode != challenge::SolveModeManual) {
    const std::vector<std::string> models = s.implementation_evidence
                                                ? s.implementation_evidence->models
                                                : runmeta::DeclaredModelsPreservingOrder(s.declared);
    if (models.empty()) {
      styledField(out, "Models", "not declared · historical submission", styleMuted);
    } else {
      uiField(out, "Models", joined(models));
    }
    if (s.implementation_evidence && !s.implementation_evidence->badge.empty()) {
      uiField(out, "Evidence", safe(s.implementation_evidence->badge, 256));
    }
  }
  if (!s.note.empty()) uiField(out, "Note", fmt::format("participant-provided · {} UTF-8 bytes", s.note.size()));
  const ui::Style* style = nullptr;
  const std::string visibility = challengeArtifactVisibilityLabel(s.artifact_visibility, &style);
  styledField(out, "Source", visibility, *style);
}

void writeStatusSection(std::string& out, std::string_view status) {
  uiSection(out, "Status");
  line(out, challengeStatusLabel(status));
}

// The published review as the report reads it. A review the server sent in
// a shape that does not read counts as unavailable rather than as a
// complete review with no scores.
rc::ReviewProjection readReview(const json::Value& value) {
  auto review = json::read_fields<rc::ReviewProjection>(value, "review", json::Mode::Lenient);
  if (review) return *std::move(review);
  rc::ReviewProjection unreadable;
  unreadable.status = std::string(rc::ReviewStatusUnavailable);
  return unreadable;
}

void writeChallengeScores(std::string& out, const challenge::ChallengeResult& result) {
  uiSection(out, "Scores");
  totalRow(out, fmt::format("Total: {:.2f}", result.score.total), result.score.total);
  scoreRow(out, "Functional", result.score.functional);
  scoreRow(out, "Performance", result.score.performance);
  if (result.review) {
    const rc::ReviewProjection review = readReview(*result.review);
    const std::string status = challengeReviewStatus(review.status, review.skipped);
    if (!challengeReviewRated(status)) {
      out += "    ";
      out += styleLabel.render("Code review");
      out += ' ';
      out += styleMuted.render("not rated · " + safe(status, 64));
      out += '\n';
      return;
    }
  }
  scoreRow(out, "Code review", result.score.code_review);
}

// Spaces and middle dots off both ends.
std::string_view trimDots(std::string_view text) {
  for (;;) {
    if (text.starts_with(' ')) {
      text.remove_prefix(1);
    } else if (text.starts_with("·")) {
      text.remove_prefix(std::string_view("·").size());
    } else if (text.ends_with(' ')) {
      text.remove_suffix(1);
    } else if (text.ends_with("·")) {
      text.remove_suffix(std::string_view("·").size());
    } else {
      return text;
    }
  }
}

void writeChallengeReview(std::string& out, const challenge::ChallengeResult& result) {
  if (!result.review) return;
  const rc::ReviewProjection review = readReview(*result.review);
  const std::string status = challengeReviewStatus(review.status, review.skipped);
  if (status == rc::ReviewStatusDisabled) {
    uiSection(out, "AI review skipped");
    std::string reason(trim_space(terminalSafeBounded(review.skip_reason, 1024, true)));
    if (reason.empty()) reason = rc::ReviewStatusMessage(rc::ReviewStatusDisabled);
    indentedLines(out, reason, styleMuted);
    return;
  }
  if (status != rc::ReviewStatusComplete) {
    uiSection(out, "AI review " + status);
    std::string message = terminalSafeBounded(review.status_message, 1024, false);
    if (message.empty()) message = rc::ReviewStatusMessage(status);
    line(out, styleMuted.render(message));
    if (rc::ValidReviewFailureCode(review.failure_code)) uiField(out, "Failure code", review.failure_code);
    return;
  }
  uiSection(out, "AI review");
  totalRow(out, fmt::format("Overall: {:.2f}", review.overall_score), review.overall_score);
  scoreRow(out, "Structure", review.structure);
  scoreRow(out, "Error handling", review.error_handling);
  scoreRow(out, "Readability", review.readability);
  scoreRow(out, "Best practices", review.best_practices);
  if (!review.provider.empty() || !review.model.empty()) {
    const std::string reviewer =
        terminalSafeBounded(review.provider, 128, false) + " · " + terminalSafeBounded(review.model, 256, false);
    uiField(out, "Reviewer", trimDots(reviewer));
  }
  if (review.coverage) {
    const auto& c = *review.coverage;
    uiField(out, "Coverage", fmt::format("{}/{} files · {}/{} chunks", c.reviewed_files, c.eligible_files,
                                         c.reviewed_chunks, c.total_chunks));
  }
  uiSection(out, "Feedback");
  const std::string feedback(trim_space(terminalSafeBounded(review.feedback, 8192, true)));
  if (feedback.empty()) {
    line(out, styleMuted.render("(none)"));
  } else {
    indentedLines(out, feedback, ui::Style());
  }
  if (review.findings.empty()) return;
  uiSection(out, "Accepted findings");
  const std::size_t shown = std::min(review.findings.size(), kMaxFindingsShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const rc::ReviewFinding& f = review.findings[i];
    std::string location;
    if (!f.locations.empty()) {
      location = fmt::format(" · {}:{}", terminalSafeBounded(f.locations.front().path, 512, false),
                             f.locations.front().start_line);
    }
    line(out, fmt::format("{} · {} — {}{}", safe(f.severity, 64), safe(f.category, 64),
                          terminalSafeBounded(f.reason, 1024, false), location));
  }
}

void writeChallengeImplementationEvidence(std::string& out, const challenge::ChallengeSubmission& s) {
  if (!s.implementation_evidence) return;
  const challenge::ChallengeImplementationEvidenceView& e = *s.implementation_evidence;
  uiSection(out, "Implementation evidence");
  if (e.status == challenge::EvidenceObserved) {
    uiField(out, "Evidence", safe(e.badge, 256));
    uiField(out, "Badge", e.integrity_checked ? "checked" : "plain");
  } else if (e.status == challenge::EvidenceDeclaredOnly) {
    uiField(out, "Evidence", "Declared models only");
  } else if (e.status == challenge::EvidenceNotQualified) {
    uiField(out, "Evidence", "Proxy capture did not qualify; declared models are shown");
  } else if (e.status == challenge::EvidenceNotApplicable) {
    uiField(out, "Evidence", "Not applicable for manual submissions");
  } else {
    uiField(out, "Evidence", "Unknown · historical submission");
  }
  if (!e.capture_completeness.empty()) uiField(out, "Capture", safe(e.capture_completeness, 64));
  if (!e.observed) return;
  const challenge::ChallengeObservedUsageView& u = *e.observed;
  uiField(out, "Actual models", challengeListOrFallback(u.models, "none observed"));
  uiField(out, "Effort", challengeValueOrFallback(u.effective_effort, "not observed"));
  uiField(out, "Input tokens", std::to_string(u.tokens.input));
  uiField(out, "Cached input", std::to_string(u.tokens.cached_input));
  uiField(out, "Output tokens", std::to_string(u.tokens.output));
  uiField(out, "Reasoning", std::to_string(u.tokens.reasoning));
  uiField(out, "Input + output", std::to_string(u.total_tokens));
  uiField(out, "Tools", challengeInvocationSummary(u.tool_calls));
  uiField(out, "Skills", challengeInvocationSummary(u.skill_calls));
  uiField(out, "MCP servers", challengeInvocationSummary(u.mcp_calls));
  uiField(out, "Sessions", std::to_string(u.sessions));
  uiField(out, "Reconnects", std::to_string(u.reconnects));
  uiField(out, "Wall time", challengeDuration(u.wall_clock_ms));
  uiField(out, "Active time", challengeDuration(u.active_ms));
}

std::string statusLine(const ChallengeProxySnapshot& s, bool final) {
  std::string out = fmt::format("    {} · {}\n    {}\n", final ? "stopped" : "running", challengeProxyStateText(s),
                                challengeProxyCountsText(s));
  if (s.ConnectionEnded) out += challengeWrappedLines(challengeProxyConnectionEndText(s), 4, 2);
  return out;
}

std::string agentCommand() { return envAgentCommand(Profile(), "<agent>"); }

}  // namespace

std::string challengeProxyStateText(const ChallengeProxySnapshot& s) {
  const std::string capture =
      s.CaptureCompleteness.empty() ? std::string("unknown") : safe(s.CaptureCompleteness, 64);
  const char* connection = s.ConnectionEnded ? "connection ended" : s.Connected ? "connected" : "disconnected";
  return fmt::format("{} · capture {}", connection, capture);
}

std::string challengeProxyCountsText(const ChallengeProxySnapshot& s) {
  return fmt::format("events {} · acknowledged {} · pending {} · dropped {}", s.EventsHandled, s.AcknowledgedEvents,
                     s.PendingEvents, s.DroppedEvents);
}

std::string challengeProxyConnectionEndText(const ChallengeProxySnapshot& s) {
  if (!s.ConnectionEnded) return "";
  const std::string why = safe(s.ConnectionError, 512);
  return why.empty() ? std::string("connection ended; events wait in the queue")
                     : "connection ended: " + why + "; events wait in the queue";
}

std::string challengeWrappedLines(std::string_view text, int indent, int continuation, int width) {
  const std::string first(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  const std::string next(static_cast<std::size_t>(std::max(indent + continuation, 0)), ' ');
  // Every line gets the wider indent's room, so a continuation fits too.
  const std::string wrapped = ui::wrap(text, std::max(width - indent - std::max(continuation, 0), 1));
  std::string out;
  bool head = true;
  for (std::string_view l : ui::split_lines(wrapped)) {
    out += head ? first : next;
    out += l;
    out += '\n';
    head = false;
  }
  return out;
}

ChallengeReportWriter fdChallengeReportWriter(int fd) {
  return [fd](std::string_view text) { return write_all(fd, text); };
}

std::string challengeStatusLabel(std::string_view status) {
  if (status == challenge::SubmissionQueued) return styleMuted.render("○ Queued");
  if (status == challenge::SubmissionEvaluating) return styleWarn.render("● Evaluating");
  if (status == challenge::SubmissionEvaluated) return styleOK.render("✓ Evaluated");
  if (status == challenge::SubmissionFailed) return styleFail.render("✗ Failed");
  if (status == challenge::SubmissionCanceled) return styleFail.render("✗ Canceled");
  if (status == challenge::SubmissionRejected) return styleFail.render("✗ Rejected");
  return styleMuted.render(safe(status, 64));
}

std::string challengeInvocationSummary(const std::vector<runmeta::InvocationCount>& calls) {
  if (calls.empty()) return "none observed";
  std::string out;
  for (const auto& c : calls) {
    if (!out.empty()) out += ", ";
    out += safe(c.name, 256);
    if (!c.version.empty()) out += "@" + safe(c.version, 128);
    out += fmt::format(" ×{}", c.count);
  }
  return out;
}

std::string challengeDuration(std::int64_t millis) {
  if (millis <= 0) return "not observed";
  const std::int64_t seconds = millis / 1000 + (millis % 1000 >= 500 ? 1 : 0);
  const std::int64_t h = seconds / 3600;
  const std::int64_t m = seconds / 60 % 60;
  const std::int64_t s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string challengeSolveModeLabel(std::string_view mode) {
  if (mode == challenge::SolveModeManual) return "Manual";
  if (mode == challenge::SolveModeAIAssisted) return "AI-assisted";
  if (mode == challenge::SolveModeAutonomous) return "Autonomous";
  return safe(mode, 64);
}

std::string challengeReviewStatus(std::string_view status, bool skipped) {
  if (rc::ValidReviewStatus(status)) return std::string(status);
  return std::string(skipped ? rc::ReviewStatusDisabled : rc::ReviewStatusComplete);
}

bool challengeReviewRated(std::string_view effective_status) { return rc::RatedReviewStatus(effective_status); }

std::string ChallengeProxySourceCommand(std::string_view env_file_path) {
  std::string out = "call \"";
  for (char c : env_file_path) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string challengeProxyCommand() {
  const std::string profile = Profile();
  return profile.empty() ? std::string("brelvox challenge") : "brelvox --profile " + profile + " challenge";
}

Status WriteChallengePull(const ChallengeReportWriter& w, const challenge::ChallengeWorkspace* workspace,
                          std::string_view directory) {
  if (workspace == nullptr) return failf("challenge workspace is required");
  const challenge::ChallengeWorkspace& ws = *workspace;
  const std::string dir = terminalSafeText(directory, false);
  std::string out;
  uiHeader(out, "Challenge ready");
  uiField(out, "Challenge", safe(ws.slug, 256));
  uiField(out, "Challenge ID", safe(ws.challenge_id, 256));
  uiField(out, "Version", std::to_string(ws.version));
  uiField(out, "Destination", dir);
  uiField(out, "Task type", safe(ws.task_type, 256));
  uiField(out, "Runtimes", challengeListOrFallback(ws.runtimes, "any declared runtime"));
  uiSection(out, "Integrity");
  writeChallengeChecksum(out, "Task checksum", ws.task_checksum);
  writeChallengeChecksum(out, "Bundle checksum", ws.bundle_checksum);
  uiSection(out, "Manual / offline");
  line(out, "cd " + dir);
  line(out, "# implement the task in src/");
  line(out, "brelvox challenge submit --mode manual");
  uiSection(out, "Optional proxy-observed AI (two terminals)");
  line(out, "Terminal 1:");
  line(out, "cd " + dir);
  line(out, challengeProxyCommand() + " proxy .");
  line(out, "Terminal 2: run the exact source command printed by the proxy, or:");
  line(out, agentCommand());
  line(out, "Standalone proxy: stop with Ctrl+C, wait for stopped / pending 0, then:");
  line(out, "brelvox challenge submit --mode ai_assisted");
  out += challengeWrappedLines("Root Open Challenge proxy offers this submit flow automatically after Ctrl+C drains.", 4);
  out += challengeWrappedLines("Qualifying evidence supplies all observed models; submit will not ask for --model.", 4);
  return w(out);
}

Status WriteChallengeProxyReady(const ChallengeReportWriter& w, const ProxyEventSessionInfo& info,
                                const ChallengeProxySnapshot& snapshot) {
  std::string out;
  uiHeader(out, "Challenge proxy ready");
  uiField(out, "Session", safe(snapshot.SessionID, 256));
  uiField(out, "Proxy", safe(info.Addr, 256));
  uiField(out, "Capture", safe(snapshot.CaptureCompleteness, 64));
  uiSection(out, "Use in another terminal");
  line(out, terminalSafeText(ChallengeProxySourceCommand(info.EnvFilePath), false));
  line(out, "# or run: " + agentCommand());
  uiSection(out, "Live observation");
  out += statusLine(snapshot, false);
  return w(out);
}

Status WriteChallengeProxyStatus(const ChallengeReportWriter& w, const ChallengeProxySnapshot& snapshot, bool final) {
  return w(statusLine(snapshot, final));
}

Status WriteChallengeSubmission(const ChallengeReportWriter& w, const challenge::ChallengeSubmission* submission) {
  if (submission == nullptr) return failf("challenge submission is required");
  std::string out;
  uiHeader(out, "Challenge submitted");
  writeChallengeSubmissionFields(out, *submission);
  writeStatusSection(out, submission->status);
  uiSection(out, "Next step");
  line(out, "brelvox challenge status " + safe(submission->id, 256) + " --watch");
  return w(out);
}

Status WriteChallengeStatus(const ChallengeReportWriter& w, const challenge::ChallengeStatusResponse* status) {
  if (status == nullptr) return failf("challenge status is required");
  const challenge::ChallengeSubmission& s = status->submission;
  std::string out;
  uiHeader(out, "Challenge submission");
  writeChallengeSubmissionFields(out, s);
  writeStatusSection(out, s.status);
  if (status->result) {
    const challenge::ChallengeResult& r = *status->result;
    writeChallengeScores(out, r);
    writeChallengeReview(out, r);
    uiSection(out, "Evaluation");
    uiField(out, "Test result", r.cache_hit ? "reused deterministic test cache" : "fresh evaluation");
    if (!r.cache_source.empty()) uiField(out, "Cache source", safe(r.cache_source, 256));
  } else {
    const std::string message(trim_space(terminalSafeBounded(s.error_message, 4096, true)));
    if (!message.empty()) {
      uiSection(out, "Error");
      indentedLines(out, message, styleFail);
    }
  }
  writeChallengeImplementationEvidence(out, s);
  return w(out);
}

}  // namespace brelvox::client
