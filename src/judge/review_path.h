#pragma once
// The one form of a path inside a review: relative, slash-separated, cleaned,
// valid UTF-8 without control characters, at most 512 bytes, never absolute,
// never with a drive letter and never above the root. Letter case is kept.

#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox::judge {

// The canonical form of name, or "invalid review path".
Result<std::string> canonicalV2ReviewPath(std::string_view name);

// name begins with an ASCII letter and ":" ("C:x", "c:/x").
bool hasV2WindowsDrivePrefix(std::string_view name);

}  // namespace brelvox::judge
