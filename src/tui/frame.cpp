#include "tui/frame.h"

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

std::string renderKeyValue(std::string_view key, std::string_view value) {
  return key_style().render(std::string(key) + ": ") + value_style().render(value);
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
