#include "tui/match_url_input.h"

#include "base/text.h"
#include "logging/logging.h"
#include "tui/footer.h"
#include "tui/frame.h"
#include "tui/key_map.h"
#include "tui/theme.h"
#include "ui/layout.h"

namespace brelvox::tui {

MatchUrlInput::MatchUrlInput() : urlInput_(new_url_input()) {}

ui::Cmd MatchUrlInput::update(const ui::Msg& msg, ScreenHost& host) {
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) {
    const std::string key = k->str();
    if (key == "enter") {
      const std::string url(trim_space(urlInput_.value()));
      if (url.empty()) return nullptr;
      urlInput_.set_value(url);
      return host.startConnection(url, "manual");
    }
    if (key == "esc") {
      SharedState& shared = host.shared();
      logging::default_logger().info("returning to client activity selection", {{"activity", shared.selectedActivity}});
      host.openActivity();
      shared.selectedActivity.clear();
      inputErr_.clear();
      urlInput_.blur();
      return nullptr;
    }
    if (key == "ctrl+u") {
      urlInput_.reset();
      return nullptr;
    }
    if (key == "ctrl+c") return host.shared().quit();
    if (key == "ctrl+l") return host.signOut();
  }
  return urlInput_.update(msg);
}

std::vector<ui::KeyBinding> MatchUrlInput::shortHelp() const {
  const KeyMap& k = keys();
  return {k.Confirm, k.Clear, k.Back, k.Logout, k.Quit};
}

std::string MatchUrlInput::view(const SharedState& shared) const {
  std::vector<std::string> l;
  if (!shared.loggedInUser.empty()) {
    l.push_back(renderLoggedIn(shared.loggedInUser));
    l.push_back("");
  }
  if (!inputErr_.empty()) {
    // An error names both origins and the cause: wrapped, it is read whole.
    l.push_back(error_style().render(ui::wrap(safeLine(inputErr_), shared.width)));
    l.push_back("");
  }
  l.push_back(input_label_style().render("Match URL"));
  l.push_back(urlInput_.view());
  l.push_back("");
  l.push_back(renderFooter(shared, shortHelp()));
  return joinLines(l);
}

}  // namespace brelvox::tui
