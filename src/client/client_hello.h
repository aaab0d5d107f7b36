#pragma once
// The client hello: the agent's name and manifest layer with the declared run
// environment (this build, the platform it was built for, and what the run
// metadata file adds), normalised by the identifier rules.

#include <string_view>

#include "base/error.h"
#include "client/run_metadata_file.h"
#include "protocol/message.h"
#include "runmeta/declared_environment.h"

namespace brelvox::client {

// Execution modes: "cli" (a live match), "diagnostic" (agent-check).
// `config` may be null. agent_selection_pending is left false for callers.
Result<protocol::ClientHelloMsg> BuildClientHello(std::string_view agent_name, std::string_view manifest_source,
                                                  std::string_view execution_mode, const RunMetadataConfig* config);

// Which parts of a declaration are filled, for logs.
struct RunMetadataSections {
  bool identity = false;      // the client's or the agent's name
  bool model = false;         // provider, model or an effort
  bool capabilities = false;  // any skill, MCP server or tool
  bool sandbox = false;       // sandbox_profile
};
RunMetadataSections runMetadataSectionPresence(const runmeta::DeclaredEnvironment* metadata);

// The operating system and processor this build targets, by the release
// names ("linux", "darwin", "windows"; "amd64", "arm64").
std::string_view BuildOS();
std::string_view BuildArch();

}  // namespace brelvox::client
