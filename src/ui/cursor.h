#pragma once
// The blinking cursor of the text widgets.
//
// Like the spinner, each cursor has an id and a tag; a blink carries both and
// only the newest chain of the focused cursor is accepted. Typing shows the
// cursor at once and restarts the chain, so the cursor stays visible while
// the user types.

#include <chrono>
#include <string>
#include <string_view>

#include "ui/command.h"
#include "ui/style.h"

namespace brelvox::ui {

struct CursorBlinkMsg {
  int id = 0;
  int tag = 0;
};

class Cursor {
 public:
  static constexpr std::chrono::milliseconds kBlinkInterval{530};

  Cursor();

  // Focus shows the cursor and starts blinking (returns the chain's first
  // blink); blur hides it.
  Cmd focus();
  void blur();
  bool focused() const { return focused_; }
  // The command that keeps the cursor blinking (the next blink of the
  // current chain).
  Cmd blink() const;
  // Called after an edit: visible at once, a fresh chain.
  Cmd reset();
  // Accepts this cursor's current blinks; anything else changes nothing.
  Cmd update(const Msg& msg);

  // The character under the cursor as drawn: reversed while the cursor shows,
  // in `text_style` otherwise.
  std::string render(std::string_view ch, const Style& text_style) const;
  bool showing() const { return focused_ && visible_; }

  Style style = Style().reverse();

 private:
  int id_;
  int tag_ = 0;
  bool focused_ = false;
  bool visible_ = true;
};

}  // namespace brelvox::ui
