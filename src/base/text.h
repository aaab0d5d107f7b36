#pragma once
// Small text helpers shared by every package.

#include <cstddef>
#include <string>
#include <string_view>

namespace brelvox {

// One decoded UTF-8 sequence. An invalid or truncated sequence, a surrogate or
// an over-long form decodes as {U+FFFD, 1}, so callers step one byte past it.
struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed, 0 only for empty input
  bool valid;
};
DecodedRune decode_rune(std::string_view s);
// Whether s begins with a whole sequence, or with bytes that are already
// invalid (they decode as U+FFFD); false for empty input and for the start of a
// valid sequence cut short, where more bytes are due.
bool full_rune(std::string_view s);
// Appends the UTF-8 encoding of r (U+FFFD for a surrogate or beyond U+10FFFF).
void append_utf8(std::string& out, char32_t r);

// True when the text holds an ASCII control character (below 0x20, or DEL),
// which no header value or key may carry.
bool has_ascii_control(std::string_view s);

// White space as Unicode defines it (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t r);
// Leading and trailing white space removed.
std::string_view trim_space(std::string_view s);

std::string to_lower_ascii(std::string_view s);
// s with its first letter in lower case, unless the second is a capital too
// (an acronym such as "EOF"): how error texts from libraries and the system
// are worded in ours ("Connection refused" -> "connection refused").
std::string lower_initial(std::string_view s);
// Unicode simple lower-casing of each character (U+212A KELVIN SIGN becomes
// "k"); invalid bytes are kept as they are.
std::string to_lower_unicode(std::string_view s);
bool equal_fold_ascii(std::string_view a, std::string_view b);
// needle occurs in haystack ignoring ASCII letter case; an empty needle does.
bool contains_fold_ascii(std::string_view haystack, std::string_view needle);

bool valid_utf8(std::string_view s);
// Each run of invalid bytes replaced by one copy of replacement.
std::string to_valid_utf8(std::string_view s, std::string_view replacement);

// Terminal columns the text takes: utf8proc's width per code point (wide East
// Asian and emoji-presentation characters 2, combining marks and controls 0),
// ANSI escape sequences (CSI "ESC [ ... final", OSC "ESC ] ... BEL|ESC \", and
// two-byte "ESC x") count nothing, an invalid byte counts 1. Characters whose
// default presentation is text count 1 even when an emoji variation selector
// follows them: "⏳" (U+23F3) is 2, "⏱" (U+23F1) is 1.
std::size_t display_width(std::string_view s);

// text itself when it has at most max bytes, else its first max bytes and
// "..." (the cut may fall inside a multi-byte character).
std::string truncate_bytes(std::string_view text, std::size_t max);

}  // namespace brelvox
