#include "ui/vterm_screen.h"

#include <vterm.h>

#include <vector>

namespace brelvox::ui::testing {

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

VTermScreenCallbacks g_callbacks{};
// What libvterm stores in the cell under the right half of a wide character.
constexpr std::uint32_t kWideTail = 0xFFFFFFFF;

}  // namespace

int VtermScreen::on_settermprop(int prop, void* val, void* user) {
  auto* self = static_cast<VtermScreen*>(user);
  auto* v = static_cast<VTermValue*>(val);
  if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = v->boolean != 0;
  if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen_ = v->boolean != 0;
  return 1;
}

VtermScreen::VtermScreen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  g_callbacks.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
    return on_settermprop(static_cast<int>(prop), val, user);
  };
  vterm_screen_set_callbacks(screen_, &g_callbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

VtermScreen::~VtermScreen() { vterm_free(vt_); }

void VtermScreen::feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void VtermScreen::resize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
}

CellInfo VtermScreen::cell(int r, int c) const {
  CellInfo info;
  VTermScreenCell cell{};
  if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell)) return info;
  if (cell.chars[0] == kWideTail) return info;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(info.text, cell.chars[i]);
  info.bold = cell.attrs.bold;
  info.underline = cell.attrs.underline != 0;
  info.reverse = cell.attrs.reverse;
  auto color = [](const VTermColor& col, bool fg, std::optional<int>& idx, std::optional<std::uint32_t>& rgb) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&col) : VTERM_COLOR_IS_DEFAULT_BG(&col)) return;
    if (VTERM_COLOR_IS_INDEXED(&col)) {
      idx = col.indexed.idx;
    } else if (VTERM_COLOR_IS_RGB(&col)) {
      rgb = (std::uint32_t(col.rgb.red) << 16) | (std::uint32_t(col.rgb.green) << 8) | col.rgb.blue;
    }
  };
  color(cell.fg, true, info.fg_index, info.fg_rgb);
  color(cell.bg, false, info.bg_index, info.bg_rgb);
  return info;
}

std::string VtermScreen::row(int r) const {
  std::string out;
  for (int c = 0; c < cols_; ++c) {
    VTermScreenCell cell{};
    if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell)) break;
    // The right half of a wide character has no characters of its own.
    if (cell.chars[0] == kWideTail) continue;
    if (cell.chars[0] == 0) {
      out += ' ';
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(out, cell.chars[i]);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string VtermScreen::text() const {
  std::vector<std::string> rows;
  for (int r = 0; r < rows_; ++r) rows.push_back(row(r));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    out += rows[i];
  }
  return out;
}

std::optional<std::pair<int, int>> VtermScreen::find(std::string_view s) const {
  for (int r = 0; r < rows_; ++r) {
    // Walk cells so the column counts cells, not bytes.
    for (int c = 0; c < cols_; ++c) {
      std::string rest;
      for (int k = c; k < cols_ && rest.size() < s.size(); ++k) rest += cell(r, k).text.empty() ? " " : cell(r, k).text;
      if (rest.starts_with(s)) return std::make_pair(r, c);
    }
  }
  return std::nullopt;
}

}  // namespace brelvox::ui::testing
