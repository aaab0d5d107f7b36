#pragma once
// A titled, numbered list of AI events for a terminal: one row per event
// with its number, a coloured dot, its kind and a one-line summary, and a
// dimmed row with a "filtered" tag for rows the caller marks so. The callers
// choose the events and write the summaries; this only lays them out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelvox::tui {

struct EventListItem {
  std::int64_t Index = 0;  // the caller's number; 0 or below shows the row's position
  std::string Kind{};        // "user_message", "tool_use", ...
  std::string Summary{};     // one line, shown as given (made terminal-safe)
  bool Filtered = false;
};

// Empty text for no rows; otherwise an empty line, the heading
// "  <title> (<count>)" and one line per row, each ending with a line break.
std::string RenderEventList(std::string_view title, const std::vector<EventListItem>& items);

// The palette colour of a kind ("203" for errors, "245" for unknown kinds).
std::string_view eventListKindColor(std::string_view kind);

}  // namespace brelvox::tui
