#pragma once
// agent-check: the end-to-end diagnostic of one agent manifest. In one run it
// proves that the agent's binary is found, that the master server accepts a
// diagnostic match, that the agent's model traffic passes through the local
// proxy and becomes AI events, that those events reach the server over the
// WebSocket and are stored, and how the dashboard would show them. It ends
// with a verdict and, on failure, a hint naming the manifest field to fix.
//
// Resources are released in reverse order on every way out: the workspace is
// removed, the proxy session stopped, the connection closed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agentmanifest/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "client/agenttools/stage_report.h"
#include "client/proxy_event_session.h"
#include "client/run_metadata_file.h"
#include "proxy/mitm_proxy.h"

namespace brelvox::client::agenttools {

inline constexpr std::chrono::seconds agentCheckDefaultTimeout{60};
inline constexpr std::chrono::seconds kAgentCheckGrace{2};
inline constexpr std::chrono::seconds kAgentCheckProxyStop{8};

inline constexpr std::string_view kDiagnosticPrompt =
    "Read the file TASK.md in the current directory and print only its first line verbatim. Do not modify, "
    "create, or delete any files.";
inline constexpr std::string_view kDiagnosticTask =
    "DIAGNOSTIC-OK: brelvox agent-check workspace\n\nThis is a throwaway brelvox diagnostic workspace.\n";

using AgentCheckProxyFactory =
    std::function<Result<std::shared_ptr<proxy::APIProxy>>(const ProxyEventSessionConfig& config)>;

struct AgentCheckOptions {
  std::string Agent;      // the agent or binary name as typed
  std::string ServerURL;  // master server base URL
  std::string Token;      // bearer token of the stored login
  std::chrono::nanoseconds Timeout{0};  // the turn's limit; 60 s when not above 0
  ReportWriter Stdout{};                // standard output when empty
  const RunMetadataConfig* RunMetadata = nullptr;
  // How the read-back's events are listed; none: no list.
  EventListRenderer RenderEvents{};
  // The registry to resolve the agent in; the active one when null.
  std::shared_ptr<const agentmanifest::Registry> Registry{};
  // The intercepting proxy; the real one for the session's config when empty.
  AgentCheckProxyFactory NewProxy{};
  // Writes the profile's proxy environment scripts (for the printed manual
  // command); writeEnvFile when empty. The agent's own environment never
  // comes from these files.
  ProxyEnvironmentWriter WriteEnvScripts{};
  // Extra trust anchors for a wss master (tests).
  std::string ConnectorCAFile{};
};

Status RunAgentCheck(const Context& ctx, const AgentCheckOptions& opts);

}  // namespace brelvox::client::agenttools
