#include "client/console_text.h"

#include <algorithm>
#include <cmath>

#include <utf8proc.h>

#include "base/text.h"

namespace brelvox::client {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_format_character(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

void write_all(std::FILE* w, const std::string& s) {
  if (w != nullptr && !s.empty()) (void)std::fwrite(s.data(), 1, s.size(), w);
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

void uiHeader(std::string& out, std::string_view title) {
  static const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 56; ++i) r += "─";
    return r;
  }();
  out += '\n';
  out += styleTitle.render("◆ " + std::string(title));
  out += '\n';
  out += styleRule.render(rule);
  out += '\n';
}

void uiField(std::string& out, std::string_view label, std::string_view value) {
  out += "  ";
  out += styleLabel.render(label);
  out += ' ';
  out += styleValue.render(value);
  out += '\n';
}

void uiSection(std::string& out, std::string_view title) {
  out += "\n  ";
  out += styleSection.render(title);
  out += '\n';
}

void uiHeader(std::FILE* w, std::string_view title) {
  std::string s;
  uiHeader(s, title);
  write_all(w, s);
}

void uiField(std::FILE* w, std::string_view label, std::string_view value) {
  std::string s;
  uiField(s, label, value);
  write_all(w, s);
}

void uiSection(std::FILE* w, std::string_view title) {
  std::string s;
  uiSection(s, title);
  write_all(w, s);
}

std::string scoreBar(double score) {
  // NaN would pass the clamp and an infinite value cannot be converted to
  // a cell count: neither is a score.
  if (!std::isfinite(score)) score = 0;
  score = std::clamp(score, 0.0, 100.0);
  const int filled = static_cast<int>(score / 100 * 10 + 0.5);
  std::string bar;
  for (int i = 0; i < 10; ++i) bar += i < filled ? "█" : "░";
  const char* colour = score >= 80 ? "42" : score >= 60 ? "214" : "203";
  return ui::Style().foreground(colour).render(bar);
}

}  // namespace brelvox::client
