#pragma once
// Editing helpers over code points, for the text widgets. A "character" of a
// text field is one Unicode code point, so limits count characters, not bytes.

#include <string>
#include <string_view>

namespace brelvox::ui::runes {

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view runes);

// Cells a code point takes (0 for controls and combining marks).
int width(char32_t r);
int width(std::u32string_view runes);

// Text as typed or pasted into a field, made safe to hold and draw: invalid
// UTF-8 and control characters dropped, tabs as one blank; line breaks
// ("\r\n", "\r", "\n") become one blank, or "\n" when keep_newlines is set.
std::u32string sanitize(std::string_view text, bool keep_newlines);

bool is_space(char32_t r);

}  // namespace brelvox::ui::runes
