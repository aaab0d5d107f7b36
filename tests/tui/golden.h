#pragma once
// Helpers for golden screens: escape sequences stripped, trailing blanks of
// each line dropped, and the rounded box the screens draw.

#include <string>
#include <string_view>
#include <vector>

#include "base/terminal_safe.h"
#include "base/text.h"

namespace brelvox::tui {

// Escape sequences removed and each line's trailing blanks dropped.
inline std::string plain(std::string_view s) {
  const std::string stripped = stripANSI(s);
  std::string out, line;
  auto flush = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    line.clear();
  };
  for (char c : stripped) {
    if (c == '\n') {
      flush();
      out += '\n';
    } else {
      line += c;
    }
  }
  flush();
  return out;
}

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The rounded box with one line of padding above and below and two cells
// left and right, as plain() leaves it (no trailing blanks after the right
// border, which always closes the line).
inline std::string boxed(const std::vector<std::string>& lines) {
  std::size_t w = 0;
  for (const auto& l : lines) w = std::max(w, display_width(l));
  const std::size_t inner = w + 4;
  std::string out = "╭" + repeat("─", inner) + "╮\n";
  out += "│" + std::string(inner, ' ') + "│\n";
  for (const auto& l : lines) out += "│  " + l + std::string(w - display_width(l), ' ') + "  │\n";
  out += "│" + std::string(inner, ' ') + "│\n";
  out += "╰" + repeat("─", inner) + "╯";
  return out;
}

}  // namespace brelvox::tui
