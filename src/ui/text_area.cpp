#include "ui/text_area.h"

#include <algorithm>

#include "ui/runes.h"

namespace brelvox::ui {

TextArea::TextArea() : lines_(1) {}

void TextArea::set_width(int w) {
  width_ = std::max(1, w);
  scroll_to_cursor();
}

void TextArea::set_height(int h) {
  height_ = std::max(1, h);
  scroll_to_cursor();
}

int TextArea::content_width() const { return std::max(1, width_ - runes::width(runes::decode(prompt))); }

std::string TextArea::value() const {
  std::u32string all;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) all.push_back(U'\n');
    all += lines_[i];
  }
  return runes::encode(all);
}

int TextArea::length() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::set_value(std::string_view text) {
  lines_.assign(1, {});
  row_ = col_ = offset_ = 0;
  goal_cell_ = -1;
  insert(runes::sanitize(text, true));
  scroll_to_cursor();
}

void TextArea::insert_string(std::string_view text) {
  insert(runes::sanitize(text, true));
  scroll_to_cursor();
}

void TextArea::insert(std::u32string text) {
  if (char_limit > 0) {
    int room = char_limit - length();
    if (room <= 0) return;
    if (static_cast<int>(text.size()) > room) text.resize(static_cast<std::size_t>(room));
  }
  for (char32_t r : text) {
    auto& line = lines_[static_cast<std::size_t>(row_)];
    if (r == U'\n') {
      std::u32string tail = line.substr(static_cast<std::size_t>(col_));
      line.erase(static_cast<std::size_t>(col_));
      lines_.insert(lines_.begin() + row_ + 1, std::move(tail));
      ++row_;
      col_ = 0;
    } else {
      line.insert(line.begin() + col_, r);
      ++col_;
    }
  }
}

std::vector<TextArea::Segment> TextArea::wrap(std::u32string_view line, int width) {
  width = std::max(1, width);
  std::vector<Segment> out;
  int n = static_cast<int>(line.size());
  // The blank after the line, where the cursor sits at its end.
  auto at = [&](int i) { return i < n ? line[static_cast<std::size_t>(i)] : U' '; };
  auto cells = [&](int i) { return i < n ? runes::width(at(i)) : 1; };
  int start = 0;
  int used = 0;
  int last_space = -1;  // the last blank of the current piece
  for (int i = 0; i <= n; ++i) {
    int w = cells(i);
    if (i == n && used + w > width && i > start) {
      // A full last line keeps its words; the cursor gets a line of its own.
      out.push_back({start, n});
      start = n;
      used = 0;
    }
    while (used + w > width && i > start) {
      // Break after the last blank when the piece has one, else before i.
      int end = last_space >= start ? last_space + 1 : i;
      out.push_back({start, end});
      start = end;
      last_space = -1;
      used = 0;
      for (int j = start; j < i; ++j) used += cells(j);
    }
    used += w;
    if (i < n && runes::is_space(at(i))) last_space = i;
  }
  out.push_back({start, n + 1});
  return out;
}

int TextArea::visual_line_count() const {
  int total = 0;
  for (const auto& l : lines_) total += static_cast<int>(wrap(l, content_width()).size());
  return total;
}

int TextArea::cursor_visual_line(int* cell) const {
  int v = 0;
  for (int r = 0; r < row_; ++r) v += static_cast<int>(wrap(lines_[static_cast<std::size_t>(r)], content_width()).size());
  const auto& line = lines_[static_cast<std::size_t>(row_)];
  auto segs = wrap(line, content_width());
  for (std::size_t s = 0; s < segs.size(); ++s) {
    if (col_ < segs[s].end || s + 1 == segs.size()) {
      if (cell) *cell = runes::width(std::u32string_view(line).substr(segs[s].start, col_ - segs[s].start));
      return v + static_cast<int>(s);
    }
  }
  return v;
}

void TextArea::scroll_to_cursor() {
  int v = cursor_visual_line();
  if (v < offset_) offset_ = v;
  if (v >= offset_ + height_) offset_ = v - height_ + 1;
  int max_offset = std::max(0, visual_line_count() - height_);
  offset_ = std::clamp(offset_, 0, max_offset);
  if (v < offset_) offset_ = v;
}

void TextArea::move_vertical(int lines) {
  int cell = 0;
  cursor_visual_line(&cell);
  if (goal_cell_ < 0) goal_cell_ = cell;
  for (int step = 0; step < std::abs(lines); ++step) {
    const auto& line = lines_[static_cast<std::size_t>(row_)];
    auto segs = wrap(line, content_width());
    std::size_t s = 0;
    while (s + 1 < segs.size() && col_ >= segs[s].end) ++s;
    int target_row = row_;
    std::size_t target_seg;
    if (lines < 0) {
      if (s > 0) {
        target_seg = s - 1;
      } else if (row_ > 0) {
        target_row = row_ - 1;
        target_seg = wrap(lines_[static_cast<std::size_t>(target_row)], content_width()).size() - 1;
      } else {
        col_ = 0;
        break;
      }
    } else {
      if (s + 1 < segs.size()) {
        target_seg = s + 1;
      } else if (row_ + 1 < line_count()) {
        target_row = row_ + 1;
        target_seg = 0;
      } else {
        col_ = static_cast<int>(line.size());
        break;
      }
    }
    const auto& tline = lines_[static_cast<std::size_t>(target_row)];
    auto tsegs = wrap(tline, content_width());
    const auto& seg = tsegs[target_seg];
    bool last = target_seg + 1 == tsegs.size();
    int limit = last ? static_cast<int>(tline.size()) : seg.end - 1;
    int c = seg.start;
    int used = 0;
    while (c < limit) {
      int w = runes::width(tline[static_cast<std::size_t>(c)]);
      if (used + w > goal_cell_) break;
      used += w;
      ++c;
    }
    row_ = target_row;
    col_ = std::max(seg.start, c);
  }
}

Cmd TextArea::focus() { return cursor_.focus(); }

void TextArea::blur() { cursor_.blur(); }

Cmd TextArea::update(const Msg& msg) {
  if (msg_is<CursorBlinkMsg>(msg)) return cursor_.update(msg);
  const auto* k = msg_as<KeyMsg>(msg);
  if (!k || !focused()) return nullptr;
  std::string name = k->str();
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto& line = lines_[static_cast<std::size_t>(row_)];
  int len = static_cast<int>(line.size());
  auto word_left = [&] {
    int i = col_;
    while (i > 0 && runes::is_space(line[static_cast<std::size_t>(i - 1)])) --i;
    while (i > 0 && !runes::is_space(line[static_cast<std::size_t>(i - 1)])) --i;
    return i;
  };
  auto word_right = [&] {
    int i = col_;
    while (i < len && runes::is_space(line[static_cast<std::size_t>(i)])) ++i;
    while (i < len && !runes::is_space(line[static_cast<std::size_t>(i)])) ++i;
    return i;
  };
  auto join_next = [&] {
    if (row_ + 1 >= line_count()) return;
    line += lines_[static_cast<std::size_t>(row_ + 1)];
    lines_.erase(lines_.begin() + row_ + 1);
  };
  auto join_previous = [&] {
    if (row_ == 0) return;
    auto& prev = lines_[static_cast<std::size_t>(row_ - 1)];
    col_ = static_cast<int>(prev.size());
    prev += line;
    lines_.erase(lines_.begin() + row_);
    --row_;
  };
  bool vertical = false;
  auto before_lines = lines_;
  int before_row = row_, before_col = col_;
  if (is({"enter", "ctrl+j"})) {
    insert(U"\n");
  } else if (is({"backspace", "ctrl+h"})) {
    if (col_ > 0) {
      line.erase(static_cast<std::size_t>(col_ - 1), 1);
      --col_;
    } else {
      join_previous();
    }
  } else if (is({"delete", "ctrl+d"})) {
    if (col_ < len) {
      line.erase(static_cast<std::size_t>(col_), 1);
    } else {
      join_next();
    }
  } else if (is({"alt+backspace", "ctrl+w"})) {
    if (col_ == 0) {
      join_previous();
    } else {
      int from = word_left();
      line.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(col_ - from));
      col_ = from;
    }
  } else if (is({"alt+delete", "alt+d"})) {
    if (col_ == len) {
      join_next();
    } else {
      line.erase(static_cast<std::size_t>(col_), static_cast<std::size_t>(word_right() - col_));
    }
  } else if (is({"ctrl+k"})) {
    if (col_ == len) {
      join_next();
    } else {
      line.erase(static_cast<std::size_t>(col_));
    }
  } else if (is({"ctrl+u"})) {
    line.erase(0, static_cast<std::size_t>(col_));
    col_ = 0;
  } else if (is({"left", "ctrl+b"})) {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[static_cast<std::size_t>(row_)].size());
    }
  } else if (is({"right", "ctrl+f"})) {
    if (col_ < len) {
      ++col_;
    } else if (row_ + 1 < line_count()) {
      ++row_;
      col_ = 0;
    }
  } else if (is({"alt+left", "ctrl+left", "alt+b"})) {
    col_ = word_left();
  } else if (is({"alt+right", "ctrl+right", "alt+f"})) {
    col_ = word_right();
  } else if (is({"home", "ctrl+a"})) {
    col_ = 0;
  } else if (is({"end", "ctrl+e"})) {
    col_ = len;
  } else if (is({"ctrl+home", "alt+<"})) {
    row_ = col_ = 0;
  } else if (is({"ctrl+end", "alt+>"})) {
    row_ = line_count() - 1;
    col_ = static_cast<int>(lines_.back().size());
  } else if (is({"up", "ctrl+p"})) {
    move_vertical(-1);
    vertical = true;
  } else if (is({"down", "ctrl+n"})) {
    move_vertical(1);
    vertical = true;
  } else if (is({"pgup"})) {
    move_vertical(-height_);
    vertical = true;
  } else if (is({"pgdown"})) {
    move_vertical(height_);
    vertical = true;
  } else if (auto text = k->inserted_text(); !text.empty()) {
    insert(runes::sanitize(text, true));
  } else {
    return nullptr;
  }
  if (!vertical) goal_cell_ = -1;
  scroll_to_cursor();
  if (row_ == before_row && col_ == before_col && lines_ == before_lines) return nullptr;
  return cursor_.reset();
}

std::string TextArea::view() const {
  std::string prompt_text = prompt_style.inline_().render(prompt);
  Style text = text_style.inline_();
  int cw = content_width();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(height_));
  if (length() == 0 && !placeholder.empty()) {
    std::u32string ph = runes::decode(placeholder);
    std::u32string cut;
    int w = 0;
    for (char32_t r : ph) {
      if (r == U'\n' || w + runes::width(r) > cw) break;
      w += runes::width(r);
      cut.push_back(r);
    }
    std::string first = prompt_text;
    if (!cut.empty()) {
      if (focused()) {
        first += cursor_.render(runes::encode(cut.substr(0, 1)), placeholder_style);
        if (cut.size() > 1) first += placeholder_style.inline_().render(runes::encode(cut.substr(1)));
      } else {
        first += placeholder_style.inline_().render(runes::encode(cut));
      }
    }
    out.push_back(std::move(first));
  } else {
    int v = 0;
    for (int r = 0; r < line_count() && v < offset_ + height_; ++r) {
      const auto& line = lines_[static_cast<std::size_t>(r)];
      int n = static_cast<int>(line.size());
      auto segs = wrap(line, cw);
      for (std::size_t s = 0; s < segs.size(); ++s, ++v) {
        if (v < offset_ || v >= offset_ + height_) continue;
        int start = segs[s].start;
        int end = std::min(segs[s].end, n);
        bool here = r == row_ && (col_ < segs[s].end || s + 1 == segs.size()) && col_ >= start;
        std::string l = prompt_text;
        if (!here) {
          if (end > start) l += text.render(runes::encode(std::u32string_view(line).substr(start, end - start)));
        } else {
          if (col_ > start) l += text.render(runes::encode(std::u32string_view(line).substr(start, col_ - start)));
          if (col_ < end) {
            l += cursor_.render(runes::encode(line.substr(static_cast<std::size_t>(col_), 1)), text_style);
            if (end > col_ + 1) l += text.render(runes::encode(std::u32string_view(line).substr(col_ + 1, end - col_ - 1)));
          } else if (focused()) {
            l += cursor_.render(" ", text_style);
          }
        }
        out.push_back(std::move(l));
      }
    }
  }
  while (static_cast<int>(out.size()) < height_) out.push_back(prompt_text);
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

}  // namespace brelvox::ui
