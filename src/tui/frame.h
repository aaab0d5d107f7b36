#pragma once
// The pieces every screen shares: the header line with its connection
// indicator, key-value lines, the timer line, the received-files list.

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "tui/phase.h"

namespace brelvox::tui {

// "brelvox" as a title label, then the indicator right-aligned at `width`
// (two spaces apart while the width is unknown; dropped when it does not fit).
std::string renderHeader(int width, std::string_view user, Phase phase);
// "[<user> ]●/○" coloured by phase.
std::string renderConnIndicator(std::string_view user, Phase phase);
// Outside text (servers, files, errors) made safe to draw on one line.
std::string safeLine(std::string_view text);
// The lines joined with line breaks, none after the last.
std::string joinLines(const std::vector<std::string>& lines);
// "✓ Logged in as <user>" for the selection screens.
std::string renderLoggedIn(std::string_view user);
// "<key>: " in the key style, the value in the value style; no line break.
std::string renderKeyValue(std::string_view key, std::string_view value);
// Plain text of at most max_width cells: a longer one keeps its start and its
// end with "…" between them (paths keep the name at their end). Nothing but
// "…" below 2 cells.
std::string shortenMiddle(std::string_view text, int max_width);
// "⏱  <elapsed>" in the timer style; empty for the zero time.
std::string renderTimer(const Time& started, const Time& now);
// The elapsed time as duration text truncated to whole seconds ("42s",
// "3m0s", "1h2m5s"); a start in the future counts as 0s.
std::string elapsedText(const Time& started, const Time& now);
// The received files, the newest `max_show` of them (all when 0), with a
// "... and N more" line first; no trailing line break.
std::string renderFileList(const std::vector<std::string>& files, int max_show);

}  // namespace brelvox::tui
