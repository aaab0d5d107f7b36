#include "base/terminal_safe.h"

#include <utf8proc.h>

#include "base/text.h"

namespace brelvox {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_format_character(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

}  // namespace

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    while (i < text.size() && !is_ascii_letter(text[i])) ++i;
    // i is at the letter (skipped by the loop's ++i) or at the end.
  }
  return out;
}

std::string terminalSafeText(std::string_view value, bool multi_line) {
  const std::string clean = stripANSI(to_valid_utf8(value, ""));
  std::string out;
  out.reserve(clean.size());
  std::string_view rest = clean;
  while (!rest.empty()) {
    const DecodedRune d = decode_rune(rest);
    const std::string_view bytes = rest.substr(0, d.size);
    rest.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (r == '\n' || r == '\t') {
      out += multi_line ? static_cast<char>(r) : ' ';
      continue;
    }
    if (r == '\r') {
      if (!multi_line) out += ' ';
      continue;
    }
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) continue;
    if (is_format_character(r)) continue;
    out += bytes;
  }
  return out;
}

std::string terminalSafeBounded(std::string_view value, std::int64_t max_bytes, bool multi_line) {
  std::string safe = terminalSafeText(value, multi_line);
  if (max_bytes <= 0) return {};
  if (safe.size() <= static_cast<std::uint64_t>(max_bytes)) return safe;
  std::size_t cut = static_cast<std::size_t>(max_bytes);
  // The text is valid UTF-8: step back over continuation bytes to the start
  // of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
  safe.resize(cut);
  return safe;
}

}  // namespace brelvox
