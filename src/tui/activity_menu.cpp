#include "tui/activity_menu.h"

#include <algorithm>

#include "logging/logging.h"
#include "tui/footer.h"
#include "tui/frame.h"
#include "tui/key_map.h"
#include "tui/theme.h"

namespace brelvox::tui {

std::vector<activityOption> ActivityMenu::activityOptions(const SharedState& shared) {
  std::vector<activityOption> opts{"join", "manual"};
  if (!shared.lastMasterURL.empty()) opts.emplace_back("reconnect");
  opts.emplace_back("challenge");
  return opts;
}

ui::Cmd ActivityMenu::update(const ui::Msg& msg, ScreenHost& host) {
  const auto* k = ui::msg_as<ui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  SharedState& shared = host.shared();
  const auto opts = activityOptions(shared);
  const int last = static_cast<int>(opts.size()) - 1;
  const std::string key = k->str();
  if (key == "down" || key == "j") {
    activityCursor_ = std::min(activityCursor_ + 1, last);
  } else if (key == "up" || key == "k") {
    activityCursor_ = std::max(activityCursor_ - 1, 0);
  } else if (key == "q" || key == "ctrl+c") {
    return shared.quit();
  } else if (key == "ctrl+l") {
    return host.signOut();
  } else if (key == "?") {
    shared.toggleHelp();
  } else if (key == "enter") {
    activityCursor_ = std::clamp(activityCursor_, 0, last);
    const std::string& opt = opts[static_cast<std::size_t>(activityCursor_)];
    if (opt == "join") {
      shared.selectedActivity = std::string(ActivityMatch);
      return host.openLobby();
    }
    if (opt == "manual") {
      shared.selectedActivity = std::string(ActivityMatch);
      return host.openUrlInput();
    }
    if (opt == "reconnect") {
      shared.selectedActivity = std::string(ActivityMatch);
      return host.startConnection(shared.lastMasterURL, "reconnect");
    }
    shared.selectedActivity = std::string(ActivityChallenge);
    logging::default_logger().info("client activity selected", {{"activity", shared.selectedActivity}});
    return shared.quit();
  }
  return nullptr;
}

std::vector<ui::KeyBinding> ActivityMenu::shortHelp() const {
  const KeyMap& k = keys();
  return {k.Navigate, k.Confirm, k.Logout, k.Quit};
}

std::string ActivityMenu::view(const SharedState& shared) const {
  std::vector<std::string> l;
  if (!shared.loggedInUser.empty()) {
    l.push_back(renderLoggedIn(shared.loggedInUser));
    l.push_back("");
  }
  l.push_back(phase_style().render("What would you like to do?"));
  l.push_back("");
  struct Entry {
    std::string_view title, desc;
  };
  std::vector<Entry> entries{{"Join available match", "Choose a match currently available to you"},
                             {"Enter match URL manually", "Join a direct-link or private lobby"}};
  if (!shared.lastMasterURL.empty()) entries.push_back({"Reconnect to last match", "Use your saved match URL"});
  entries.push_back({"Open Challenge", "Pull an active Challenge and choose how to work"});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (static_cast<int>(i) == activityCursor_) {
      l.push_back(input_active_style().render("▸ " + std::string(entries[i].title)));
    } else {
      l.push_back("  " + value_style().render(entries[i].title));
    }
    l.push_back("  " + muted_style().render(entries[i].desc));
  }
  l.push_back("");
  l.push_back(renderFooter(shared, shortHelp()));
  return joinLines(l);
}

}  // namespace brelvox::tui
