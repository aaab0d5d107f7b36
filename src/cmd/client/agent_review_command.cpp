#include "cmd/client/agent_review_command.h"

#include <cmath>
#include <memory>
#include <string>

#include "base/text.h"
#include "client/credentials.h"
#include "cmd/client/agent_tool_run.h"
#include "cmd/client/duration_flag.h"
#include "taskgen/provider_config.h"

namespace brelvox::cmd {

namespace agenttools = client::agenttools;

Status validateAgentReviewOptions(const agenttools::AgentReviewOptions& opts) {
  const bool local = !trim_space(opts.SourcePath).empty() || !trim_space(opts.TaskPath).empty();
  const bool match = !trim_space(opts.MatchID).empty();
  if (local == match) return failf("choose exactly one mode: --src/--task or --match");
  if (local && (trim_space(opts.SourcePath).empty() || trim_space(opts.TaskPath).empty())) {
    return failf("local review requires both --src and --task");
  }
  if (!opts.Format.empty() && opts.Format != "text" && opts.Format != "json") {
    return failf("--format must be text or json");
  }
  const double rate = opts.TestPassRate;
  if (rate != -1 && !(rate >= 0 && rate <= 1)) {
    return failf("--test-pass-rate must be -1 or a value between 0 and 1");
  }
  if (!opts.Model.empty() && opts.Provider.empty()) return failf("--model requires --provider");
  if (!opts.Provider.empty() && !taskgen::IsValidProviderName(opts.Provider)) {
    return failf("--provider must be a safe configured provider name");
  }
  return {};
}

CLI::App* newAgentReviewCmd(CLI::App& parent, CommandActions& actions) {
  auto* cmd = parent.add_subcommand("agent-review", "Run AI code review for local source or a match submission");
  cmd->footer(
      "agent-review runs the configured AI reviewer against either a local source tree\n"
      "and TASK.md, or a submission fetched from the master server by match id.");
  struct Flags {
    agenttools::AgentReviewOptions opts;
    std::string profile;
    std::string timeout;
  };
  auto flags = std::make_shared<Flags>();
  auto& o = flags->opts;
  o.Format = "text";
  cmd->add_option("--src", o.SourcePath, "local source file or directory to review");
  cmd->add_option("--task", o.TaskPath, "TASK.md path for local review");
  cmd->add_option("--match", o.MatchID, "match id to review from the master server");
  cmd->add_option("--player-id", o.PlayerID, "player id to review when using --match");
  cmd->add_option("--server", o.ServerURL, "master server HTTP base URL (env: SERVER_URL)");
  cmd->add_option("--profile", flags->profile, "profile name to isolate credentials (env: BRELVOX_PROFILE)");
  cmd->add_option("--format", o.Format, "output format: text or json")->default_str("text");
  cmd->add_option("--out", o.OutputPath, "optional file path for review output");
  cmd->add_option("--test-pass-rate", o.TestPassRate,
                  "display-only test pass rate from 0.0 to 1.0, or -1 if unknown; V2 review scoring is independent")
      ->default_str("-1");
  cmd->add_option("--provider", o.Provider, "configured review provider name");
  cmd->add_option("--model", o.Model, "model override for the selected review provider");
  cmd->add_option("--timeout", flags->timeout, "review timeout (default 3m)");

  actions.set(cmd, [flags]() -> Result<int> {
    return runAgentTool([&](const Context& ctx) -> Status {
      auto opts = flags->opts;
      if (!flags->profile.empty()) client::SetProfile(flags->profile);
      opts.ServerURL = std::string(trim_space(opts.ServerURL));
      auto timeout = parseDurationFlag("--timeout", flags->timeout);
      if (!timeout) return fail(timeout.error());
      opts.Timeout = *timeout;
      BRELVOX_TRY(validateAgentReviewOptions(opts));
      return agenttools::RunAgentReview(ctx, opts);
    });
  });
  return cmd;
}

}  // namespace brelvox::cmd
