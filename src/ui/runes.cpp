#include "ui/runes.h"

#include <utf8proc.h>

#include "base/text.h"

namespace brelvox::ui::runes {

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    auto d = decode_rune(utf8);
    out.push_back(d.rune);
    utf8.remove_prefix(d.size);
  }
  return out;
}

std::string encode(std::u32string_view rs) {
  std::string out;
  out.reserve(rs.size());
  for (char32_t r : rs) append_utf8(out, r);
  return out;
}

int width(char32_t r) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w > 0 ? w : 0;
}

int width(std::u32string_view rs) {
  int w = 0;
  for (char32_t r : rs) w += width(r);
  return w;
}

bool is_space(char32_t r) { return brelvox::is_space(r); }

std::u32string sanitize(std::string_view text, bool keep_newlines) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto d = decode_rune(text);
    text.remove_prefix(d.size);
    if (!d.valid) continue;
    char32_t r = d.rune;
    if (r == '\r' || r == '\n') {
      if (r == '\r' && !text.empty() && text.front() == '\n') text.remove_prefix(1);
      out.push_back(keep_newlines ? U'\n' : U' ');
      continue;
    }
    if (r == '\t') {
      out.push_back(U' ');
      continue;
    }
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace brelvox::ui::runes
