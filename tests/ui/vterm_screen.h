#pragma once
// A terminal emulator (libvterm) for tests: feed it what a program wrote and
// read the screen back as cells.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace brelvox::ui::testing {

struct CellInfo {
  std::string text;  // the character(s) of the cell, "" for an empty cell
  bool bold = false;
  bool underline = false;
  bool reverse = false;
  // Foreground: a palette index or an RGB value, none for the default.
  std::optional<int> fg_index;
  std::optional<std::uint32_t> fg_rgb;  // 0xRRGGBB
  std::optional<int> bg_index;
  std::optional<std::uint32_t> bg_rgb;
};

class VtermScreen {
 public:
  VtermScreen(int rows, int cols);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void feed(std::string_view bytes);
  void resize(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // The row's text with trailing blanks removed.
  std::string row(int r) const;
  // Every row, joined with "\n", trailing empty rows removed.
  std::string text() const;
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
  CellInfo cell(int r, int c) const;
  // Row and column where `s` first starts on a row, if anywhere.
  std::optional<std::pair<int, int>> find(std::string_view s) const;

  bool cursor_visible() const { return cursor_visible_; }
  bool alt_screen() const { return alt_screen_; }

 private:
  static int on_settermprop(int prop, void* val, void* user);
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int rows_;
  int cols_;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
};

}  // namespace brelvox::ui::testing
