#include "tui/stats_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/terminal_safe.h"
#include "tui/frame.h"
#include "tui/theme.h"

namespace brelvox::tui {

std::string renderChip(std::string_view label, std::int64_t value, const ui::Color& colour) {
  return chip_style(colour).render(fmt::format("{} {}", label, value));
}

std::string renderSparkline(const std::vector<std::int64_t>& history, int window) {
  if (history.size() < 2) return "";
  if (window < 1) window = 1;
  std::vector<std::int64_t> deltas;
  deltas.reserve(history.size() - 1);
  std::int64_t max_delta = 0;
  for (std::size_t i = 1; i < history.size(); ++i) {
    // A total that went down (a new run) is no negative rate.
    const std::int64_t d = history[i] > history[i - 1] ? history[i] - history[i - 1] : 0;
    deltas.push_back(d);
    max_delta = std::max(max_delta, d);
  }
  const std::size_t shown = std::min(deltas.size(), static_cast<std::size_t>(window));
  static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  std::string out(static_cast<std::size_t>(window) - shown, ' ');
  for (std::size_t i = deltas.size() - shown; i < deltas.size(); ++i) {
    std::size_t idx = 0;
    if (max_delta >= 1) idx = static_cast<std::size_t>(static_cast<__int128>(deltas[i]) * 7 / max_delta);
    out += kBlocks[std::min<std::size_t>(idx, 7)];
  }
  return out;
}

std::string renderActivityBar(std::string_view label, std::int64_t value, std::int64_t total, int width) {
  if (width < 4) width = 4;
  std::int64_t pct = 0;
  std::int64_t filled = 0;
  if (total > 0) {
    pct = static_cast<std::int64_t>(static_cast<__int128>(value) * 100 / total);
    filled = static_cast<std::int64_t>(static_cast<__int128>(value) * width / total);
  }
  filled = std::clamp<std::int64_t>(filled, 0, width);
  std::string full, empty;
  for (std::int64_t i = 0; i < filled; ++i) full += "█";
  for (std::int64_t i = filled; i < width; ++i) empty += "░";
  return key_style().render(std::string(label) + " ") + status_ok_style().render(full) + muted_style().render(empty) +
         muted_style().render(fmt::format(" {}%", pct));
}

int barWidth(int width) {
  if (width <= 0) return 24;
  return std::clamp(width - 20, 8, 24);
}

int waveBarWidth(int width) {
  if (width <= 0) return 30;
  return std::clamp(width - 20, 10, 30);
}

std::string formatCountdown(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  if (d > nanoseconds::max() - milliseconds(500)) d = nanoseconds::max() - milliseconds(500);
  const std::int64_t total = duration_cast<seconds>(d + milliseconds(500)).count();
  const std::int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h {:02}m {:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m {:02}s", m, s);
  return fmt::format("{}s", s);
}

std::string renderEventStats(const EventStats& stats, const std::vector<std::int64_t>& history, int width) {
  const Theme& t = default_theme();
  std::string chips = renderChip("API", stats.APIRequests, t.secondary.color()) + " " +
                      renderChip("Resp", stats.AssistantMessages, t.primary.color()) + " " +
                      renderChip("Tools", stats.ToolUses, t.success.color());
  if (stats.Errors > 0) chips += " " + renderChip("Err", stats.Errors, t.error.color());
  std::vector<std::string> lines{chips};
  if (stats.InputTokens > 0 || stats.OutputTokens > 0) {
    lines.push_back(renderKeyValue("Tokens", fmt::format("{} in / {} out", stats.InputTokens, stats.OutputTokens)));
  }
  const std::string spark = renderSparkline(history, static_cast<int>(kTokenHistoryCap));
  if (!spark.empty()) lines.push_back(key_style().render("Tokens/s ") + phase_style().render(spark));
  const std::int64_t total = stats.Total();
  if (total > 0) {
    lines.push_back("");
    lines.push_back(renderActivityBar("Tool use", stats.ToolUses, total, barWidth(width)));
  }
  if (stats.Errors > 0 && !stats.LastError.empty()) {
    lines.push_back(error_style().render("  " + terminalSafeText(stats.LastError, false)));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace brelvox::tui
