#include "tui/frame.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/terminal_safe.h"
#include "tui/theme.h"
#include "ui/layout.h"

namespace brelvox::tui {

std::string renderConnIndicator(std::string_view user, Phase phase) {
  std::string dot;
  switch (phase) {
    case PhaseConnecting: dot = timer_style().render("●"); break;
    case PhaseConnected:
    case PhaseReceivingFiles:
    case PhaseWaitingForStart:
    case PhaseRunning:
    case PhaseCollecting: dot = status_ok_style().render("●"); break;
    case PhaseError: dot = error_style().render("●"); break;
    default: dot = muted_style().render("○"); break;
  }
  if (user.empty()) return dot;
  return value_style().render(terminalSafeText(user, false)) + " " + dot;
}

std::string renderHeader(int width, std::string_view user, Phase phase) {
  const std::string left = title_style().render("brelvox");
  const std::string right = renderConnIndicator(user, phase);
  if (width <= 0) return left + "  " + right;
  const int gap = width - ui::width(left) - ui::width(right);
  if (gap < 2) return left;
  return left + std::string(static_cast<std::size_t>(gap), ' ') + right;
}

std::string safeLine(std::string_view text) { return terminalSafeText(text, false); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string renderLoggedIn(std::string_view user) {
  return status_ok_style().render("✓") + " Logged in as " + value_style().render(safeLine(user));
}

std::string renderKeyValue(std::string_view key, std::string_view value) {
  return key_style().render(std::string(key) + ": ") + value_style().render(value);
}

std::string shortenMiddle(std::string_view text, int max_width) {
  if (ui::width(text) <= max_width) return std::string(text);
  if (max_width < 2) return max_width == 1 ? "…" : "";
  // Code points with their widths, so a cut never splits a character.
  std::vector<std::string_view> cps;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    n = std::min(n, text.size() - i);
    cps.push_back(text.substr(i, n));
    i += n;
  }
  const int budget = max_width - 1;
  const int tail_budget = budget / 2 + budget % 2;  // the end (a file name) weighs more
  const int head_budget = budget - tail_budget;
  std::string head;
  int used = 0;
  std::size_t h = 0;
  for (; h < cps.size(); ++h) {
    const int w = ui::width(cps[h]);
    if (used + w > head_budget) break;
    head += cps[h];
    used += w;
  }
  std::string tail;
  used = 0;
  for (std::size_t t = cps.size(); t > h; --t) {
    const int w = ui::width(cps[t - 1]);
    if (used + w > tail_budget) break;
    tail.insert(0, cps[t - 1]);
    used += w;
  }
  return head + "…" + tail;
}

std::string elapsedText(const Time& started, const Time& now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.since(started));
  if (secs.count() < 0) secs = std::chrono::seconds(0);
  return format_duration(secs);
}

std::string renderTimer(const Time& started, const Time& now) {
  if (started.is_zero()) return "";
  return timer_style().render("⏱  " + elapsedText(started, now));
}

std::string renderFileList(const std::vector<std::string>& files, int max_show) {
  if (files.empty()) return muted_style().render("  (no files yet)");
  std::size_t first = 0;
  std::string out;
  if (max_show > 0 && files.size() > static_cast<std::size_t>(max_show)) {
    first = files.size() - static_cast<std::size_t>(max_show);
    out += muted_style().render(fmt::format("  ... and {} more", first)) + "\n";
  }
  for (std::size_t i = first; i < files.size(); ++i) {
    out += status_ok_style().render("  ✓ ") + terminalSafeText(files[i], false) + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace brelvox::tui
