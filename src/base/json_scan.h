#pragma once
// Finding the spans of JSON values in source text by quotes and brackets
// alone, for raw members and for re-indenting pre-encoded JSON.

#include <cstddef>
#include <string_view>

namespace brelvox::json {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view s, std::size_t i);
// Index after the closing quote of the string starting at s[i], or npos.
std::size_t string_end(std::string_view s, std::size_t i);
// Index after the value starting at s[i], found by brackets and quotes
// alone (validation comes after), or npos when it does not end.
std::size_t value_end(std::string_view s, std::size_t i);
// Whether text is exactly one JSON value (white space around allowed), read
// with the same leniency as parse().
bool valid_value(std::string_view text);

}  // namespace brelvox::json
