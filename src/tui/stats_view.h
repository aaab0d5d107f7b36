#pragma once
// The widgets of the live statistics: chips, the token-rate sparkline, the
// tool-use bar, and the small width and countdown rules of the live screens.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/event_stats.h"
#include "ui/color.h"

namespace brelvox::tui {

// Samples of the token total kept for the sparkline.
inline constexpr std::size_t kTokenHistoryCap = 40;

// Chips, then [Tokens line], [Tokens/s sparkline], [tool-use bar],
// [last error]; lines joined by line breaks, none after the last.
std::string renderEventStats(const EventStats& stats, const std::vector<std::int64_t>& history, int width);
// "<label> <value>", bold, on_primary on `colour`, one cell of padding each side.
std::string renderChip(std::string_view label, std::int64_t value, const ui::Color& colour);
// One cell per difference of consecutive cumulative totals, "▁".."█",
// right-aligned in `window` cells; empty below two samples.
std::string renderSparkline(const std::vector<std::int64_t>& history, int window);
// "<label> " then `width` cells of bar and " <pct>%".
std::string renderActivityBar(std::string_view label, std::int64_t value, std::int64_t total, int width);
// Width of the tool-use bar: 24 while the size is unknown, else width − 20 in 8..24.
int barWidth(int width);
// Width of the wave progress bar: 30 while the size is unknown, else width − 20 in 10..30.
int waveBarWidth(int width);
// "1h 02m 05s", "1m 00s", "42s"; negative counts as 0, rounded to seconds.
std::string formatCountdown(std::chrono::nanoseconds d);

}  // namespace brelvox::tui
