#pragma once
// Measuring, cutting, wrapping and arranging blocks of terminal text.
//
// A block is text whose lines are separated by "\n". Every function here counts
// display cells (escape sequences count nothing, wide characters two) and
// leaves escape sequences intact.

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brelvox::ui {

// A place along one axis: 0 is the start (top or left), 1 the end.
using Position = double;
inline constexpr Position kTop = 0.0;
inline constexpr Position kBottom = 1.0;
inline constexpr Position kLeft = 0.0;
inline constexpr Position kRight = 1.0;
inline constexpr Position kCenter = 0.5;

// Display cells of the widest line.
int width(std::string_view text);
// Number of lines ("" is one line).
int height(std::string_view text);

std::vector<std::string_view> split_lines(std::string_view text);

// Each line cut to at most `max_width` cells: the part that fits with the tail
// ("…" by default) after it. Lines that fit are unchanged; a tail wider than
// max_width gives empty lines. Escape sequences after the cut are kept (so
// links and styles the text closes stay closed), and a style still open at the
// end is reset.
std::string truncate(std::string_view text, int max_width, std::string_view tail = "\u2026");

// Word-wraps each line at `limit` cells: breaks at blanks (which the break
// consumes), and words longer than a line are broken where they reach the
// limit. limit <= 0 leaves the text unchanged. Styles open across a break are
// closed at the end of the line and reopened on the next (see balance_styles).
std::string wrap(std::string_view text, int limit);

// Makes every line self-contained: a line that ends inside an SGR style gets a
// reset at its end, and the next line starts by reopening that style. Safe to
// apply to text that is already balanced.
std::string balance_styles(std::string_view text);

// Blocks side by side, aligned along the vertical axis at `pos` (kTop,
// kCenter, kBottom); each block keeps its own column, padded with blanks to its
// widest line, and shorter blocks are filled with blank lines.
std::string join_horizontal(Position pos, const std::vector<std::string>& blocks);
std::string join_horizontal(Position pos, std::initializer_list<std::string_view> blocks);

// Blocks one above the other, each line padded to the widest line and aligned
// at `pos` (kLeft, kCenter, kRight).
std::string join_vertical(Position pos, const std::vector<std::string>& blocks);
std::string join_vertical(Position pos, std::initializer_list<std::string_view> blocks);

// join_horizontal(kTop, a, b, c) and join_vertical(kLeft, a, b, c).
template <class... Blocks>
  requires(sizeof...(Blocks) >= 1 && (std::is_convertible_v<const Blocks&, std::string_view> && ...))
std::string join_horizontal(Position pos, const Blocks&... blocks) {
  return join_horizontal(pos, {std::string_view(blocks)...});
}
template <class... Blocks>
  requires(sizeof...(Blocks) >= 1 && (std::is_convertible_v<const Blocks&, std::string_view> && ...))
std::string join_vertical(Position pos, const Blocks&... blocks) {
  return join_vertical(pos, {std::string_view(blocks)...});
}

// The block inside an area of the given size (blank-filled), at the given
// positions; a block already wider or taller is left as it is on that axis.
std::string place(int width, int height, Position h, Position v, std::string_view text);
std::string place_horizontal(int width, Position pos, std::string_view text);
std::string place_vertical(int height, Position pos, std::string_view text);

// Internal helpers shared with Style.
namespace detail {

// Length of the escape sequence starting at s[i], 0 when none starts there.
std::size_t escape_length(std::string_view s, std::size_t i);
// The SGR parameters of an escape sequence ("1;31" for ESC[1;31m), or false
// when it is not an SGR sequence.
bool sgr_params(std::string_view seq, std::string_view& params);
// Whether SGR parameters end every attribute ("", "0").
bool is_sgr_reset(std::string_view params);

}  // namespace detail

}  // namespace brelvox::ui
