#pragma once
// A multi-line text field. Long lines wrap softly at word boundaries (a word
// longer than the line is broken), and the view scrolls so that the cursor's
// line is always shown.
//
// Keys, when focused: the single-line field's editing keys within the current
// line, plus enter (a new line), up / ctrl+p and down / ctrl+n (one drawn line,
// keeping the column), pgup / pgdown (one view), ctrl+home and ctrl+end (start
// and end of the text). At the start or end of a line, backspace, delete, left
// and right cross to the neighbouring line. The character limit counts line
// breaks as characters.

#include <string>
#include <string_view>
#include <vector>

#include "ui/command.h"
#include "ui/cursor.h"
#include "ui/key.h"
#include "ui/style.h"

namespace brelvox::ui {

class TextArea {
 public:
  TextArea();

  std::string prompt = "┃ ";
  Style prompt_style;
  std::string placeholder;
  Style placeholder_style = Style().foreground(Color("240"));
  Style text_style;
  // Characters at most, line breaks included (0: no limit).
  int char_limit = 0;

  // Width of every drawn line, prompt included, and the number of lines drawn.
  void set_width(int w);
  void set_height(int h);
  int width() const { return width_; }
  int height() const { return height_; }

  std::string value() const;
  void set_value(std::string_view text);
  // Inserts at the cursor as if pasted.
  void insert_string(std::string_view text);
  void reset() { set_value(""); }
  // Characters, line breaks included.
  int length() const;
  int line_count() const { return static_cast<int>(lines_.size()); }
  // Cursor: line and character within it.
  int line() const { return row_; }
  int column() const { return col_; }
  // First drawn line shown (for tests of scrolling).
  int scroll_offset() const { return offset_; }

  Cmd focus();
  void blur();
  bool focused() const { return cursor_.focused(); }
  Cmd blink() const { return cursor_.blink(); }

  Cmd update(const Msg& msg);
  std::string view() const;

  // Where a line breaks when wrapped at `width` cells: [start, end) pieces
  // covering the line and one blank after it (so the cursor fits at its end).
  struct Segment {
    int start = 0;
    int end = 0;
  };
  static std::vector<Segment> wrap(std::u32string_view line, int width);

 private:
  int content_width() const;
  void insert(std::u32string text);
  void move_vertical(int lines);
  // Drawn line of the cursor, and its column in cells within that line.
  int cursor_visual_line(int* cell = nullptr) const;
  int visual_line_count() const;
  void scroll_to_cursor();

  std::vector<std::u32string> lines_;
  int row_ = 0;
  int col_ = 0;
  int offset_ = 0;
  int width_ = 40;
  int height_ = 6;
  // Column (cells) kept while moving up and down; -1 when not moving.
  int goal_cell_ = -1;
  Cursor cursor_;
};

}  // namespace brelvox::ui
