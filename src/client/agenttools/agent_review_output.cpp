#include "client/agenttools/agent_review_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/file_write.h"
#include "base/quote.h"
#include "base/sys_error.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "client/console_text.h"
#include "logging/logging.h"
#include "reviewcontract/review_limits.h"
#include "reviewcontract/vocabulary.h"
#include "taskgen/provider_config.h"

namespace brelvox::client::agenttools {

namespace rc = reviewcontract;

namespace {

const logging::Logger& diagLog() {
  static const logging::Logger l = logging::For("agent-diagnostics");
  return l;
}

std::string oneLine(std::string_view text, std::int64_t bound) { return terminalSafeBounded(text, bound, false); }
std::string manyLines(std::string_view text, std::int64_t bound) { return terminalSafeBounded(text, bound, true); }

// A vocabulary value is checked before a result is shown, but is still text
// from a model.
std::string word(std::string_view text) { return terminalSafeBounded(text, 64, false); }

std::string failureCodeOf(const rc::ReviewResult& r) {
  return rc::ValidReviewFailureCode(r.failure_code) ? r.failure_code : std::string();
}

// " · <path>:<line>" of the first location, or nothing.
std::string firstLocation(const rc::ReviewFinding& f) {
  if (f.locations.empty()) return "";
  return fmt::format(" · {}:{}", f.locations[0].path, f.locations[0].start_line);
}

std::string findingLine(const rc::ReviewFinding& f) {
  return fmt::format("{} · {} — {}{}", word(f.severity), word(f.category), f.reason, firstLocation(f));
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string renderText(const agentReviewOutput& out) {
  const auto& r = *out.Review;
  const std::string provider = taskgen::SafeProviderLabel(r.provider);
  const auto status = r.EffectiveStatus();
  if (status == rc::ReviewStatusComplete) {
    std::string text = fmt::format(
        "AI Review\n  Source: {}\n  Task: {}\n  Files: {}\n  Provider: {}\n  Overall: {:.0f}\n  Structure: {:.0f}\n"
        "  Error handling: {:.0f}\n  Readability: {:.0f}\n  Best practices: {:.0f}\n\nFeedback:\n{}\n",
        out.Source, out.Task, out.FileCount, provider, r.overall_score, r.structure, r.error_handling, r.readability,
        r.best_practices, r.feedback);
    const auto& c = r.coverage;
    if (c.eligible_files > 0 || c.total_chunks > 0) {
      text += fmt::format("\nCoverage: {}/{} files · {}/{} chunks\n", c.reviewed_files, c.eligible_files,
                          c.reviewed_chunks, c.total_chunks);
    }
    if (!r.findings.empty()) {
      text += "\nAccepted findings:\n";
      for (const auto& f : r.findings) text += "  " + findingLine(f) + "\n";
    }
    return text;
  }
  const std::string code = failureCodeOf(r);
  return fmt::format("AI Review\n  Source: {}\n  Task: {}\n  Files: {}\n  Provider: {}\n  Status: {}\n  Result: {}{}\n",
                     out.Source, out.Task, out.FileCount, provider, status, rc::ReviewStatusMessage(status),
                     code.empty() ? "" : "\n  Failure code: " + code);
}

Status writeFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(sys_error("open", path, errno));
  BRELVOX_TRY(write_all(fd.get(), data, path));
  if (::close(fd.release()) != 0) return fail(sys_error("close", path, errno));
  return {};
}

}  // namespace

Status writeStdout(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return failf("write standard output: {}", errno_text(errno));
  }
  if (std::fflush(stdout) != 0) return failf("write standard output: {}", errno_text(errno));
  return {};
}

agentReviewOutput safeAgentReviewOutput(const agentReviewOutput& in) {
  agentReviewOutput out;
  out.Source = oneLine(in.Source, kShownLabelBytes);
  out.Task = oneLine(in.Task, kShownLabelBytes);
  out.FileCount = in.FileCount;
  out.TestPassRate = in.TestPassRate;
  if (!in.Review) return out;
  const auto& src = *in.Review;
  rc::ReviewResult r = src;
  r.provider = oneLine(src.provider, rc::MaxReviewProviderBytes);
  r.model = oneLine(src.model, rc::MaxReviewModelBytes);
  r.feedback = manyLines(src.feedback, kShownFeedbackBytes);
  r.skip_reason = manyLines(src.skip_reason, kShownSkipReasonBytes);
  r.findings.clear();
  const std::size_t shown = std::min(src.findings.size(), kShownFindings);
  r.findings.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& f = src.findings[i];
    rc::ReviewFinding g = f;
    g.id = oneLine(f.id, rc::MaxReviewIDBytes);
    g.symbol = oneLine(f.symbol, rc::MaxReviewSymbolBytes);
    g.reason = oneLine(f.reason, rc::MaxReviewReasonBytes);
    g.locations.clear();
    const std::size_t locs = std::min(f.locations.size(), kShownLocations);
    for (std::size_t j = 0; j < locs; ++j) {
      rc::ReviewLocation l = f.locations[j];
      l.path = oneLine(l.path, rc::MaxReviewPathBytes);
      g.locations.push_back(std::move(l));
    }
    r.findings.push_back(std::move(g));
  }
  out.Review = std::move(r);
  return out;
}

Result<std::string> renderAgentReviewOutput(const agentReviewOutput& in, std::string_view format) {
  const agentReviewOutput out = safeAgentReviewOutput(in);
  if (format == "json") return json::encode_record(out, true);
  if (format == "text" || format.empty()) {
    if (!out.Review) return failf("review result is nil");
    return renderText(out);
  }
  return failf("unsupported review output format {}", quote(format));
}

std::string writeStyledAgentReviewFindings(const rc::ReviewResult& r) {
  if (r.findings.empty()) return "";
  std::string s;
  uiSection(s, "Accepted findings");
  for (const auto& f : r.findings) s += "    " + findingLine(f) + "\n";
  return s;
}

std::string writeStyledReview(const agentReviewOutput& in) {
  if (!in.Review) return "";
  const agentReviewOutput out = safeAgentReviewOutput(in);
  const auto& r = *out.Review;
  std::string s;
  uiHeader(s, "AI Review");
  uiField(s, "Source", out.Source);
  uiField(s, "Task", out.Task);
  uiField(s, "Files", std::to_string(out.FileCount));
  uiField(s, "Provider", taskgen::SafeProviderLabel(r.provider));
  uiField(s, "Test pass",
          out.TestPassRate >= 0 ? fmt::format("{:.0f}%", out.TestPassRate * 100) : styleMuted.render("unknown"));

  const auto status = r.EffectiveStatus();
  if (status == rc::ReviewStatusDisabled) {
    uiSection(s, "Review skipped");
    std::string_view reason = trim_space(r.skip_reason);
    if (reason.empty()) reason = rc::ReviewStatusMessage(status);
    for (auto line : lines(reason)) s += "    " + styleMuted.render(line) + "\n";
    return s;
  }
  if (status == rc::ReviewStatusComplete) {
    uiSection(s, "Scores");
    s += fmt::format("    {:<15} {}\n", fmt::format("Overall: {:.0f}", r.overall_score), scoreBar(r.overall_score));
    const std::pair<std::string_view, double> categories[] = {{"Structure", r.structure},
                                                              {"Error handling", r.error_handling},
                                                              {"Readability", r.readability},
                                                              {"Best practices", r.best_practices}};
    for (const auto& [name, score] : categories) {
      s += fmt::format("    {} {} {}\n", styleLabel.render(name), scoreBar(score),
                       styleValue.render(fmt::format("{:.0f}", score)));
    }
    uiSection(s, "Feedback");
    const std::string_view feedback = trim_space(r.feedback);
    if (feedback.empty()) {
      s += "    " + styleMuted.render("(none)") + "\n";
    } else {
      for (auto line : lines(feedback)) s += "    " + std::string(line) + "\n";
    }
    s += writeStyledAgentReviewFindings(r);
    return s;
  }
  uiSection(s, "Review " + status);
  s += "    " + styleMuted.render(rc::ReviewStatusMessage(status)) + "\n";
  if (const auto code = failureCodeOf(r); !code.empty()) uiField(s, "Failure code", code);
  return s;
}

Status emitAgentReviewOutput(const OutputWriter& writer, std::string_view format, const std::string& outputPath,
                             const agentReviewOutput& out) {
  const OutputWriter& w = writer ? writer : OutputWriter(writeStdout);
  if (!outputPath.empty() || (format != "text" && !format.empty())) {
    auto rendered = renderAgentReviewOutput(out, format);
    if (!rendered) return fail(rendered.error());
    if (outputPath.empty()) return w(*rendered);
    diagLog().debug("writing agent-review output", {{"bytes", static_cast<std::int64_t>(rendered->size())}});
    if (auto st = writeFile(outputPath, *rendered); !st) return fail(wrap(st.error(), "write review output"));
    return {};
  }
  (void)w(writeStyledReview(out));  // a terminal that went away loses only the report
  return {};
}

}  // namespace brelvox::client::agenttools
