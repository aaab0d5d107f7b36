#pragma once
// Text rules shared by the review's steps.

#include <cstdint>
#include <string_view>

namespace brelvox::judge {

// 1 to 64 bytes of ASCII letters, digits, "-", "_", "." and ":": the rule of
// every evidence, chunk, relation, verdict and exclusion identifier.
bool isSafeV2ReviewID(std::string_view id);

// 0 for an empty text, else the LF bytes, plus one when the text does not
// end with LF (a CRLF pair is one line end).
std::int64_t v2ReviewTextLineCount(std::string_view text);

}  // namespace brelvox::judge
