#pragma once
// Joining names that come from outside (server file pushes, archive members,
// model output) so that they cannot leave the directory they are meant for.
// Both operations look at text only, never at the file system; see
// contained_files.h for writes that must not escape through symbolic links.

#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox::safepath {

// Every refusal wraps this sentinel; its text begins "path traversal detected: ".
inline const Sentinel ErrTraversal{"path traversal detected"};

// Joins an untrusted relative path under base and returns the cleaned join.
// Refuses empty names, NUL bytes, absolute names (leading slash or backslash,
// drive prefix such as "C:"), names that climb above base, and joins that end
// outside the cleaned base. Refusals are logged at Warn on "safepath".
Result<std::string> Safe(std::string_view base, std::string_view untrusted);

// Turns an untrusted archive member name into a clean relative name with
// forward slashes (backslashes count as separators). May return ".".
Result<std::string> SafeName(std::string_view untrusted);

// Lexical clean with slash rules: repeated slashes collapsed, "." elements
// dropped, "name/.." pairs removed, trailing slash dropped, "" becomes ".".
std::string Clean(std::string_view path);

}  // namespace brelvox::safepath
