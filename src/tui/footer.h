#pragma once
// The help footer every screen ends with.

#include <string>
#include <vector>

#include "tui/screen_host.h"
#include "ui/help.h"

namespace brelvox::tui {

// The full help (the bindings, then "?" beside them) when the player asked
// for it, else the short help on one line at the help width. When the line
// is too narrow for every binding, the way out and "?" for the rest stay:
// the report keys go first, then the others from the end.
std::string renderFooter(const SharedState& shared, const std::vector<ui::KeyBinding>& bindings);

}  // namespace brelvox::tui
