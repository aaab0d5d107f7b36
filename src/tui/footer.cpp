#include "tui/footer.h"

#include <optional>

#include "tui/key_map.h"
#include "ui/layout.h"

namespace brelvox::tui {

std::string renderFooter(const SharedState& shared, const std::vector<ui::KeyBinding>& bindings) {
  const ui::Help& help = shared.help;
  if (shared.showFullHelp) return help.full_view({bindings, {keys().Help}});
  if (help.width <= 0) return help.short_view(bindings);
  ui::Help natural = help;
  natural.width = 0;
  auto fits = [&](const std::vector<ui::KeyBinding>& list) {
    return ui::width(natural.short_view(list)) <= help.width;
  };
  if (fits(bindings)) return help.short_view(bindings);
  const KeyMap& k = keys();
  auto same = [](const ui::KeyBinding& x, const ui::KeyBinding& y) { return x.help_key == y.help_key; };
  std::vector<ui::KeyBinding> kept;
  std::optional<ui::KeyBinding> quit;
  for (const auto& x : bindings) {
    if (same(x, k.Quit)) {
      quit = x;
    } else if (!same(x, k.ReportStop) && !same(x, k.ReportResume) && !same(x, k.ReportContinue)) {
      kept.push_back(x);
    }
  }
  auto with_tail = [&] {
    std::vector<ui::KeyBinding> l = kept;
    if (quit) l.push_back(*quit);
    ui::KeyBinding more = k.Help;
    more.help_desc = "more";
    l.push_back(more);
    return l;
  };
  while (!kept.empty() && !fits(with_tail())) kept.pop_back();
  return help.short_view(with_tail());
}

}  // namespace brelvox::tui
