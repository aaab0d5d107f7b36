#pragma once
// The identifier rule of declared run metadata: 1 to 128 bytes, an ASCII
// letter or digit first, then ASCII letters, digits or . _ : / @ + -, and never
// an absolute path.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox::runmeta {

// The only schema version of the run metadata file.
inline constexpr int SchemaVersion1 = 1;
inline constexpr std::size_t maxIdentifierLength = 128;  // bytes
inline constexpr std::size_t maxCapabilities = 128;      // models per list, capabilities per list
inline constexpr std::size_t maxInvocationCounts = 256;  // entries per invocation list

// The trimmed value when it follows the rule. An empty (or blank) value is
// accepted as "" when allow_empty is set. Every error begins with `name`:
// "<name>: value is required", "<name>: identifier exceeds 128 bytes",
// "<name>: absolute paths are not allowed", "<name>: identifier contains
// unsupported characters".
Result<std::string> normalizeIdentifier(std::string_view name, std::string_view value, bool allow_empty);

// The value as a required identifier, or "unknown" when it breaks the rule:
// for values from a server that the client shows.
std::string SafePublicValue(std::string_view value);

}  // namespace brelvox::runmeta
