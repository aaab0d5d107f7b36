#pragma once
// The full-screen interface of the root command: one value that the ui
// program loop drives (init once, update for every message, view after
// every update).
//
// The interface is a parent over one sub-model per screen: sign-in, the
// activity menu, the match lobby, the match URL input and the live match
// (phases Connecting to Error, with its rejoins). Each screen owns its
// fields, its update and its view; the parent owns what they share
// (SharedState: the terminal size, the login, the match URL, the spinner
// and the help), drops the messages of runs left behind, handles the
// window size and the catalog answers once, and routes every other message
// to the screen that is shown. Screens hand over to each other through the
// parent (ScreenHost).
//
// The interface never touches the network: every effect leaves through a
// callback of its ModelConfig or a session action. Sign-in and catalog loads
// run as commands on worker threads; the session runner posts its progress
// as messages (messages.h). Copies share the callbacks, the live statistics,
// the frozen statistics and the title updater.

#include <string>
#include <string_view>

#include "tui/activity_menu.h"
#include "tui/live_match.h"
#include "tui/match_lobby.h"
#include "tui/match_url_input.h"
#include "tui/messages.h"
#include "tui/model_config.h"
#include "tui/phase.h"
#include "tui/screen_host.h"
#include "tui/sign_in_screen.h"
#include "ui/command.h"

namespace brelvox::tui {

class Model {
 public:
  // NewModel: copies the configuration, builds the screens and chooses the
  // first one.
  explicit Model(const ModelConfig& cfg);

  // The program loop's interface.
  ui::Cmd init();
  ui::Cmd update(const ui::Msg& msg);
  std::string view() const;

  // What the player chose last; the root command reads it after the loop.
  ClientActivity SelectedActivity() const { return shared_.selectedActivity; }

  // Stops the window-title updater, if one runs (the title is reset). The
  // root command calls it once the loop has ended, whatever ended it; the
  // updater's destructor does the same as a last resort.
  void Shutdown();

  // The phase shown: the selection screen's, or the live match's own.
  Phase phase() const;
  const SharedState& shared() const { return shared_; }
  const SignInScreen& signIn() const { return signIn_; }
  const ActivityMenu& activityMenu() const { return activity_; }
  const MatchLobby& lobby() const { return lobby_; }
  const MatchUrlInput& urlInput() const { return urlInput_; }
  const LiveMatch& liveMatch() const { return live_; }

 private:
  class Host;
  enum class Screen { SignIn, Activity, Lobby, UrlInput, Live };

  // Handled here whatever the screen; false when the message is the shown
  // screen's.
  bool handleShared(const ui::Msg& msg, ui::Cmd& cmd);
  ui::Cmd route(const ui::Msg& msg);
  ui::Cmd signedIn(const LoginSuccessMsg& m);

  // The hand-overs between screens (ScreenHost).
  ui::Cmd startConnection(std::string_view url, std::string_view source);
  // byPlayer: the player chose to sign out, so no match is joined again
  // after the next sign-in; else (an expired session) the match being
  // joined is kept for it.
  ui::Cmd doLogout(bool byPlayer);
  ui::Cmd expireSession();
  ui::Cmd openLobby();
  ui::Cmd openUrlInput();
  void openActivity();
  ui::Cmd leaveMatch(ScreenHost::After where);
  ui::Cmd connectionFailed(std::string_view source, const std::string& error);
  // The refusal of a match URL on another origin than the sign-in server
  // (shown where the URL came from); true when refused.
  bool refuseForeignMatch(const std::string& url, std::string_view source);

  SharedState shared_;
  LogoutCallback logoutFunc_;
  SaveMasterURLCallback saveMasterURL_;
  Screen screen_ = Screen::SignIn;
  SignInScreen signIn_;
  ActivityMenu activity_;
  MatchLobby lobby_;
  MatchUrlInput urlInput_;
  LiveMatch live_;
};

// The model for a configuration.
Model NewModel(const ModelConfig& cfg);

}  // namespace brelvox::tui
