#pragma once
// The activity menu (phase Activity): join a match from the lobby, type a
// match URL, reconnect to the last match (while one is known), or open a
// Challenge, which ends the interface for the root command's hand-off.

#include <string>
#include <vector>

#include "tui/screen_host.h"
#include "ui/command.h"
#include "ui/help.h"

namespace brelvox::tui {

// An entry of the activity menu.
using activityOption = std::string;

class ActivityMenu {
 public:
  ui::Cmd update(const ui::Msg& msg, ScreenHost& host);
  std::string view(const SharedState& shared) const;
  std::vector<ui::KeyBinding> shortHelp() const;

  // "join", "manual", "reconnect" while a last match URL is known,
  // "challenge".
  static std::vector<activityOption> activityOptions(const SharedState& shared);

  // The first entry highlighted.
  void reset() { activityCursor_ = 0; }
  int activityCursor() const { return activityCursor_; }

 private:
  int activityCursor_ = 0;
};

}  // namespace brelvox::tui
