#include "cmd/client/agent_generate_command.h"

#include <memory>

#include "base/text.h"
#include "client/agenttools/agent_generate.h"
#include "cmd/client/agent_tool_run.h"
#include "cmd/client/duration_flag.h"

namespace brelvox::cmd {

namespace agenttools = client::agenttools;

std::vector<std::string> trimNonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    const auto t = trim_space(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

CLI::App* newAgentGenerateCmd(CLI::App& parent, CommandActions& actions) {
  auto* cmd = parent.add_subcommand("agent-generate", "Generate a local task preview without creating a match");
  cmd->footer(
      "agent-generate runs the configured AI task generator locally and writes the\n"
      "generated TASK.md, seed files, tests, and metadata into a preview directory.");
  struct Flags {
    agenttools::AgentGenerateOptions opts;
    std::vector<std::string> languages;
    std::string timeout;
  };
  auto flags = std::make_shared<Flags>();
  auto& o = flags->opts;
  o.Difficulty = "medium";
  o.TaskType = "http";
  cmd->add_option("--topic", o.Topic, "task topic/domain (for example: inventory)");
  cmd->add_option("--difficulty", o.Difficulty, "task difficulty: easy, medium, or hard")->default_str("medium");
  cmd->add_option("--type", o.TaskType, "task type: http, stdio, or web")->default_str("http");
  // One value per occurrence, never split at commas.
  cmd->add_option("--language", flags->languages, "allowed solution language (repeatable)")->allow_extra_args(false);
  cmd->add_flag("--waves", o.WaveMode, "generate a wave-mode task preview");
  cmd->add_flag("--living", o.LivingMode, "generate a LIVING.json task-event manifest");
  cmd->add_flag("--scenario", o.ScenarioMode, "generate a SCENARIO.json sustained-operation manifest");
  cmd->add_option("--out", o.OutputDir, "directory where preview files are written");
  cmd->add_flag("--overwrite", o.Overwrite, "allow replacing an existing output directory");
  cmd->add_flag("--no-tests", o.NoTests, "skip generated test files");
  cmd->add_option("--timeout", flags->timeout, "generation timeout (default 5m)");

  actions.set(cmd, [flags]() -> Result<int> {
    return runAgentTool([&](const Context& ctx) -> Status {
      auto opts = flags->opts;
      opts.Languages = trimNonEmpty(flags->languages);
      if (opts.OutputDir.empty()) return failf("--out is required");
      if (!opts.TaskType.empty() && opts.TaskType != "http" && opts.TaskType != "stdio" && opts.TaskType != "web") {
        return failf("--type must be http, stdio, or web");
      }
      if (opts.ScenarioMode && opts.TaskType == "stdio") return failf("--scenario requires --type http or --type web");
      auto timeout = parseDurationFlag("--timeout", flags->timeout);
      if (!timeout) return fail(timeout.error());
      opts.Timeout = *timeout;
      return agenttools::RunAgentGenerate(ctx, opts);
    });
  });
  return cmd;
}

}  // namespace brelvox::cmd
