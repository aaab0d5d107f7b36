#pragma once
// The per-user agent configuration file ~/.brelvox/config.json: created with
// the built-in manifests, extended with built-ins it lacks, and read as the
// "local" layer over the built-in one. Any problem with the file costs only
// the file: the client then runs with the built-in manifests and says so.

#include <string>
#include <string_view>
#include <vector>

#include "agentmanifest/registry.h"
#include "base/error.h"

namespace brelvox::agentmanifest {

// $HOME/.brelvox/config.json ("." when HOME is unset or empty). Neither the
// profile nor BRELVOX_CONFIG_DIR changes it.
std::string AgentConfigPath();

// Creates the file with the built-in manifests when missing, or appends the
// built-in manifests whose names it lacks. Existing elements keep their bytes
// and order, and top-level members other than "agents" are kept. Returns the
// path.
Result<std::string> EnsureAgentConfig();

// The built-in manifests, each as one compact JSON object, in built-in order.
std::vector<std::string> builtinRawAgents();

// Writes {"agents": [elements...]} indented by two spaces with a final line
// feed: directory (and parents) created 0700, file 0644, through a temporary
// file renamed over the target. `keep` is the text of the object the file
// held before (or empty): its other members are written back in their place.
Status writeAgentConfig(const std::string& path, const std::vector<std::string>& elements,
                        std::string_view keep = {});

// The built-in layer merged with the file's "local" layer; the built-in
// registry alone when the file is missing, unreadable or invalid.
Registry LoadAgentRegistry();

// EnsureAgentConfig, then activates LoadAgentRegistry (Default when setup
// failed). Every path ends with an active registry.
void InitAgentRegistry();

}  // namespace brelvox::agentmanifest
