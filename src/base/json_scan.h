#pragma once
// Finding the spans of JSON values in source text by quotes and brackets
// alone, for raw members and for re-indenting pre-encoded JSON.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// Reading members of a large document without building it: only the spans
// asked for are found, nothing else is kept, and the text is capped at
// max_bytes. Each value is checked as it is passed, so a text that is not
// JSON fails as scan_members() says.

// The most spellings (exact and ASCII case-insensitive variants) of one
// member name that find_members() keeps apart before it refuses the object.
inline constexpr std::size_t kMaxMemberSpellings = 16;

// For each of `names`, the source span of the member that ObjectReader::find
// would give on the parsed object: the exact name first, else the last
// ASCII case-insensitive match, null members counting as absent. A text that
// is null reads as an empty object; another value, more than
// kMaxMemberSpellings spellings of one name, fail with a ReadFault at `path`
// ("<path>: expected object").
Result<std::vector<std::optional<std::string_view>>> find_members(std::string_view object_text,
                                                                 std::span<const std::string_view> names,
                                                                 std::string_view path, std::size_t max_bytes);

// Hands each member of the object text (its decoded name and value span) to
// fn in order; fn's error ends the walk and is returned.
Status for_each_member(std::string_view object_text,
                       const std::function<Status(std::string_view name, std::string_view raw)>& fn,
                       std::size_t max_bytes);

// Hands each element of the array text to fn in order; fn's error ends the
// walk and is returned.
Status for_each_element(std::string_view array_text, const std::function<Status(std::string_view raw)>& fn,
                        std::size_t max_bytes);

}  // namespace brelvox::json
