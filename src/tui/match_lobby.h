#pragma once
// The match lobby (phase Available Matches): the catalog of matches open to
// the player, a page at a time, and the catalog loads behind it.
//
// Every load carries a generation, raised at each load start, at sign-in and
// at sign-out, so only the newest load can change the lobby; its answer is
// applied on whichever screen is shown (the parent model hands it over).

#include <cstdint>
#include <string>
#include <vector>

#include "tui/messages.h"
#include "tui/model_config.h"
#include "tui/screen_host.h"
#include "ui/command.h"
#include "ui/help.h"
#include "ui/spinner.h"

namespace brelvox::tui {

class MatchLobby {
 public:
  // preload: the catalog is wanted at once (generation 1, started by
  // init()).
  MatchLobby(LoadMatchesCallback load, bool preload);

  // The preload's command, when one is due.
  ui::Cmd init() const;
  ui::Cmd update(const ui::Msg& msg, ScreenHost& host);
  std::string view(const SharedState& shared) const;
  std::vector<ui::KeyBinding> shortHelp() const;

  // The lobby is shown: a load starts when no rows are held and none is
  // outstanding; an outstanding one gets its spinner turning.
  ui::Cmd open(const ui::Spinner& spinner);
  // A new load unless one is outstanding (or no catalog can be loaded).
  ui::Cmd beginMatchLoad(const ui::Spinner& spinner);
  // The load that follows a sign-in (no spinner: the menu shows none).
  ui::Cmd loadAfterSignIn();
  // Back from a match: the first row highlighted and a fresh load.
  ui::Cmd rediscover(const ui::Spinner& spinner);

  void applyMatchesLoaded(const MatchesLoadedMsg& m, int height);
  // True when the answer says the login has expired and mayExpire allows
  // it to end the login (the caller signs out); during a match it only
  // shows the error, so the player is not pulled out of the match.
  bool applyMatchesLoadFailed(const MatchesLoadFailedMsg& m, bool mayExpire);
  // Keeps the highlighted row on the page for a terminal `height` rows high.
  void clampMatchOffset(int height);

  // Rows, error and outstanding load forgotten (the login ended).
  void forget();
  // An error shown in place of the rows, until the next load.
  void showError(std::string text) { matchCatalogErr_ = std::move(text); }
  // The outstanding load is no longer waited for (its answer still applies).
  void stopLoading() { matchesLoading_ = false; }

  std::uint64_t matchLoadGeneration() const { return matchLoadGeneration_; }
  bool matchesLoading() const { return matchesLoading_; }
  const std::vector<AvailableMatch>& matches() const { return matches_; }
  int matchCursor() const { return matchCursor_; }
  int matchOffset() const { return matchOffset_; }
  const std::string& matchCatalogErr() const { return matchCatalogErr_; }

  // Rows on a page for a terminal `height` rows high.
  static int matchPageSize(int height);

 private:
  LoadMatchesCallback loadMatchesFunc_;
  std::uint64_t matchLoadGeneration_ = 0;
  bool matchesLoading_ = false;  // a load of the current generation is outstanding
  std::vector<AvailableMatch> matches_;
  int matchCursor_ = 0;  // highlighted row
  int matchOffset_ = 0;  // first row shown
  std::string matchCatalogErr_;
};

}  // namespace brelvox::tui
