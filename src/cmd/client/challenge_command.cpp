#include "cmd/client/challenge_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/file_read.h"
#include "base/json_fields.h"
#include "base/json_scan.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "challenge/pull.h"
#include "challenge/submit.h"
#include "client/challenge/challenge_report.h"
#include "client/diag_logging.h"
#include "cmd/client/agent_tool_run.h"
#include "cmd/client/challenge_proxy_command.h"
#include "cmd/client/duration_flag.h"
#include "cmd/client/help_formatter.h"
#include "logging/logging.h"

namespace brelvox::cmd {
namespace {

constexpr int kStdin = STDIN_FILENO;
constexpr int kStdout = STDOUT_FILENO;
constexpr int kStderr = STDERR_FILENO;

// A declaration is a few hundred bytes; the cap only keeps a wrong path (a
// device, a huge log) from being read whole.
constexpr std::size_t kMaxDeclaredMetadataBytes = 1u << 20;

const logging::Logger& promptLog() {
  static const logging::Logger logger = logging::For("client.challenge.prompt");
  return logger;
}

std::string effectiveFormat(std::string_view format) { return format.empty() ? "text" : std::string(format); }

bool knownFormat(std::string_view format) { return format == "text" || format == "json"; }

bool isValidChallengeSolveMode(std::string_view mode) {
  return mode == challenge::SolveModeManual || mode == challenge::SolveModeAIAssisted ||
         mode == challenge::SolveModeAutonomous;
}

std::string challengeCommandDirectory(std::string_view given, const challenge::ChallengeWorkspace& ws) {
  return given.empty() ? ws.slug : std::string(given);
}

std::string challengeModelSource(const challengeSubmitRequest& req) {
  if (!req.Models.empty()) return "flag";
  if (!trim_space(req.MetadataPath).empty()) return "metadata";
  return "tui_or_empty";
}

// Each --model value may name several models separated by commas.
std::vector<std::string> splitModelValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = v.find(',', start);
      out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

std::string trimmedServer(std::string_view url) {
  std::string_view s = trim_space(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The usage line names the positional arguments a command takes; the hidden
// catch-all that lets the command count extra ones stays out of it.
class challengeHelpFormatter final : public HelpFormatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = HelpFormatter::make_usage(app, std::move(name));
    for (auto at = usage.find(" [...]"); at != std::string::npos; at = usage.find(" [...]")) usage.erase(at, 6);
    return usage;
  }
};

// The positional arguments of a command, however many the player gave, so
// that too many are refused with the command's own message.
class positionalArgs {
 public:
  positionalArgs(CLI::App* cmd, std::vector<std::pair<std::string, std::string>> named)
      : named_values_(named.size()) {
    for (std::size_t i = 0; i < named.size(); ++i) {
      named_.push_back(cmd->add_option(named[i].first, named_values_[i], named[i].second));
    }
    cmd->add_option("extra-args", extra_)->group("");
  }

  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < named_.size(); ++i) {
      if (named_[i]->count() > 0) out.push_back(named_values_[i]);
    }
    out.insert(out.end(), extra_.begin(), extra_.end());
    return out;
  }

  Status checkAtMost(std::size_t max) const {
    const std::size_t n = values().size();
    if (n > max) return failf("accepts at most {} arg(s), received {}", max, n);
    return {};
  }

 private:
  std::vector<std::string> named_values_;
  std::vector<CLI::Option*> named_;
  std::vector<std::string> extra_;
};

// The sub-command's run: logging released on every way out, and the error
// made safe to print, since it may quote a server's text.
Result<int> finishCommand(Status st) {
  if (!st) return fail(terminalSafeCommandError(st.error()));
  return 0;
}

struct logGuard {
  std::function<void()> close = client::setupAgentDiagLogging();
  ~logGuard() {
    if (close) close();
  }
};

void addGroupFlags(CLI::App* cmd, challengeGroupFlags& flags, const std::string& group) {
  cmd->add_option("--server", flags.Server, "master server HTTP base URL (env: SERVER_URL)")->group(group);
  cmd->add_option("--profile", flags.Profile, "profile name to isolate credentials (env: BRELVOX_PROFILE)")
      ->group(group);
}

CLI::App* newChallengePullCmd(CLI::App& challenge, CommandActions& actions,
                              std::shared_ptr<const client::challengePrompter> prompter,
                              std::shared_ptr<const challengeGroupFlags> group) {
  auto* cmd = challenge.add_subcommand("pull", "Download and verify an immutable challenge task");
  struct Flags {
    challengePullRequest req;
    CLI::Option* version = nullptr;
    std::unique_ptr<positionalArgs> args;
  };
  auto flags = std::make_shared<Flags>();
  flags->req.Format = "text";
  flags->args = std::make_unique<positionalArgs>(
      cmd, std::vector<std::pair<std::string, std::string>>{{"challenge-id-or-slug", "challenge id or slug"},
                                                            {"directory", "destination directory (default: the slug)"}});
  flags->version =
      cmd->add_option("--version", flags->req.Version, "published challenge version (interactive when omitted)");
  cmd->add_flag("--force", flags->req.Force, "overwrite challenge files in an existing destination");
  cmd->add_option("--format", flags->req.Format, "output format: text or json")->default_str("text");

  actions.set(cmd, [flags, prompter, group]() -> Result<int> {
    BRELVOX_TRY(flags->args->checkAtMost(2));
    logGuard log;
    auto args = flags->args->values();
    challengePullRequest req = flags->req;
    req.Challenge = args.size() > 0 ? args[0] : "";
    req.Directory = args.size() > 1 ? args[1] : "";
    req.VersionSet = flags->version->count() > 0;
    req.ActiveOnly = false;
    return finishCommand(runChallengePull(Context::background(), kStdin, kStdout, kStderr, group->Server,
                                          group->Profile, *prompter, req));
  });
  return cmd;
}

CLI::App* newChallengeSubmitCmd(CLI::App& challenge, CommandActions& actions,
                                std::shared_ptr<const client::challengePrompter> prompter,
                                std::shared_ptr<const challengeGroupFlags> group, challengeCommandDependencies deps) {
  auto* cmd = challenge.add_subcommand("submit", "Package and submit an Open Challenge workspace");
  struct Flags {
    challengeSubmitRequest req;
    CLI::Option* mode = nullptr;
    CLI::Option* note = nullptr;
    CLI::Option* pub = nullptr;
    std::unique_ptr<positionalArgs> args;
  };
  auto flags = std::make_shared<Flags>();
  flags->req.Format = "text";
  flags->args = std::make_unique<positionalArgs>(
      cmd, std::vector<std::pair<std::string, std::string>>{{"directory", "workspace directory (default: .)"}});
  auto& r = flags->req;
  flags->mode = cmd->add_option("--mode", r.Mode,
                                "solve mode: manual, ai_assisted, or autonomous (interactive when omitted)");
  // One name per occurrence (several separated by commas), so that a model
  // never swallows the directory argument that follows it.
  cmd->add_option("--model", r.Models,
                  "AI model used; repeat for multiple models (interactive when omitted in AI modes)")
      ->allow_extra_args(false);
  cmd->add_option("--metadata", r.MetadataPath, "allowlisted declared environment JSON file");
  flags->note = cmd->add_option(
      "--note", r.Note,
      "optional public participant note (up to 2000 UTF-8 bytes; interactive in a terminal when omitted)");
  flags->pub = cmd->add_flag("--public", r.PublicArtifact,
                             "make source public after evaluation when policy allows (interactive when omitted)");
  cmd->add_option("--format", r.Format, "output format: text or json")->default_str("text");

  actions.set(cmd, [flags, prompter, group, deps]() -> Result<int> {
    BRELVOX_TRY(flags->args->checkAtMost(1));
    auto args = flags->args->values();
    challengeSubmitRequest req = flags->req;
    req.Directory = args.empty() ? "." : args[0];
    logGuard log;
    auto client = resolveChallengeCommandClient(group->Server, group->Profile);
    if (!client) return finishCommand(fail(client.error()));
    req.ModeSet = flags->mode->count() > 0;
    req.NoteSet = flags->note->count() > 0;
    req.PublicArtifactSet = flags->pub->count() > 0;
    return finishCommand(
        deps.submitChallenge(Context::background(), kStdin, kStdout, kStderr, *client, *prompter, deps, req));
  });
  return cmd;
}

CLI::App* newChallengeStatusCmd(CLI::App& challenge, CommandActions& actions,
                                std::shared_ptr<const client::challengePrompter> prompter,
                                std::shared_ptr<const challengeGroupFlags> group) {
  auto* cmd = challenge.add_subcommand("status", "Show an Open Challenge submission status and result");
  struct Flags {
    challengeStatusRequest req;
    std::string poll = "2s";
    std::string timeout = "10m0s";
    std::unique_ptr<positionalArgs> args;
  };
  auto flags = std::make_shared<Flags>();
  flags->args = std::make_unique<positionalArgs>(
      cmd, std::vector<std::pair<std::string, std::string>>{
               {"submission-id", "submission id (chosen from the current workspace when omitted)"}});
  cmd->add_flag("-w,--watch", flags->req.Watch, "poll until the submission reaches a terminal state");
  cmd->add_option("--poll", flags->poll, "polling interval used with --watch")->default_str("2s");
  cmd->add_option("--timeout", flags->timeout, "maximum watch duration")->default_str("10m0s");
  cmd->add_option("--format", flags->req.Format, "output format: text or json")->default_str("text");

  actions.set(cmd, [flags, prompter, group]() -> Result<int> {
    BRELVOX_TRY(flags->args->checkAtMost(1));
    challengeStatusRequest req = flags->req;
    auto poll = parseDurationFlag("--poll", flags->poll);
    if (!poll) return fail(poll.error());
    auto timeout = parseDurationFlag("--timeout", flags->timeout);
    if (!timeout) return fail(timeout.error());
    req.Poll = *poll;
    req.Timeout = *timeout;
    BRELVOX_TRY(checkChallengeStatusFlags(req));
    auto args = flags->args->values();
    if (!args.empty()) req.SubmissionID = std::string(trim_space(args[0]));
    logGuard log;
    auto client = resolveChallengeCommandClient(group->Server, group->Profile);
    if (!client) return finishCommand(fail(client.error()));
    return finishCommand(runChallengeStatus(Context::background(), kStdin, kStdout, kStderr, *client, *prompter,
                                            req));
  });
  return cmd;
}

// A prompt that found no terminal names the flags that answer it and the
// prompts after it, rather than only that a terminal is missing.
Error promptFailure(const Error& err, std::string_view step, const std::vector<std::string>& flags) {
  if (!err.is(client::errChallengeNeedsTerminal) || flags.empty()) return wrap(err, "{}", step);
  std::string list;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) list += i + 1 == flags.size() ? " and " : ", ";
    list += flags[i];
  }
  return Error(fmt::format("{}: no terminal to ask in; pass {}", step, list)).caused_by(err);
}

}  // namespace

CLI::App* newChallengeCmdWithDependencies(CLI::App& parent, CommandActions& actions,
                                          std::shared_ptr<const client::challengePrompter> prompter,
                                          challengeCommandDependencies deps) {
  auto* challenge = parent.add_subcommand("challenge", "Pull, submit, and inspect Open Challenges");
  challenge->formatter(std::make_shared<challengeHelpFormatter>());
  actions.set(challenge, show_help_action(challenge));
  if (!prompter) prompter = std::make_shared<client::terminalChallengePrompter>();
  deps = normalizeChallengeCommandDependencies(std::move(deps));

  // One set of values for the group and every sub-command: each command
  // takes the two flags itself, so they work before and after its name.
  auto group = std::make_shared<challengeGroupFlags>();
  addGroupFlags(challenge, *group, "Options");
  newChallengePullCmd(*challenge, actions, prompter, group);
  newChallengeProxyCmd(*challenge, actions, group, deps);
  newChallengeSubmitCmd(*challenge, actions, prompter, group, deps);
  newChallengeStatusCmd(*challenge, actions, prompter, group);
  for (CLI::App* sub : challenge->get_subcommands([](CLI::App*) { return true; })) addGroupFlags(sub, *group, "Global Options");
  return challenge;
}

// ---- pull ----

Result<challengePullResult> pullChallenge(const Context& ctx, int in, int prompt_out, std::string_view server_url,
                                          std::string_view profile, const client::challengePrompter& prompter,
                                          const challengePullRequest& req) {
  if (req.VersionSet && req.Version <= 0) return failf("--version must be positive");
  if (!knownFormat(effectiveFormat(req.Format))) return failf("--format must be text or json");
  auto client = resolveChallengeCommandClient(server_url, profile);
  if (!client) return fail(client.error());

  std::string ref(trim_space(req.Challenge));
  if (ref.empty()) {
    auto list = req.ActiveOnly ? client->ListActiveChallenges(ctx) : client->ListChallenges(ctx);
    if (!list) return fail(list.error());
    if (list->empty()) {
      return failf("{}", req.ActiveOnly ? "no active challenges are available" : "no published challenges are available");
    }
    auto chosen = prompter.SelectChallenge(ctx, in, prompt_out, *list);
    if (!chosen) return fail(wrap(chosen.error(), "select challenge"));
    ref = std::string(trim_space(*chosen));
    if (ref.empty()) return failf("selected challenge is required");
  }

  challenge::ChallengePullOptions opts;
  opts.Challenge = ref;
  opts.Directory = req.Directory;
  opts.Force = req.Force;
  if (req.VersionSet) {
    opts.Version = req.Version;
  } else {
    opts.SelectVersion = [&](const std::vector<challenge::ChallengeVersionInfo>& versions) {
      return prompter.SelectVersion(ctx, in, prompt_out, versions);
    };
  }
  auto ws = client->Pull(ctx, opts);
  if (!ws) return fail(ws.error());
  challengePullResult result;
  result.Directory = challengeCommandDirectory(req.Directory, *ws);
  result.Workspace = std::move(*ws);
  return result;
}

Status runChallengePull(const Context& ctx, int in, int out, int prompt_out, std::string_view server_url,
                        std::string_view profile, const client::challengePrompter& prompter,
                        const challengePullRequest& req) {
  auto pulled = pullChallenge(ctx, in, prompt_out, server_url, profile, prompter, req);
  if (!pulled) return fail(pulled.error());
  if (effectiveFormat(req.Format) == "json") {
    return writeChallengeJSON(out, [&](json::Writer& w) {
      json::FieldWriter io{w};
      w.begin_object();
      challenge::fields(io, pulled->Workspace);
      w.key("directory").string(pulled->Directory);
      w.end_object();
    });
  }
  return client::WriteChallengePull(client::fdChallengeReportWriter(out), &pulled->Workspace, pulled->Directory);
}

// ---- submit ----

Status runChallengeSubmit(const Context& ctx, int in, int out, int prompt_out, const challenge::ChallengeClient& client,
                          const client::challengePrompter& prompter, const challengeCommandDependencies& given,
                          const challengeSubmitRequest& req) {
  if (req.ModeSet && !isValidChallengeSolveMode(req.Mode)) {
    return failf("--mode must be manual, ai_assisted, or autonomous");
  }
  const std::string format = effectiveFormat(req.Format);
  if (!knownFormat(format)) return failf("--format must be text or json");
  const std::string directory = req.Directory.empty() ? "." : req.Directory;
  const challengeCommandDependencies deps = normalizeChallengeCommandDependencies(given);
  promptLog().debug("challenge submission workflow started",
                    {{"directory_source", directory == "." ? "current" : "explicit"},
                     {"mode_explicit", req.ModeSet},
                     {"format", format}});

  auto ws = challenge::LoadChallengeWorkspace(directory);
  if (!ws) return fail(ws.error());
  auto observation = client.PrepareSubmissionObservation(ctx, directory);
  if (!observation) return fail(observation.error());

  std::string mode = req.Mode;
  // The flags that answer what is still to be asked, for a run without a
  // terminal to ask in.
  auto unanswered = [&](std::string_view chosen_mode) {
    std::vector<std::string> flags;
    if (!req.ModeSet) flags.emplace_back("--mode manual|ai_assisted|autonomous");
    const bool models_given = !splitModelValues(req.Models).empty() || !trim_space(req.MetadataPath).empty();
    if (!models_given && !observation->Qualifies && chosen_mode != challenge::SolveModeManual) {
      flags.emplace_back("--model NAME");
    }
    if (!req.PublicArtifactSet && ws->submission.allow_public_artifacts) flags.emplace_back("--public=true|false");
    return flags;
  };
  if (!req.ModeSet) {
    auto chosen = prompter.SelectSolveMode(ctx, in, prompt_out);
    if (!chosen) return fail(promptFailure(chosen.error(), "select solve mode", unanswered(mode)));
    mode = *chosen;
  }
  if (observation->Qualifies && mode == challenge::SolveModeManual) {
    promptLog().warn("challenge submission observation conflicts with solve mode",
                     {{"challenge_id", ws->challenge_id},
                      {"version", ws->version},
                      {"session_id", observation->SessionID},
                      {"reason", "qualifying_observation_manual"}});
    return failf(
        "qualifying proxy observation cannot be submitted as manual; choose --mode ai_assisted or --mode autonomous");
  }

  auto declared = loadChallengeDeclaredMetadata(req.MetadataPath);
  if (!declared) return fail(declared.error());
  // The file's models first, then what an attached session observed, then
  // the flags; normalising keeps each name's first spelling.
  runmeta::DeclaredEnvironment env = std::move(*declared);
  for (auto& m : observation->DeclaredModels) env.models.push_back(m);
  for (auto& m : splitModelValues(req.Models)) env.models.push_back(std::move(m));
  auto normalized = runmeta::NormalizeDeclared(env);
  if (!normalized) return fail(wrap(normalized.error(), "validate declared models"));
  env = std::move(*normalized);

  // A qualifying observation carries the models the server saw.
  if (mode != challenge::SolveModeManual && env.models.empty() && !observation->Qualifies) {
    auto models = prompter.EnterModels(ctx, in, prompt_out);
    if (!models) return fail(promptFailure(models.error(), "enter AI models", unanswered(mode)));
    env.models = std::move(*models);
    env.model.clear();
    auto again = runmeta::NormalizeDeclared(env);
    if (!again) return fail(wrap(again.error(), "validate declared models"));
    env = std::move(*again);
  }

  std::string note = req.Note;
  if (!req.NoteSet && deps.isInteractive(in, prompt_out)) {
    auto entered = prompter.EnterNote(ctx, in, prompt_out);
    if (!entered) return fail(wrap(entered.error(), "enter participant note"));
    note = std::move(*entered);
  }

  bool publicArtifact = req.PublicArtifact;
  if (!req.PublicArtifactSet && ws->submission.allow_public_artifacts) {
    auto visibility = prompter.SelectArtifactVisibility(ctx, in, prompt_out);
    if (!visibility) return fail(promptFailure(visibility.error(), "select source visibility", unanswered(mode)));
    publicArtifact = *visibility == challenge::ArtifactVisibilityPublic;
  }

  promptLog().debug("challenge submission metadata prepared",
                    {{"solve_mode", mode},
                     {"model_count", env.models.size()},
                     {"model_source", challengeModelSource(req)},
                     {"observation_session_present", observation->Attached},
                     {"observation_qualifies", observation->Qualifies},
                     {"observation_reason", observation->ReasonCode},
                     {"note_present", !note.empty()},
                     {"note_bytes", note.size()}});

  challenge::ChallengeSubmitOptions opts;
  opts.Directory = directory;
  opts.Mode = mode;
  opts.Declared = std::move(env);
  opts.Note = std::move(note);
  opts.PublicArtifact = publicArtifact;
  opts.ObservationSessionID = observation->Attached ? observation->SessionID : "";
  auto submission = client.Submit(ctx, opts);
  if (!submission) return fail(submission.error());

  if (format == "json") {
    return writeChallengeJSON(out, [&](json::Writer& w) { json::write_fields(w, *submission); });
  }
  return client::WriteChallengeSubmission(client::fdChallengeReportWriter(out), &*submission);
}

// ---- declared metadata ----

Status requireJSONEOF(std::string_view text, std::size_t end) {
  const std::size_t start = json::skip_ws(text, end);
  if (start >= text.size()) return {};
  const std::string_view rest = text.substr(start);
  const std::size_t next = json::value_end(rest, 0);
  // A value that does not end is left to the parser to describe.
  auto v = json::parse(next == std::string_view::npos ? rest : rest.substr(0, next));
  if (!v) return fail(v.error());
  return failf("multiple JSON values are not allowed");
}

Result<runmeta::DeclaredEnvironment> loadChallengeDeclaredMetadata(std::string_view path) {
  if (trim_space(path).empty()) return runmeta::DeclaredEnvironment{};
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(wrap(sys_error("open", p, errno), "read declared metadata"));
  auto data = read_to_end(fd, p, kMaxDeclaredMetadataBytes);
  ::close(fd);
  if (!data) return fail(wrap(data.error(), "read declared metadata"));
  if (data->size() > kMaxDeclaredMetadataBytes) {
    return failf("read declared metadata: {} exceeds {} bytes", p, kMaxDeclaredMetadataBytes);
  }

  const std::string_view text = *data;
  const std::size_t start = json::skip_ws(text, 0);
  std::size_t end = start < text.size() ? json::value_end(text, start) : std::string_view::npos;
  if (end == std::string_view::npos) end = text.size();
  auto value = json::parse(text.substr(0, end));
  if (!value) return fail(wrap(value.error(), "decode declared metadata"));
  auto declared = runmeta::ReadDeclaredEnvironmentStrict(*value, "");
  if (!declared) return fail(wrap(declared.error(), "decode declared metadata"));
  if (auto st = requireJSONEOF(text, end); !st) return fail(wrap(st.error(), "decode declared metadata"));
  auto normalized = runmeta::NormalizeDeclared(*declared);
  if (!normalized) return fail(wrap(normalized.error(), "validate declared metadata"));
  return normalized;
}

// ---- status ----

Status checkChallengeStatusFlags(const challengeStatusRequest& req) {
  if (!knownFormat(req.Format)) return failf("--format must be text or json");
  if (req.Poll <= std::chrono::nanoseconds::zero()) return failf("--poll must be positive");
  if (req.Timeout <= std::chrono::nanoseconds::zero()) return failf("--timeout must be positive");
  return {};
}

Status writeChallengeStatus(int out, const challenge::ChallengeStatusResponse& status, std::string_view format) {
  if (format == "json") return writeChallengeJSON(out, [&](json::Writer& w) { json::write_fields(w, status); });
  return client::WriteChallengeStatus(client::fdChallengeReportWriter(out), &status);
}

Status runChallengeStatus(const Context& ctx, int in, int out, int prompt_out,
                          const challenge::ChallengeClient& client, const client::challengePrompter& prompter,
                          const challengeStatusRequest& req) {
  BRELVOX_TRY(checkChallengeStatusFlags(req));
  std::string id(trim_space(req.SubmissionID));
  if (!id.empty()) {
    promptLog().debug("challenge status submission resolved", {{"source", "argument"}, {"submission_id", id}});
  } else {
    auto ws = challenge::LoadChallengeWorkspace(".");
    if (!ws) return fail(wrap(ws.error(), "resolve submission from current workspace"));
    if (trimmedServer(ws->server_url) != trimmedServer(client.ServerURL)) {
      return failf("workspace server does not match selected server");
    }
    auto submissions = client.ListSubmissions(ctx, ws->challenge_id, ws->version);
    if (!submissions) return fail(submissions.error());
    promptLog().debug("challenge status submissions loaded", {{"challenge_id", ws->challenge_id},
                                                              {"version", ws->version},
                                                              {"submission_count", submissions->size()}});
    if (submissions->empty()) {
      promptLog().warn("challenge status has no submissions to select",
                       {{"challenge_id", ws->challenge_id}, {"version", ws->version}});
      return failf("no submissions found for challenge {} version {}", ws->slug, ws->version);
    }
    auto chosen = prompter.SelectSubmission(ctx, in, prompt_out, *submissions);
    if (!chosen) return fail(wrap(chosen.error(), "select submission"));
    id = *chosen;
  }
  if (trim_space(id).empty()) return failf("submission id is required");

  Result<challenge::ChallengeStatusResponse> status;
  if (!req.Watch) {
    status = client.Status(ctx, id);
  } else {
    auto [watch, cancel] = with_timeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(req.Timeout));
    status = client.PollStatus(watch, id, req.Poll);
    cancel();
  }
  if (!status) return fail(status.error());
  return writeChallengeStatus(out, *status, req.Format);
}

}  // namespace brelvox::cmd
