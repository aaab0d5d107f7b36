#pragma once
// Showing a JSON value to a reader as it was written.

#include <string>
#include <string_view>

namespace brelvox::json {

// The value re-indented by two spaces with its texts copied byte for byte
// (no escapes added, nothing repaired), as Go's json.Indent leaves them.
// Text that is not one valid value comes back unchanged.
std::string indent_source(std::string_view text);

}  // namespace brelvox::json
