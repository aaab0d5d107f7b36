#include "ui/help.h"

#include <algorithm>

#include "ui/layout.h"

namespace brelvox::ui {

bool KeyBinding::matches(const KeyMsg& k) const {
  if (!enabled) return false;
  auto name = k.str();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

Help::Help() {
  // Quiet greys that read on dark and light backgrounds alike.
  Style key = Style().foreground(Color::adaptive("#909090", "#626262"));
  Style desc = Style().foreground(Color::adaptive("#B2B2B2", "#4A4A4A"));
  Style sep = Style().foreground(Color::adaptive("#DDDADA", "#3C3C3C"));
  short_key_style = full_key_style = key;
  short_desc_style = full_desc_style = desc;
  short_separator_style = full_separator_style = sep;
  ellipsis_style = sep;
}

bool Help::fits(int total, int item_width, std::string& tail) const {
  tail.clear();
  if (width <= 0 || total + item_width <= width) return true;
  std::string t = " " + ellipsis_style.inline_().render(ellipsis);
  if (total + ui::width(t) <= width) tail = std::move(t);
  return false;
}

std::string Help::short_view(const std::vector<KeyBinding>& bindings) const {
  std::string out;
  int total = 0;
  std::string sep = short_separator_style.inline_().render(short_separator);
  for (const auto& b : bindings) {
    if (!b.enabled) continue;
    std::string item = (total > 0 ? sep : std::string()) + short_key_style.inline_().render(b.help_key) + " " +
                       short_desc_style.inline_().render(b.help_desc);
    int w = ui::width(item);
    std::string tail;
    if (!fits(total, w, tail)) {
      out += tail;
      break;
    }
    total += w;
    out += item;
  }
  return out;
}

std::string Help::full_view(const std::vector<std::vector<KeyBinding>>& groups) const {
  std::vector<std::string> columns;
  int total = 0;
  std::string sep = full_separator_style.inline_().render(full_separator);
  for (const auto& group : groups) {
    std::string keys, descs;
    bool any = false;
    for (const auto& b : group) {
      if (!b.enabled) continue;
      if (any) {
        keys += '\n';
        descs += '\n';
      }
      keys += b.help_key;
      descs += b.help_desc;
      any = true;
    }
    if (!any) continue;
    std::vector<std::string> parts;
    if (total > 0) parts.push_back(sep);
    parts.push_back(full_key_style.render(keys));
    parts.push_back(" ");
    parts.push_back(full_desc_style.render(descs));
    std::string col = join_horizontal(kTop, parts);
    int w = ui::width(col);
    std::string tail;
    if (!fits(total, w, tail)) {
      if (!tail.empty()) columns.push_back(tail);
      break;
    }
    total += w;
    columns.push_back(std::move(col));
  }
  return join_horizontal(kTop, columns);
}

}  // namespace brelvox::ui
