#pragma once
// A single-line text field: prompt, text or placeholder, cursor.
//
// Settings are public fields; the text, cursor position and focus are state.
// Only a focused field takes keys. Editing keys:
//   left / ctrl+b, right / ctrl+f          one character
//   alt+left / ctrl+left / alt+b,
//   alt+right / ctrl+right / alt+f         one word
//   home / ctrl+a, end / ctrl+e            start / end
//   backspace / ctrl+h, delete / ctrl+d    delete one character
//   alt+backspace / ctrl+w, alt+delete / alt+d   delete one word
//   ctrl+k, ctrl+u                         delete to the end / to the start
// Typed characters and pastes are inserted at the cursor, with line breaks
// and tabs as blanks and control characters dropped; the character limit cuts
// what does not fit (a paste is cut, not refused).

#include <string>
#include <string_view>

#include "ui/command.h"
#include "ui/cursor.h"
#include "ui/key.h"
#include "ui/style.h"

namespace brelvox::ui {

enum class EchoMode {
  Normal,
  Password,  // every character drawn as echo_char
  None,      // nothing drawn
};

class TextInput {
 public:
  TextInput() = default;

  std::string prompt = "> ";
  Style prompt_style;
  std::string placeholder;
  Style placeholder_style = Style().foreground(Color("240"));
  Style text_style;
  // Characters at most (0: no limit).
  int char_limit = 0;
  // Cells for the text (0: as wide as the text); longer text scrolls with the
  // cursor.
  int width = 0;
  EchoMode echo = EchoMode::Normal;
  std::string echo_char = "*";

  // The text.
  std::string value() const;
  // Replaces the text (sanitised, cut to the limit); the cursor goes to the
  // end.
  void set_value(std::string_view text);
  void reset() { set_value(""); }
  int length() const { return static_cast<int>(value_.size()); }

  // Cursor position in characters.
  int position() const { return pos_; }
  void set_position(int pos);

  Cmd focus();
  void blur();
  bool focused() const { return cursor_.focused(); }
  // The cursor-blink command.
  Cmd blink() const { return cursor_.blink(); }
  Cursor& cursor() { return cursor_; }

  // Keys (when focused) and this field's cursor blinks.
  Cmd update(const Msg& msg);
  std::string view() const;

 private:
  void insert(std::u32string text);
  void delete_range(int from, int to);
  int word_left() const;
  int word_right() const;
  void fix_offset();
  std::u32string shown() const;

  std::u32string value_;
  int pos_ = 0;
  // First character drawn when the text is wider than `width`.
  int offset_ = 0;
  Cursor cursor_;
};

}  // namespace brelvox::ui
