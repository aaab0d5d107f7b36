#include "tui/screen_host.h"

#include "logging/logging.h"

namespace brelvox::tui {

// The menus have no text field, so "?" is free there to show the full help,
// as it is in the live phases.
void SharedState::toggleHelp() {
  showFullHelp = !showFullHelp;
  logging::default_logger().debug("help toggled", {{"showFull", showFullHelp}});
}

ui::Cmd SharedState::quit() {
  quitting = true;
  return ui::quit();
}

}  // namespace brelvox::tui
