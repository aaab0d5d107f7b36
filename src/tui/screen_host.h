#pragma once
// What the screens of the interface share, and what a screen may ask of the
// interface around it. The parent model (model.h) owns both: it keeps the
// shared state, routes every message to the screen that is shown, and
// carries out a screen's hand-over to another screen.

#include <string>
#include <string_view>

#include "ui/command.h"
#include "ui/help.h"
#include "ui/spinner.h"

namespace brelvox::tui {

// What the player chose in the activity menu: "match", "challenge", or empty.
using ClientActivity = std::string;
inline constexpr std::string_view ActivityMatch = "match";
inline constexpr std::string_view ActivityChallenge = "challenge";

inline constexpr std::string_view kSessionExpired = "Session expired — please log in again";

// State that more than one screen reads or changes.
struct SharedState {
  // The terminal, as the last window-size message gave it (0 until known).
  int width = 0;
  int height = 0;
  ui::Help help;
  bool showFullHelp = false;
  // One busy indicator: sign-in, catalog loads, connecting and collecting.
  ui::Spinner spinner;

  // The login.
  std::string loggedInUser;
  std::string serverURL;
  std::string lastMasterURL;  // offered by the activity menu's "reconnect"

  // URL of the current or last match connection.
  std::string masterURL;
  ClientActivity selectedActivity;
  bool quitting = false;

  void toggleHelp();
  // Marks the interface as ending and returns the framework's quit command.
  ui::Cmd quit();
};

// Where the screens hand over to each other. Every call runs on the loop
// thread inside the current update, and the calling screen returns the
// command it gets.
class ScreenHost {
 public:
  virtual SharedState& shared() = 0;

  // A match chosen in the lobby ("catalog"), typed ("manual") or the last
  // one again ("reconnect"): refused when it is on another origin than the
  // sign-in server, else the run starts.
  virtual ui::Cmd startConnection(std::string_view url, std::string_view source) = 0;
  // The player signs out: no match is joined again after the next sign-in.
  virtual ui::Cmd signOut() = 0;
  // The server no longer takes the login: back to sign-in with
  // kSessionExpired, keeping the match being joined for after the sign-in.
  virtual ui::Cmd expireSession() = 0;

  virtual ui::Cmd openLobby() = 0;
  virtual ui::Cmd openUrlInput() = 0;
  // The activity menu with its first entry highlighted.
  virtual void openActivity() = 0;

  // Where the player goes after leaving a match.
  enum class After { Lobby, Activity, UrlInput };
  virtual ui::Cmd leaveMatch(After where) = 0;
  // A connection that could not be made: back to where the match was
  // chosen (the lobby for "catalog", else the URL input) with the error.
  virtual ui::Cmd connectionFailed(std::string_view source, const std::string& error) = 0;

 protected:
  ~ScreenHost() = default;
};

}  // namespace brelvox::tui
