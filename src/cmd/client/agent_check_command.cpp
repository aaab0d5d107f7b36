#include "cmd/client/agent_check_command.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "agentmanifest/agent_config.h"
#include "base/text.h"
#include "client/agenttools/agent_check.h"
#include "client/credentials.h"
#include "client/diag_logging.h"
#include "client/run_metadata_file.h"
#include "cmd/client/duration_flag.h"
#include "tui/event_list.h"

namespace brelvox::cmd {
namespace {

std::string cleanServer(std::string_view s) {
  std::string out(trim_space(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string renderEvents(const std::vector<client::agenttools::DiagEvent>& events) {
  std::vector<tui::EventListItem> items;
  items.reserve(events.size());
  for (const auto& e : events) items.push_back({.Kind = e.event_kind, .Summary = e.summary, .Filtered = e.automated});
  return tui::RenderEventList("Events", items);
}

}  // namespace

CLI::App* newAgentCheckCmd(CLI::App& parent, CommandActions& actions) {
  auto* cmd = parent.add_subcommand("agent-check",
                                    "Diagnose an agent manifest end-to-end (proxy interception + DB persistence)");
  struct Flags {
    std::string agent;
    std::string server;
    std::string profile;
    std::string timeout;
    std::string run_metadata;
  };
  auto flags = std::make_shared<Flags>();
  cmd->add_option("agent", flags->agent, "agent manifest name or binary")->required();
  cmd->add_option("--server", flags->server, "master server HTTP base URL (env: SERVER_URL)");
  cmd->add_option("--profile", flags->profile,
                  "profile name to isolate credentials + proxy env file (env: BRELVOX_PROFILE)");
  cmd->add_option("--timeout", flags->timeout, "max wait for the agent's diagnostic turn (default 60s)");
  cmd->add_option("--run-metadata", flags->run_metadata,
                  "schema-v1 run metadata JSON file (env: BRELVOX_RUN_METADATA)");
  cmd->footer(
      "Creates an ephemeral diagnostic match, starts the proxy, and drives the agent\n"
      "through a single deterministic turn, then verifies that the intercepted events\n"
      "persist to the server database; on failure, it names the manifest field to fix.");

  actions.set(cmd, [flags]() -> Result<int> {
    const std::string agent(trim_space(flags->agent));
    if (agent.empty()) return failf("agent name is required");
    auto timeout = parseDurationFlag("--timeout", flags->timeout);
    if (!timeout) return fail(timeout.error());
    if (!flags->profile.empty()) client::SetProfile(flags->profile);
    agentmanifest::InitAgentRegistry();

    std::string metadata_path = flags->run_metadata;
    if (metadata_path.empty()) {
      const char* env = std::getenv("BRELVOX_RUN_METADATA");
      metadata_path = env ? env : "";
    }
    std::optional<client::RunMetadataConfig> metadata;
    if (!metadata_path.empty()) {
      auto loaded = client::LoadRunMetadataConfig(metadata_path);
      if (!loaded) return fail(wrap(loaded.error(), "invalid run metadata configuration"));
      metadata = std::move(*loaded);
    }

    auto close_log = client::setupAgentDiagLogging();
    struct OnExit {
      std::function<void()> f;
      ~OnExit() {
        if (f) f();
      }
    } on_exit{close_log};

    // A stored login counts only towards the server that issued it.
    std::string server = cleanServer(flags->server);
    if (server.empty()) {
      const char* env = std::getenv("SERVER_URL");
      server = cleanServer(env ? env : "");
    }
    std::string token;
    if (auto creds = client::LoadCredentials(); creds && creds->Valid()) {
      if (server.empty()) server = cleanServer(creds->server_url);
      if (client::TokenAllowedFor(*creds, server)) token = creds->token;
    }

    auto [ctx, cancel] = client::agentDiagContext();
    client::agenttools::AgentCheckOptions opts;
    opts.Agent = agent;
    opts.ServerURL = server;
    opts.Token = token;
    opts.Timeout = *timeout;
    opts.RunMetadata = metadata ? &*metadata : nullptr;
    opts.RenderEvents = renderEvents;
    auto st = client::agenttools::RunAgentCheck(ctx, opts);
    cancel();
    if (!st) return fail(st.error());
    return 0;
  });
  return cmd;
}

}  // namespace brelvox::cmd
