#pragma once
// What the root command gives the interface: start-up values and the
// callbacks through which every effect of the interface leaves it. The
// interface itself never touches the network.
//
// Every callback is called on the interface's loop thread and must return at
// once; a missing (empty) callback means that step is skipped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "client/session_action.h"
#include "tui/event_stats.h"
#include "tui/messages.h"
#include "ui/command.h"

namespace brelvox::tui {

// Starts a match run on its own thread for the match URL with the signed-in
// user name as player name, after cancelling any run still going. `run` is a
// fresh non-zero generation, copied into the Run field of every message posted
// for this run (see messages.h). When the run fails one ErrorMsg is posted,
// tagged with the phase the run was in.
using StartCallback = std::function<void(const std::string& masterURL, const std::string& playerName, RunGeneration run)>;
// Cancels the current run, if any.
using DisconnectCallback = std::function<void()>;
// Hands a player action to the running session without waiting.
using SessionActionCallback = std::function<void(const client::SessionAction& action)>;
// Returns the sign-in command: on a worker thread it yields exactly one
// LoginSuccessMsg or LoginFailedMsg; before a success it has stored the
// credentials and given the token and server URL to the session runner.
using LoginCallback =
    std::function<ui::Cmd(const std::string& serverURL, const std::string& username, const std::string& password)>;
// Forgets the token and removes the stored credentials.
using LogoutCallback = std::function<void()>;
// Stores the URL as the stored login's last match URL (nothing without one).
using SaveMasterURLCallback = std::function<void(const std::string& masterURL)>;
// Returns the catalog command: it yields MatchesLoadedMsg or
// MatchesLoadFailedMsg carrying the same generation.
using LoadMatchesCallback = std::function<ui::Cmd(std::uint64_t generation)>;

// Writes text to the system clipboard (ui::write_clipboard by default).
using ClipboardCallback = std::function<Status(std::string_view text)>;
// The current time (Time::now by default); views and timers read it.
using ClockCallback = std::function<Time()>;

struct ModelConfig {
  std::string MasterURL;  // match URL from the command line: join at once when signed in
  std::string ServerURL;  // master server URL known at start: prefills sign-in
  std::string Profile;    // profile name, for the agent command of the proxy block
  StartCallback StartFunc;
  DisconnectCallback DisconnectFunc;
  SessionActionCallback SessionActionFunc;
  LoginCallback LoginFunc;
  LogoutCallback LogoutFunc;
  SaveMasterURLCallback SaveMasterURL;
  std::shared_ptr<EventStats> LiveStats;  // the runner's shared counters
  bool HasToken = false;                  // a usable stored login exists
  std::string Username;                   // user name of the stored login
  std::string LastMasterURL;              // last match URL of the stored login
  LoadMatchesCallback LoadMatchesFunc;

  // Injected for tests; empty means the real one.
  ClipboardCallback WriteClipboard;
  ClockCallback Now;
  // Where the window title goes ("/dev/tty" when empty).
  std::string TitleDevice;
};

}  // namespace brelvox::tui
