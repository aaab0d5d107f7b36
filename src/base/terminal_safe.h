#pragma once
// Making text from outside (servers, agents, model providers, files) safe to
// draw on a terminal: no escape sequences, no controls, no invisible format
// characters that could reorder or hide what is shown.

#include <cstdint>
#include <string>
#include <string_view>

namespace brelvox {

// Drops every ESC byte together with the bytes after it up to and including
// the first ASCII letter (the rest of the text when no letter follows).
std::string stripANSI(std::string_view text);

// The safe form of a text from outside: invalid UTF-8 dropped, escape
// sequences stripped, controls (U+0000..U+001F, U+007F..U+009F) and format
// characters (zero-width, bidirectional controls) removed. Newline, carriage
// return and tab become blanks on a single line; with multi_line, newline and
// tab stay and carriage return goes.
std::string terminalSafeText(std::string_view value, bool multi_line);

// terminalSafeText cut to at most max_bytes bytes, never inside a character;
// empty when max_bytes <= 0.
std::string terminalSafeBounded(std::string_view value, std::int64_t max_bytes, bool multi_line);

}  // namespace brelvox
