#pragma once
// Double-quoted text with escapes, for messages and logs.

#include <string>
#include <string_view>

namespace brelvox {

// Printable characters (letters, marks, numbers, punctuation, symbols and the
// ASCII space) kept; \a \b \f \n \r \t \v, \" and \\ escaped; other ASCII
// controls and invalid bytes as \xNN; other non-printable characters as \uNNNN
// or \UNNNNNNNN. Hex digits are lower case.
std::string quote(std::string_view s);

// The text as one word for a POSIX shell: unchanged when it holds only
// letters, digits and "_@%+=:,./-" (and is not empty), else in single quotes
// with each ' written as '\''.
std::string shell_quote(std::string_view s);

// Whether quote() keeps r as it is (apart from '"' and '\\').
bool is_printable(char32_t r);

}  // namespace brelvox
