#pragma once
// The run metadata file (schema version 1): what the player declares about
// the environment of a run, read strictly (unknown keys refused at every
// level, one JSON value only) and checked by building a client hello from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runmeta/declared_environment.h"

namespace brelvox::client {

inline constexpr std::size_t kMaxRunMetadataConfigBytes = 65536;

inline const Sentinel ErrRunMetadataUnreadable{"run metadata file is not readable"};

struct RunMetadataConfig {
  std::int64_t schema_version = 0;
  std::string provider{};
  std::string model{};
  std::string requested_effort{};
  std::string effective_effort{};
  std::vector<runmeta::Capability> available_skills{};
  std::vector<runmeta::Capability> available_mcp_servers{};
  std::vector<runmeta::Capability> available_tools{};
  std::string sandbox_profile{};
  bool operator==(const RunMetadataConfig&) const = default;
};

// Reads and checks the file. Errors never quote the file's content: a syntax
// error names only its byte offset, a wrong type only the field's path.
Result<RunMetadataConfig> LoadRunMetadataConfig(std::string_view path);

// The configuration from JSON text, with the loader's rules (no size check,
// no validation by client hello).
Result<RunMetadataConfig> DecodeRunMetadataConfig(std::string_view text);

}  // namespace brelvox::client
