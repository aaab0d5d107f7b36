#include "cmd/client/agent_anticheat_command.h"

#include <unistd.h>

#include <vector>

#include "anticheat/assessment_report.h"
#include "base/text.h"
#include "challenge/workspace.h"
#include "client/credentials.h"
#include "client/server_auth.h"
#include "cmd/client/agent_tool_run.h"
#include "cmd/client/duration_flag.h"

namespace brelvox::cmd {

namespace {

// The submission of the workspace in the current directory, chosen by the
// player among that challenge version's submissions.
Result<std::string> workspaceSubmission(const Context& ctx, const anticheat::AnticheatClient& ac,
                                        const client::challengePrompter& prompter, int in, int prompt_out) {
  auto ws = challenge::LoadChallengeWorkspace(".");
  if (!ws) return fail(wrap(ws.error(), "resolve submission from current workspace"));
  // The workspace's submissions live on the server it was pulled from; any
  // other server would list someone else's, or nothing.
  if (ws->server_url != ac.ServerURL) return failf("workspace server does not match selected server");
  auto cc = challenge::NewChallengeClient(ac.ServerURL, ac.Token, ac.TokenOrigin);
  if (!cc) return fail(cc.error());
  cc->RequestTimeout = ac.RequestTimeout;
  auto submissions = cc->ListSubmissions(ctx, ws->challenge_id, ws->version);
  if (!submissions) return fail(submissions.error());
  if (submissions->empty()) return failf("no submissions found for challenge {} version {}", ws->slug, ws->version);
  auto chosen = prompter.SelectSubmission(ctx, in, prompt_out, *submissions);
  if (!chosen) return fail(wrap(chosen.error(), "select submission"));
  return std::move(*chosen);
}

}  // namespace

Status validateAgentAnticheatOptions(const agentAnticheatOptions& opts) {
  if (opts.Format != "text" && opts.Format != "json") return failf("--format must be text or json");
  if (opts.Poll.count() <= 0) return failf("--poll must be positive");
  if (opts.Timeout.count() <= 0) return failf("--timeout must be positive");
  return {};
}

Result<anticheat::AnticheatClient> ResolveAnticheatClient(std::string_view explicit_server) {
  auto auth = client::resolveServerAuth(explicit_server);
  if (!auth) return fail(auth.error());
  return anticheat::NewAnticheatClient(auth->server_url, auth->token, auth->token_origin);
}

Status runAgentAnticheat(const Context& ctx, const agentAnticheatOptions& opts,
                         const client::challengePrompter& prompter, int in, int out, int prompt_out) {
  if (!opts.Profile.empty()) client::SetProfile(opts.Profile);
  auto ac = ResolveAnticheatClient(trim_space(opts.Server));
  if (!ac) return fail(ac.error());
  ac->RequestTimeout = opts.RequestTimeout;

  std::string id;
  if (opts.SubmissionID) {
    id = std::string(trim_space(*opts.SubmissionID));
  } else {
    auto chosen = workspaceSubmission(ctx, *ac, prompter, in, prompt_out);
    if (!chosen) return fail(chosen.error());
    id = std::string(trim_space(*chosen));
  }
  if (id.empty()) return failf("submission id is required");

  const anticheat::SubjectRef subject{std::string(anticheat::kSubjectChallengeSubmission), id, ""};
  auto record = ac->Ensure(ctx, subject);
  if (!record) return fail(record.error());
  if (opts.Watch && !record->Terminal()) {
    auto [watch_ctx, cancel] =
        with_timeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(opts.Timeout));
    auto final_record = ac->Poll(watch_ctx, subject, opts.Poll);
    cancel();
    if (!final_record) return fail(wrap(final_record.error(), "watch agent anticheat assessment"));
    record = std::move(final_record);
  }
  if (opts.Format == "json") return anticheat::WriteAnticheatJSON(out, *record);
  return anticheat::WriteAnticheatAssessment(out, *record);
}

CLI::App* newAgentAnticheatCmdWithPrompter(CLI::App& parent, CommandActions& actions,
                                           std::shared_ptr<const client::challengePrompter> prompter) {
  if (!prompter) prompter = std::make_shared<client::terminalChallengePrompter>();
  auto* cmd = parent.add_subcommand("agent-anticheat", "Request or inspect an agent trace consistency assessment");
  cmd->footer(
      "Without a submission id, the submission is chosen among those of the Open\n"
      "Challenge workspace in the current directory.");
  struct Flags {
    std::vector<std::string> args;
    bool watch = false;
    std::string poll = "2s";
    std::string timeout = "10m";
    std::string format = "text";
    std::string server;
    std::string profile;
  };
  auto flags = std::make_shared<Flags>();
  cmd->add_option("submission-id", flags->args, "challenge submission to assess");
  cmd->add_flag("-w,--watch", flags->watch, "poll until the assessment reaches a terminal state");
  cmd->add_option("--poll", flags->poll, "polling interval used with --watch")->default_str("2s");
  cmd->add_option("--timeout", flags->timeout, "maximum watch duration")->default_str("10m");
  cmd->add_option("--format", flags->format, "output format: text or json")->default_str("text");
  cmd->add_option("--server", flags->server, "master server HTTP base URL (env: SERVER_URL)");
  cmd->add_option("--profile", flags->profile, "profile name to isolate credentials (env: BRELVOX_PROFILE)");

  actions.set(cmd, [flags, prompter]() -> Result<int> {
    if (flags->args.size() > 1) return failf("accepts at most 1 arg(s), received {}", flags->args.size());
    auto poll = parseDurationFlag("--poll", flags->poll);
    if (!poll) return fail(poll.error());
    auto timeout = parseDurationFlag("--timeout", flags->timeout);
    if (!timeout) return fail(timeout.error());
    agentAnticheatOptions opts;
    if (!flags->args.empty()) opts.SubmissionID = flags->args.front();
    opts.Watch = flags->watch;
    opts.Poll = *poll;
    opts.Timeout = *timeout;
    opts.Format = flags->format;
    opts.Server = flags->server;
    opts.Profile = flags->profile;
    // Checked before logging is set up and before any login is looked at.
    if (auto st = validateAgentAnticheatOptions(opts); !st) return fail(st.error());
    return runAgentTool([&](const Context& ctx) -> Status {
      return runAgentAnticheat(ctx, opts, *prompter, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    });
  });
  return cmd;
}

}  // namespace brelvox::cmd
