#pragma once
// Layers of manifests: the built-in document compiled into the program and
// the user's "local" document. Pure data handling: no file access.

#include <string_view>
#include <vector>

#include "agentmanifest/manifest.h"
#include "base/error.h"

namespace brelvox::agentmanifest {

struct Layer {
  std::string Source;
  std::vector<Manifest> Agents;  // document order; a name may repeat
};

// Decodes a layer document {"agents": [manifest, ...]} leniently (unknown
// members ignored, names matched case-insensitively when no exact match). A
// document that is not JSON or has a member of the wrong type fails as a
// whole ("agentmanifest: parse <source> layer: <cause>"); a manifest that
// decodes but fails Validate is dropped with a warning. The manifests' own
// Source stays empty; Merge sets it.
Result<Layer> ParseLayer(std::string_view source, std::string_view json_text);

// The built-in layer (source "builtin"), parsed afresh on every call.
Layer BuiltinLayer();

}  // namespace brelvox::agentmanifest
