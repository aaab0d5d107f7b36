#include "tui/match_lobby.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/logging.h"
#include "tui/footer.h"
#include "tui/frame.h"
#include "tui/key_map.h"
#include "tui/theme.h"

namespace brelvox::tui {

namespace {

logging::Logger log() { return logging::default_logger(); }

}  // namespace

MatchLobby::MatchLobby(LoadMatchesCallback load, bool preload) : loadMatchesFunc_(std::move(load)) {
  if (preload && loadMatchesFunc_) {
    matchLoadGeneration_ = 1;
    matchesLoading_ = true;
  }
}

ui::Cmd MatchLobby::init() const {
  if (matchesLoading_ && loadMatchesFunc_) return loadMatchesFunc_(matchLoadGeneration_);
  return nullptr;
}

ui::Cmd MatchLobby::open(const ui::Spinner& spinner) {
  if (matches_.empty() && !matchesLoading_) return beginMatchLoad(spinner);
  return matchesLoading_ ? spinner.tick() : nullptr;
}

ui::Cmd MatchLobby::beginMatchLoad(const ui::Spinner& spinner) {
  if (matchesLoading_ || !loadMatchesFunc_) return nullptr;
  ++matchLoadGeneration_;
  matchesLoading_ = true;
  matchCatalogErr_.clear();
  log().debug("loading participant match catalog", {{"generation", matchLoadGeneration_}});
  return ui::batch(loadMatchesFunc_(matchLoadGeneration_), spinner.tick());
}

ui::Cmd MatchLobby::loadAfterSignIn() {
  if (!loadMatchesFunc_) return nullptr;
  ++matchLoadGeneration_;
  matchesLoading_ = true;
  return loadMatchesFunc_(matchLoadGeneration_);
}

ui::Cmd MatchLobby::rediscover(const ui::Spinner& spinner) {
  matchCursor_ = 0;
  matchOffset_ = 0;
  if (!loadMatchesFunc_) return nullptr;
  matchesLoading_ = false;
  return beginMatchLoad(spinner);
}

void MatchLobby::forget() {
  ++matchLoadGeneration_;
  matchesLoading_ = false;
  matches_.clear();
  matchCursor_ = 0;
  matchOffset_ = 0;
  matchCatalogErr_.clear();
}

void MatchLobby::applyMatchesLoaded(const MatchesLoadedMsg& m, int height) {
  if (m.Generation != matchLoadGeneration_) {
    log().debug("ignoring stale match catalog result",
                {{"generation", m.Generation}, {"current_generation", matchLoadGeneration_}});
    return;
  }
  matchesLoading_ = false;
  matchCatalogErr_.clear();
  matches_ = m.Matches;
  if (matches_.empty()) {
    matchCursor_ = 0;
    matchOffset_ = 0;
  } else if (matchCursor_ >= static_cast<int>(matches_.size())) {
    matchCursor_ = static_cast<int>(matches_.size()) - 1;
  }
  clampMatchOffset(height);
}

bool MatchLobby::applyMatchesLoadFailed(const MatchesLoadFailedMsg& m, bool mayExpire) {
  if (m.Generation != matchLoadGeneration_) {
    log().debug("ignoring stale match catalog failure",
                {{"generation", m.Generation}, {"current_generation", matchLoadGeneration_}});
    return false;
  }
  if (m.Unauthorized && mayExpire) return true;
  matchesLoading_ = false;
  matchCatalogErr_ = m.Unauthorized ? std::string(kSessionExpired) : m.Err.text();
  log().warn("participant match catalog load failed", {{"generation", m.Generation}});
  return false;
}

int MatchLobby::matchPageSize(int height) { return std::max(height - 12, 3); }

void MatchLobby::clampMatchOffset(int height) {
  const int page = matchPageSize(height);
  if (matchCursor_ < matchOffset_) matchOffset_ = matchCursor_;
  if (matchCursor_ >= matchOffset_ + page) matchOffset_ = matchCursor_ - page + 1;
  const int max_offset = std::max(static_cast<int>(matches_.size()) - page, 0);
  if (matchOffset_ > max_offset) matchOffset_ = max_offset;
  if (matchOffset_ < 0) matchOffset_ = 0;
}

ui::Cmd MatchLobby::update(const ui::Msg& msg, ScreenHost& host) {
  SharedState& shared = host.shared();
  if (ui::msg_is<ui::SpinnerTickMsg>(msg)) return shared.spinner.update(msg);
  const auto* k = ui::msg_as<ui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const int n = static_cast<int>(matches_.size());
  const int page = matchPageSize(shared.height);
  const std::string key = k->str();
  if (key == "down" || key == "j") {
    if (matchCursor_ + 1 < n) ++matchCursor_;
  } else if (key == "up" || key == "k") {
    if (matchCursor_ > 0) --matchCursor_;
  } else if (key == "home") {
    matchCursor_ = 0;
  } else if (key == "end") {
    if (n > 0) matchCursor_ = n - 1;
  } else if (key == "pgup") {
    matchCursor_ = std::max(matchCursor_ - page, 0);
  } else if (key == "pgdown") {
    if (n > 0) matchCursor_ = std::min(matchCursor_ + page, n - 1);
  } else if (key == "r") {
    return beginMatchLoad(shared.spinner);
  } else if (key == "esc") {
    host.openActivity();
    return nullptr;
  } else if (key == "q" || key == "ctrl+c") {
    return shared.quit();
  } else if (key == "ctrl+l") {
    return host.signOut();
  } else if (key == "?") {
    shared.toggleHelp();
    return nullptr;
  } else if (key == "enter") {
    if (matchesLoading_ || matchCursor_ < 0 || matchCursor_ >= n) return nullptr;
    const AvailableMatch& row = matches_[static_cast<std::size_t>(matchCursor_)];
    log().info("participant match selected", {{"match_id", row.ID}, {"connection_mode", row.ConnectionMode}});
    return host.startConnection(row.WebSocketURL, "catalog");
  } else {
    return nullptr;
  }
  // Every movement keeps the highlighted row on the page.
  clampMatchOffset(shared.height);
  return nullptr;
}

std::vector<ui::KeyBinding> MatchLobby::shortHelp() const {
  const KeyMap& k = keys();
  return {k.Navigate, k.Confirm, k.Refresh, k.Back, k.Logout, k.Quit};
}

std::string MatchLobby::view(const SharedState& shared) const {
  std::vector<std::string> l{phase_style().render("Available Matches"), ""};
  if (matchesLoading_) {
    l.push_back(shared.spinner.view() + " Loading matches...");
  } else if (!matchCatalogErr_.empty()) {
    l.push_back(error_style().render(safeLine(matchCatalogErr_)));
    l.push_back(muted_style().render("Press r to retry or Esc to use another option."));
  } else if (!matches_.empty()) {
    const int n = static_cast<int>(matches_.size());
    const int page = matchPageSize(shared.height);
    const int first = std::clamp(matchOffset_, 0, n);
    const int end = std::min(first + page, n);
    for (int i = first; i < end; ++i) {
      const AvailableMatch& m = matches_[static_cast<std::size_t>(i)];
      const std::string capacity =
          m.MaxPlayers >= 1 ? fmt::format("{}/{}", m.PlayerCount, m.MaxPlayers) : fmt::format("{}", m.PlayerCount);
      const std::string text = fmt::format("{}  [{}, {}, {}]", safeLine(m.Name), safeLine(m.ConnectionMode),
                                           safeLine(m.Lifecycle), capacity);
      if (i == matchCursor_) {
        l.push_back(input_active_style().render("▸ " + text));
      } else {
        l.push_back("  " + value_style().render(text));
      }
    }
    if (n > page) l.push_back(muted_style().render(fmt::format("Showing {}-{} of {}", first + 1, end, n)));
  } else {
    l.push_back(muted_style().render("No matches are currently available to this player."));
    l.push_back(muted_style().render("Press r to refresh or Esc to enter a URL manually."));
  }
  l.push_back("");
  l.push_back(renderFooter(shared, shortHelp()));
  return joinLines(l);
}

}  // namespace brelvox::tui
