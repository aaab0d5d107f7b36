#include "client/console_text.h"

#include <algorithm>
#include <cmath>

namespace brelvox::client {

namespace {

void write_text(std::FILE* w, const std::string& s) {
  if (w != nullptr && !s.empty()) (void)std::fwrite(s.data(), 1, s.size(), w);
}

}  // namespace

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
  write_text(w, s);
}

void uiField(std::FILE* w, std::string_view label, std::string_view value) {
  std::string s;
  uiField(s, label, value);
  write_text(w, s);
}

void uiSection(std::FILE* w, std::string_view title) {
  std::string s;
  uiSection(s, title);
  write_text(w, s);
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
