#pragma once
// The key bindings whose help texts make up the footer of every screen. The
// update code matches key names itself; these serve the help only.

#include "ui/help.h"

namespace brelvox::tui {

struct KeyMap {
  ui::KeyBinding Quit, Back, Confirm, Submit, FinishWave, NewMatch, Rejoin, Logout, Clear, ToggleEnv, CopyEnv, Help,
      Navigate, Refresh, ReportStop, ReportResume, ReportContinue;
};

// The one key map, built on first use.
const KeyMap& keys();

}  // namespace brelvox::tui
