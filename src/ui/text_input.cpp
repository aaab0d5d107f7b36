#include "ui/text_input.h"

#include <algorithm>

#include "ui/runes.h"

namespace brelvox::ui {

std::string TextInput::value() const { return runes::encode(value_); }

void TextInput::set_value(std::string_view text) {
  value_ = runes::sanitize(text, false);
  if (char_limit > 0 && static_cast<int>(value_.size()) > char_limit) value_.resize(static_cast<std::size_t>(char_limit));
  pos_ = length();
  offset_ = 0;
  fix_offset();
}

void TextInput::set_position(int pos) {
  pos_ = std::clamp(pos, 0, length());
  fix_offset();
}

Cmd TextInput::focus() { return cursor_.focus(); }

void TextInput::blur() { cursor_.blur(); }

void TextInput::insert(std::u32string text) {
  if (char_limit > 0) {
    int room = char_limit - length();
    if (room <= 0) return;
    if (static_cast<int>(text.size()) > room) text.resize(static_cast<std::size_t>(room));
  }
  if (text.empty()) return;
  value_.insert(static_cast<std::size_t>(pos_), text);
  pos_ += static_cast<int>(text.size());
}

void TextInput::delete_range(int from, int to) {
  from = std::clamp(from, 0, length());
  to = std::clamp(to, 0, length());
  if (from >= to) return;
  value_.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  pos_ = from;
}

int TextInput::word_left() const {
  if (echo != EchoMode::Normal) return 0;
  int i = pos_;
  while (i > 0 && runes::is_space(value_[static_cast<std::size_t>(i - 1)])) --i;
  while (i > 0 && !runes::is_space(value_[static_cast<std::size_t>(i - 1)])) --i;
  return i;
}

int TextInput::word_right() const {
  if (echo != EchoMode::Normal) return length();
  int i = pos_;
  int n = length();
  while (i < n && runes::is_space(value_[static_cast<std::size_t>(i)])) ++i;
  while (i < n && !runes::is_space(value_[static_cast<std::size_t>(i)])) ++i;
  return i;
}

std::u32string TextInput::shown() const {
  switch (echo) {
    case EchoMode::Normal:
      return value_;
    case EchoMode::Password: {
      std::u32string mask = runes::decode(echo_char);
      std::u32string out;
      for (std::size_t i = 0; i < value_.size(); ++i) out += mask;
      return out;
    }
    case EchoMode::None:
      return {};
  }
  return {};
}

void TextInput::fix_offset() {
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  std::u32string s = shown();
  int n = static_cast<int>(s.size());
  int pos = std::min(pos_, n);
  auto span = [&](int from, int to) { return runes::width(std::u32string_view(s).substr(from, to - from)); };
  // The cell under the cursor: its character, or one blank at the end.
  auto cursor_cells = [&] { return pos < n ? std::max(1, runes::width(s[static_cast<std::size_t>(pos)])) : 1; };
  offset_ = std::clamp(offset_, 0, pos);
  while (offset_ < pos && span(offset_, pos) + cursor_cells() > width) ++offset_;
  // Show as much as fits when the text got shorter.
  while (offset_ > 0 && span(offset_ - 1, n) + (pos == n ? 1 : 0) <= width) --offset_;
}

Cmd TextInput::update(const Msg& msg) {
  if (msg_is<CursorBlinkMsg>(msg)) return cursor_.update(msg);
  const auto* k = msg_as<KeyMsg>(msg);
  if (!k || !focused()) return nullptr;
  std::string name = k->str();
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  int before_pos = pos_;
  std::u32string before = value_;
  if (is({"backspace", "ctrl+h"})) {
    delete_range(pos_ - 1, pos_);
  } else if (is({"delete", "ctrl+d"})) {
    delete_range(pos_, pos_ + 1);
  } else if (is({"alt+backspace", "ctrl+w"})) {
    delete_range(word_left(), pos_);
  } else if (is({"alt+delete", "alt+d"})) {
    delete_range(pos_, word_right());
  } else if (is({"ctrl+k"})) {
    delete_range(pos_, length());
  } else if (is({"ctrl+u"})) {
    delete_range(0, pos_);
  } else if (is({"left", "ctrl+b"})) {
    pos_ = std::max(0, pos_ - 1);
  } else if (is({"right", "ctrl+f"})) {
    pos_ = std::min(length(), pos_ + 1);
  } else if (is({"alt+left", "ctrl+left", "alt+b"})) {
    pos_ = word_left();
  } else if (is({"alt+right", "ctrl+right", "alt+f"})) {
    pos_ = word_right();
  } else if (is({"home", "ctrl+a"})) {
    pos_ = 0;
  } else if (is({"end", "ctrl+e"})) {
    pos_ = length();
  } else if (auto text = k->inserted_text(); !text.empty()) {
    insert(runes::sanitize(text, false));
  } else {
    return nullptr;
  }
  fix_offset();
  if (pos_ == before_pos && value_ == before) return nullptr;
  return cursor_.reset();
}

std::string TextInput::view() const {
  std::string out = prompt_style.inline_().render(prompt);
  if (value_.empty() && !placeholder.empty()) {
    std::u32string ph = runes::decode(placeholder);
    if (width > 0) {
      std::u32string cut;
      int w = 0;
      for (char32_t r : ph) {
        if (w + runes::width(r) > width) break;
        w += runes::width(r);
        cut.push_back(r);
      }
      ph = std::move(cut);
    }
    if (ph.empty()) return out;
    if (focused()) {
      out += cursor_.render(runes::encode(ph.substr(0, 1)), placeholder_style);
      if (ph.size() > 1) out += placeholder_style.inline_().render(runes::encode(ph.substr(1)));
    } else {
      out += placeholder_style.inline_().render(runes::encode(ph));
    }
    return out;
  }
  std::u32string s = shown();
  int n = static_cast<int>(s.size());
  int pos = std::min(pos_, n);
  int start = std::min(offset_, pos);
  // Characters from `start` that fit in the width.
  int end = n;
  if (width > 0) {
    int used = 0;
    end = start;
    while (end < n) {
      int w = runes::width(s[static_cast<std::size_t>(end)]);
      if (used + w > width) break;
      used += w;
      ++end;
    }
  }
  Style text = text_style.inline_();
  if (pos > start) out += text.render(runes::encode(std::u32string_view(s).substr(start, pos - start)));
  if (pos < n && pos < end) {
    out += cursor_.render(runes::encode(s.substr(static_cast<std::size_t>(pos), 1)), text_style);
    if (end > pos + 1) out += text.render(runes::encode(std::u32string_view(s).substr(pos + 1, end - pos - 1)));
  } else if (pos == n && focused()) {
    out += cursor_.render(" ", text_style);
  }
  return out;
}

}  // namespace brelvox::ui
