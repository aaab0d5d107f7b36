#pragma once
// Terminal text styles: attributes, colours, padding, borders, margins and
// fixed sizes, applied to a block of text by render().
//
// A Style is a small value. Setters return a changed copy, so a style built
// once can be varied on the spot:
//
//   const Style kLabel = Style().foreground("245").width(14);
//   out += kLabel.bold().render("Score");
//
// Rendering, in order: tabs become blanks; with a width the text is word-wrapped
// at the width less the horizontal padding; each line gets the text attributes
// (self-contained: it starts with its own SGR sequence and ends with a reset,
// and a style the text itself opened across a line break is reopened there);
// padding (in the background colour); height (blank lines); alignment, which
// pads every line to the widest line or to the width; border; margin; finally
// max width and max height cut what is left. Width and height therefore
// include the padding but not the border or the margin.
//
// Colours are decided by the ColorProfile passed to render(), or by the
// process-wide default_profile() (standard output) when none is given; on a
// profile without colour no escape sequence is written at all.

#include <string>
#include <string_view>

#include "ui/color.h"
#include "ui/layout.h"

namespace brelvox::ui {

// The pieces of a box border; each should be one cell wide.
struct Border {
  std::string top, bottom, left, right;
  std::string top_left, top_right, bottom_left, bottom_right;

  bool empty() const { return top.empty() && bottom.empty() && left.empty() && right.empty(); }
  friend bool operator==(const Border&, const Border&) = default;
};

Border normal_border();   // ┌─┐ │ └─┘
Border rounded_border();  // ╭─╮ │ ╰─╯
Border thick_border();    // ┏━┓ ┃ ┗━┛

// Sizes of the four sides of a box, CSS order.
struct Sides {
  int top = 0, right = 0, bottom = 0, left = 0;
  friend bool operator==(const Sides&, const Sides&) = default;
};

class Style {
 public:
  Style() = default;

  // Text attributes.
  Style bold(bool v = true) const { return with(&Style::bold_, v); }
  Style italic(bool v = true) const { return with(&Style::italic_, v); }
  Style underline(bool v = true) const { return with(&Style::underline_, v); }
  Style faint(bool v = true) const { return with(&Style::faint_, v); }
  Style reverse(bool v = true) const { return with(&Style::reverse_, v); }
  Style strikethrough(bool v = true) const { return with(&Style::strikethrough_, v); }
  Style foreground(Color c) const { return with(&Style::fg_, std::move(c)); }
  Style background(Color c) const { return with(&Style::bg_, std::move(c)); }

  // Padding in cells, CSS shorthand: (all), (vertical, horizontal),
  // (top, horizontal, bottom), (top, right, bottom, left).
  Style padding(int all) const { return padding(all, all, all, all); }
  Style padding(int v, int h) const { return padding(v, h, v, h); }
  Style padding(int t, int h, int b) const { return padding(t, h, b, h); }
  Style padding(int t, int r, int b, int l) const { return with(&Style::padding_, Sides{t, r, b, l}); }
  Style padding_top(int n) const;
  Style padding_right(int n) const;
  Style padding_bottom(int n) const;
  Style padding_left(int n) const;

  Style margin(int all) const { return margin(all, all, all, all); }
  Style margin(int v, int h) const { return margin(v, h, v, h); }
  Style margin(int t, int h, int b) const { return margin(t, h, b, h); }
  Style margin(int t, int r, int b, int l) const { return with(&Style::margin_, Sides{t, r, b, l}); }

  // Fixed size of the text and padding (0: as large as the content).
  Style width(int w) const { return with(&Style::width_, w); }
  Style height(int h) const { return with(&Style::height_, h); }
  // Cuts every line of the result (border and margin included) to this many
  // cells / the result to this many lines (0: no limit).
  Style max_width(int w) const { return with(&Style::max_width_, w); }
  Style max_height(int h) const { return with(&Style::max_height_, h); }

  // Horizontal alignment of the lines within the block (kLeft, kCenter, kRight).
  Style align(Position p) const { return with(&Style::align_, p); }
  // Vertical alignment when height() adds lines (kTop, kCenter, kBottom).
  Style align_vertical(Position p) const { return with(&Style::valign_, p); }

  // A border on the given sides (all four by default).
  Style border(Border b, bool top = true, bool right = true, bool bottom = true, bool left = true) const;
  Style border_foreground(Color c) const { return with(&Style::border_fg_, std::move(c)); }
  Style border_background(Color c) const { return with(&Style::border_bg_, std::move(c)); }

  // Renders on one line: newlines removed; padding, border, margin and
  // wrapping ignored.
  Style inline_(bool v = true) const { return with(&Style::inline_mode_, v); }
  // Cells per tab (default 4); negative keeps tabs as they are.
  Style tab_width(int n) const { return with(&Style::tab_width_, n); }

  bool get_bold() const { return bold_; }
  bool get_underline() const { return underline_; }
  const Color& get_foreground() const { return fg_; }
  const Color& get_background() const { return bg_; }
  Sides get_padding() const { return padding_; }
  int get_width() const { return width_; }
  const Border& get_border() const { return border_; }

  // Cells taken left and right (or lines above and below) by padding, border
  // and margin together.
  int horizontal_frame_size() const;
  int vertical_frame_size() const;
  // Border cells alone.
  int horizontal_border_size() const;
  int vertical_border_size() const;

  // The text rendered for a profile, or for default_profile().
  std::string render(std::string_view text, const ColorProfile& profile) const;
  std::string render(std::string_view text) const { return render(text, default_profile()); }

  friend bool operator==(const Style&, const Style&) = default;

 private:
  template <class T, class V>
  Style with(T Style::*field, V&& v) const {
    Style s = *this;
    s.*field = std::forward<V>(v);
    return s;
  }
  std::string text_sgr(const ColorProfile& p) const;
  std::string apply_border(std::string_view block, const ColorProfile& p) const;

  bool bold_ = false, italic_ = false, underline_ = false, faint_ = false, reverse_ = false,
       strikethrough_ = false;
  Color fg_, bg_;
  Sides padding_, margin_;
  int width_ = 0, height_ = 0, max_width_ = 0, max_height_ = 0;
  Position align_ = kLeft, valign_ = kTop;
  Border border_;
  bool border_top_ = false, border_right_ = false, border_bottom_ = false, border_left_ = false;
  Color border_fg_, border_bg_;
  bool inline_mode_ = false;
  int tab_width_ = 4;
};

// "ESC[<params>m" text styled, then a reset; the text alone when params is
// empty. Resets inside the text are followed by the params again, so styled
// pieces nested in the text do not end the outer style.
std::string sgr_wrap(std::string_view text, std::string_view params);

}  // namespace brelvox::ui
