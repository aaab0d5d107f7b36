#pragma once
// Key bindings and their help: a short one-line form and a full form in
// columns.
//
// Short form: each enabled binding as its help key, a blank and its
// description, separated by the short separator. When the width is known
// (> 0) and the next item would make the line wider, a blank and the ellipsis
// are appended instead, provided they fit, and the rest is left out; when not
// even they fit, the rest is left out without them, so the line never exceeds
// the width.
// Full form: one column per group, the group's help keys one under another,
// a blank, the descriptions one under another; columns separated by the full
// separator and aligned at the top; the same width rule per column.

#include <string>
#include <vector>

#include "ui/key.h"
#include "ui/style.h"

namespace brelvox::ui {

struct KeyBinding {
  std::vector<std::string> keys;  // text forms of the keys ("q", "ctrl+c")
  std::string help_key;
  std::string help_desc;
  bool enabled = true;

  bool matches(const KeyMsg& k) const;
};

class Help {
 public:
  Help();

  // Cells available (0: unknown, no limit).
  int width = 0;
  std::string short_separator = " • ";
  std::string full_separator = "    ";
  std::string ellipsis = "…";

  Style short_key_style;
  Style short_desc_style;
  Style short_separator_style;
  Style full_key_style;
  Style full_desc_style;
  Style full_separator_style;
  Style ellipsis_style;

  std::string short_view(const std::vector<KeyBinding>& bindings) const;
  std::string full_view(const std::vector<std::vector<KeyBinding>>& groups) const;

 private:
  // The tail to append when an item of `item_width` does not fit after
  // `total` cells, and whether the item is left out.
  bool fits(int total, int item_width, std::string& tail) const;
};

}  // namespace brelvox::ui
