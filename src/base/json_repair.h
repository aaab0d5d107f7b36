#pragma once
// Input as nlohmann can take it. Go's decoder reads invalid UTF-8 and
// unpaired surrogate escapes in strings as U+FFFD where nlohmann refuses the
// document; they are rewritten first so that such text reads the Go way.
// Nesting deeper than kMaxDepth is refused up front so that no recursive code
// (ours or a caller's dump) meets it.

#include <string>
#include <string_view>

namespace brelvox::json {

// Go's encoding/json refuses deeper nesting with the same limit.
inline constexpr int kMaxDepth = 10000;

struct Prepared {
  std::string fixed;  // the rewritten text when changed
  bool changed = false;
  bool too_deep = false;

  // The text to hand to nlohmann.
  std::string_view text(std::string_view original) const { return changed ? std::string_view(fixed) : original; }
};

Prepared prepare(std::string_view s);

}  // namespace brelvox::json
