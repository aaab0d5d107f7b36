#include "client/challenge/challenge_prompts.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "logging/logging.h"
#include "runmeta/declared_environment.h"
#include "ui/color.h"
#include "ui/program.h"

namespace brelvox::client {

namespace {

const logging::Logger& promptLog() {
  static const logging::Logger logger = logging::For("client.challenge.prompt");
  return logger;
}

constexpr std::string_view kProxyObservationTitle = "How will you solve this challenge?";
constexpr std::string_view kSubmissionTitle = "Proxy events sent. Submit solution now?";
constexpr std::string_view kVisibilityTitle = "Who can view the submitted source?";
constexpr std::string_view kChallengeTitle = "Choose challenge";
constexpr std::string_view kSolveModeTitle = "How was this solution created?";
constexpr std::string_view kSubmissionListTitle = "Choose submission";
constexpr std::string_view kVersionTitle = "Choose challenge version";

Error canceled() { return Error(errChallengeSelectionCanceled); }

// Runs a screen in the alternate screen until it ends and gives its final
// state; `what` names the screen in a failure ("run selection UI").
template <class M>
Result<M> runScreen(const Context& ctx, int in, int out, M model, std::string_view what) {
  if (!challengeProxyTerminalInteractive(in, out)) return fail(wrap(Error(errChallengeNeedsTerminal), "{}", what));
  model.profile = ui::detect_profile(ui::TerminalEnv::current(out));
  ui::ProgramOptions opts;
  opts.input_fd = in;
  opts.output_fd = out;
  opts.alt_screen = true;
  opts.context = ctx;
  ui::Program program(std::move(model), opts);
  if (auto st = program.run(); !st) return fail(wrap(st.error(), "{}", what));
  const M* final_model = program.template model<M>();
  if (final_model == nullptr) return fail(canceled());
  return *final_model;
}

std::string shortPrefix(std::string_view text) { return std::string(text.substr(0, 8)); }

std::string joinParts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Runs of white space as one blank, none at the ends.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedRune r = decode_rune(text.substr(i));
    const std::size_t size = std::max<std::size_t>(r.size, 1);
    if (is_space(r.rune)) {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string utcMinute(const Time& t) {
  const Time::Civil c = t.utc().civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

Result<std::string> selectLogged(const Context& ctx, int in, int out, std::string_view title,
                                 std::vector<challengeSelectOption> options, std::string_view opening,
                                 std::string_view closed) {
  const auto count = static_cast<std::int64_t>(options.size());
  promptLog().debug(opening, {{"option_count", count}});
  auto value = runChallengeSelect(ctx, in, out, std::string(title), std::move(options));
  if (!value) promptLog().warn(closed, {{"option_count", count}, {"error", value.error()}});
  return value;
}

// A yes/no list: true when `yes` was chosen.
Result<bool> confirm(const Context& ctx, int in, int out, std::string_view title,
                     std::vector<challengeSelectOption> options, std::string_view yes, std::string_view offered,
                     std::string_view offered_state, std::string_view canceled_msg, std::string_view canceled_state,
                     std::string_view resolved, std::string_view accepted_state, std::string_view declined_state) {
  promptLog().info(offered, {{"workflow_state", offered_state}});
  auto value = runChallengeSelect(ctx, in, out, std::string(title), std::move(options));
  if (!value) {
    promptLog().info(canceled_msg, {{"workflow_state", canceled_state}, {"reason", "selection_canceled"}});
    return fail(value.error());
  }
  const bool accepted = *value == yes;
  promptLog().info(resolved, {{"workflow_state", accepted ? accepted_state : declined_state}});
  return accepted;
}

}  // namespace

bool challengeProxyTerminalInteractive(int input_fd, int output_fd) {
  return input_fd >= 0 && output_fd >= 0 && ::isatty(input_fd) == 1 && ::isatty(output_fd) == 1;
}

Result<std::string> runChallengeSelect(const Context& ctx, int in, int out, std::string title,
                                       std::vector<challengeSelectOption> options) {
  auto model = newChallengeSelectModel(std::move(title), std::move(options));
  if (!model) return fail(model.error());
  auto final_model = runScreen(ctx, in, out, std::move(*model), "run selection UI");
  if (!final_model) return fail(final_model.error());
  if (final_model->canceled || final_model->selectedValue.empty()) return fail(canceled());
  return final_model->selectedValue;
}

std::vector<challengeSelectOption> challengeCatalogSelectOptions(std::vector<challenge::Challenge> challenges) {
  std::sort(challenges.begin(), challenges.end(), [](const challenge::Challenge& a, const challenge::Challenge& b) {
    const std::string na = to_lower_unicode(trim_space(a.name)), nb = to_lower_unicode(trim_space(b.name));
    if (na != nb) return na < nb;
    return a.slug < b.slug;
  });
  std::vector<challengeSelectOption> rows;
  for (const auto& c : challenges) {
    if (c.current_version <= 0 || trim_space(c.slug).empty()) continue;
    const std::string_view name = trim_space(c.name);
    std::vector<std::string> parts = {c.slug, fmt::format("version {}", c.current_version)};
    if (std::string description = collapseSpace(c.description); !description.empty()) {
      parts.push_back(std::move(description));
    }
    rows.push_back({.value = c.slug,
                    .title = name.empty() ? c.slug : std::string(name),
                    .description = joinParts(parts, " · ")});
  }
  return rows;
}

std::vector<challengeSelectOption> challengeVersionSelectOptions(std::vector<challenge::ChallengeVersionInfo> versions) {
  std::sort(versions.begin(), versions.end(),
            [](const challenge::ChallengeVersionInfo& a, const challenge::ChallengeVersionInfo& b) {
              return a.version > b.version;
            });
  std::vector<challengeSelectOption> rows;
  for (const auto& v : versions) {
    const std::string runtimes =
        v.accepted_runtimes.empty() ? std::string("any declared runtime") : joinParts(v.accepted_runtimes, ", ");
    rows.push_back({.value = std::to_string(v.version),
                    .title = fmt::format("Version {}", v.version),
                    .description = fmt::format("{} · {} · task {}", v.task_type, runtimes, shortPrefix(v.task_checksum))});
  }
  return rows;
}

std::vector<challengeSelectOption> challengeSubmissionSelectOptions(
    std::vector<challenge::ChallengeSubmission> submissions) {
  std::sort(submissions.begin(), submissions.end(),
            [](const challenge::ChallengeSubmission& a, const challenge::ChallengeSubmission& b) {
              if (const int c = a.submitted_at.compare(b.submitted_at); c != 0) return c > 0;
              if (a.attempt != b.attempt) return a.attempt > b.attempt;
              return a.id < b.id;
            });
  std::vector<challengeSelectOption> rows;
  for (const auto& s : submissions) {
    std::vector<std::string> parts = {s.solve_mode};
    const std::vector<std::string> models = s.implementation_evidence ? s.implementation_evidence->models
                                                                      : runmeta::DeclaredModels(s.declared);
    if (!models.empty()) parts.push_back(joinParts(models, ", "));
    if (s.implementation_evidence) {
      if (s.implementation_evidence->status == challenge::EvidenceObserved) {
        parts.emplace_back("observed via proxy");
      } else if (s.implementation_evidence->status == challenge::EvidenceNotQualified) {
        parts.emplace_back("proxy capture not qualified");
      }
    }
    if (!s.submitted_at.is_zero()) parts.push_back(utcMinute(s.submitted_at));
    parts.push_back(shortPrefix(s.id));
    rows.push_back({.value = s.id,
                    .title = fmt::format("Attempt {} · {}", s.attempt, s.status),
                    .description = joinParts(parts, " · ")});
  }
  return rows;
}

std::vector<challengeSelectOption> challengeSolveModeSelectOptions() {
  return {
      {"manual", "Manual", "Written by a person without AI assistance"},
      {"ai_assisted", "AI-assisted", "A person led the work with help from AI tools"},
      {"autonomous", "Autonomous", "An AI agent completed the task autonomously"},
  };
}

std::vector<challengeSelectOption> challengeArtifactVisibilitySelectOptions() {
  return {
      {"private", "Private", "Keep the source archive private; result preview follows challenge policy"},
      {"public", "Public after evaluation", "Publish the source archive when evaluation succeeds"},
  };
}

Result<bool> terminalChallengePrompter::ConfirmProxyObservation(const Context& ctx, int in, int out) const {
  return confirm(ctx, in, out, kProxyObservationTitle,
                 {{"proxy", "Use AI with proxy observation", "Start the resumable proxy and capture model evidence."},
                  {"manual", "Solve manually", "Keep the workspace ready without starting a proxy."}},
                 "proxy", "challenge solve workflow offered", "proxy_observation_offered",
                 "challenge proxy observation offer canceled", "proxy_observation_declined",
                 "challenge solve workflow resolved", "proxy_observation_accepted", "proxy_observation_declined");
}

Result<bool> terminalChallengePrompter::ConfirmSubmission(const Context& ctx, int in, int out) const {
  return confirm(ctx, in, out, kSubmissionTitle,
                 {{"submit", "Submit solution", "Continue with solve mode, note, and source visibility."},
                  {"skip", "Exit without submitting", "Keep the drained observation and submit manually later."}},
                 "submit", "challenge submission offered", "submission_offered",
                 "challenge submission offer canceled", "submission_declined", "challenge submission offer resolved",
                 "submission_accepted", "submission_declined");
}

Result<std::vector<std::string>> terminalChallengePrompter::EnterModels(const Context& ctx, int in, int out) const {
  promptLog().debug("opening challenge model input");
  auto final_model = runScreen(ctx, in, out, newChallengeModelsInputModel(), "run model input UI");
  if (!final_model) return fail(final_model.error());
  if (final_model->canceled || final_model->models.empty()) {
    promptLog().warn("challenge model input closed without disclosure");
    return fail(canceled());
  }
  promptLog().info("challenge models entered",
                   {{"model_count", static_cast<std::int64_t>(final_model->models.size())}});
  return final_model->models;
}

Result<std::string> terminalChallengePrompter::EnterNote(const Context& ctx, int in, int out) const {
  promptLog().debug("opening challenge participant note input");
  auto final_model = runScreen(ctx, in, out, newChallengeNoteInputModel(), "run participant note input UI");
  if (!final_model) return fail(final_model.error());
  if (final_model->canceled || !final_model->submitted) {
    promptLog().warn("challenge participant note input canceled");
    return fail(canceled());
  }
  promptLog().info("challenge participant note entered",
                   {{"note_present", !final_model->note.empty()},
                    {"note_bytes", static_cast<std::int64_t>(final_model->note.size())}});
  return final_model->note;
}

Result<challenge::ArtifactVisibility> terminalChallengePrompter::SelectArtifactVisibility(const Context& ctx, int in,
                                                                                          int out) const {
  auto value = selectLogged(ctx, in, out, kVisibilityTitle, challengeArtifactVisibilitySelectOptions(),
                            "opening artifact visibility selector", "artifact visibility selector closed without selection");
  if (!value) return fail(value.error());
  if (*value != challenge::ArtifactVisibilityPrivate && *value != challenge::ArtifactVisibilityPublic) {
    return failf("invalid selected artifact visibility {}", quote(*value));
  }
  promptLog().info("artifact visibility selected", {{"visibility", *value}});
  return *value;
}

Result<std::string> terminalChallengePrompter::SelectChallenge(const Context& ctx, int in, int out,
                                                               const std::vector<challenge::Challenge>& challenges) const {
  auto value = selectLogged(ctx, in, out, kChallengeTitle, challengeCatalogSelectOptions(challenges),
                            "opening challenge catalog selector", "challenge catalog selector closed without selection");
  if (!value) return fail(value.error());
  promptLog().info("challenge selected", {{"challenge", *value}});
  return *value;
}

Result<challenge::SolveMode> terminalChallengePrompter::SelectSolveMode(const Context& ctx, int in, int out) const {
  auto value = selectLogged(ctx, in, out, kSolveModeTitle, challengeSolveModeSelectOptions(),
                            "opening solve mode selector", "solve mode selector closed without selection");
  if (!value) return fail(value.error());
  if (*value != challenge::SolveModeManual && *value != challenge::SolveModeAIAssisted &&
      *value != challenge::SolveModeAutonomous) {
    return failf("invalid selected solve mode {}", quote(*value));
  }
  promptLog().info("solve mode selected", {{"solve_mode", *value}});
  return *value;
}

Result<std::string> terminalChallengePrompter::SelectSubmission(
    const Context& ctx, int in, int out, const std::vector<challenge::ChallengeSubmission>& submissions) const {
  auto value = selectLogged(ctx, in, out, kSubmissionListTitle, challengeSubmissionSelectOptions(submissions),
                            "opening challenge submission selector",
                            "challenge submission selector closed without selection");
  if (!value) return fail(value.error());
  promptLog().info("challenge submission selected", {{"submission_id", *value}});
  return *value;
}

Result<std::int64_t> terminalChallengePrompter::SelectVersion(
    const Context& ctx, int in, int out, const std::vector<challenge::ChallengeVersionInfo>& versions) const {
  auto value = selectLogged(ctx, in, out, kVersionTitle, challengeVersionSelectOptions(versions),
                            "opening challenge version selector", "challenge version selector closed without selection");
  if (!value) return fail(value.error());
  std::int64_t version = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), version);
  if (ec != std::errc() || end != value->data() + value->size() || version <= 0) {
    return failf("invalid selected challenge version {}", quote(*value));
  }
  promptLog().info("challenge version selected", {{"version", version}});
  return version;
}

}  // namespace brelvox::client
