#include "ui/cursor.h"

#include <atomic>

namespace brelvox::ui {

namespace {
std::atomic<int> g_next_cursor_id{1};
}

Cursor::Cursor() : id_(g_next_cursor_id.fetch_add(1)) {}

Cmd Cursor::focus() {
  focused_ = true;
  return reset();
}

void Cursor::blur() {
  focused_ = false;
  visible_ = true;
  ++tag_;  // ends the running chain
}

Cmd Cursor::blink() const {
  if (!focused_) return nullptr;
  return ui::tick(kBlinkInterval, [id = id_, tag = tag_](TimePoint) -> Msg { return CursorBlinkMsg{id, tag}; });
}

Cmd Cursor::reset() {
  visible_ = true;
  ++tag_;
  return blink();
}

Cmd Cursor::update(const Msg& msg) {
  const auto* b = msg_as<CursorBlinkMsg>(msg);
  if (!b || b->id != id_ || b->tag != tag_ || !focused_) return nullptr;
  visible_ = !visible_;
  ++tag_;
  return blink();
}

std::string Cursor::render(std::string_view ch, const Style& text_style) const {
  if (showing()) return style.inline_().render(ch);
  return text_style.inline_().render(ch);
}

}  // namespace brelvox::ui
