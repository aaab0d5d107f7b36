#pragma once
// Messages posted into the interface's event loop: results of the sign-in and
// catalog commands, and the progress of a match run as the run's adapter
// (run_progress.h) posts it (through ui::Sender::send, which waits until the
// loop has taken the message or the interface has ended).
//
// Run generations: every call of StartFunc carries a fresh, non-zero run
// generation, and the run's adapter copies it into the `Run` field of every
// message it posts for that run. The interface ignores a message whose Run is neither
// 0 nor the generation of its current run, so a cancelled or superseded run
// can never move the screens. Run 0 means "untagged" and is always taken.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tui/phase.h"

namespace brelvox::tui {

using RunGeneration = std::uint64_t;

// One row of the match lobby.
struct AvailableMatch {
  std::string ID{};
  std::string Name{};
  std::string WebSocketURL{};  // built from the server URL and the match id
  std::string ConnectionMode{};
  std::string Lifecycle{};
  std::int64_t PlayerCount = 0;
  std::int64_t MaxPlayers = 0;
  bool Private = false;
  std::string MatchMode{};
};

// --- Sign-in command -------------------------------------------------------

struct LoginSuccessMsg {
  std::string Username{};
  // The stored last match URL when the same user signs in again, else empty.
  std::string LastMasterURL{};
  std::string ServerURL{};
};

struct LoginFailedMsg {
  Error Err{"login failed"};
};

// --- Catalog command -------------------------------------------------------

struct MatchesLoadedMsg {
  std::uint64_t Generation = 0;
  std::vector<AvailableMatch> Matches{};  // catalog order
};

struct MatchesLoadFailedMsg {
  std::uint64_t Generation = 0;
  Error Err{"match catalog failed"};
  bool Unauthorized = false;  // the catalog answered HTTP 401
};

// --- Session runner --------------------------------------------------------

// Connection up, client hello and "connected" status sent.
struct ConnectedMsg {
  std::string MasterURL{};
  RunGeneration Run = 0;
};

struct WaveStatusMsg {
  std::int64_t Current = 0;
  std::int64_t Total = 0;
  std::string Status{};
  std::string Title{};
  std::string TaskPath{};
  std::string NextAt{};  // RFC 3339 text or empty
  RunGeneration Run = 0;
};

// Match information received.
struct MatchInfoMsg {
  std::string MatchID{};
  std::optional<WaveStatusMsg> Wave{};
  RunGeneration Run = 0;
};

// The match information says the results were already collected.
struct MatchCompletedMsg {
  std::string MatchID{};
  std::string EvalStatus{};
  RunGeneration Run = 0;
};

// One task file stored in the workspace.
struct FileReceivedMsg {
  std::string Filename{};
  std::int64_t Size = 0;  // not shown
  RunGeneration Run = 0;
};

// Task files the server pushed that the run could not take.
struct FilesDroppedMsg {
  std::int64_t Count = 0;
  RunGeneration Run = 0;
};

// The match timer started.
struct TimerStartedMsg {
  Time StartedAt{};
  RunGeneration Run = 0;
};

// The local proxy is listening.
struct ProxyReadyMsg {
  std::string Addr{};
  RunGeneration Run = 0;
};

// The session runs, with the proxy or (ProxyDisabled) results-only.
struct SessionReadyMsg {
  bool ProxyDisabled = false;
  std::string ProxyAddr{};
  std::string CACertPath{};
  std::string ExtraCACertPath{};
  std::string WorkDir{};
  std::string SrcDir{};
  std::string EnvFilePath{};
  RunGeneration Run = 0;
};

// Results are being collected.
struct CollectingMsg {
  RunGeneration Run = 0;
};

// The submission was sent.
struct SubmittedMsg {
  std::int64_t FileCount = 0;
  std::int64_t EventCount = 0;
  RunGeneration Run = 0;
};

struct EvalStatusUpdateMsg {
  std::string Status{};
  RunGeneration Run = 0;
};

// A submission asked for by the server was sent.
struct MatchCollectedMsg {
  RunGeneration Run = 0;
};

// The organiser closed the match.
struct MatchClosedMsg {
  RunGeneration Run = 0;
};

// The server's "kick" command.
struct KickedMsg {
  RunGeneration Run = 0;
};

// The server's "leave" command.
struct LeftMsg {
  RunGeneration Run = 0;
};

// The run failed. Phase is where the run was at the failure (Connecting to
// Collecting), not the interface's phase.
struct ErrorMsg {
  Error Err{"session failed"};
  tui::Phase Phase = PhaseConnecting;
  // The failure is on this machine (the proxy cannot start, the workspace
  // cannot be written): joining again would fail the same way, so the
  // interface shows the error instead of rejoining.
  bool Local = false;
  RunGeneration Run = 0;
};

// --- The interface's own timers ---------------------------------------------

// One tick of a one-second chain. Chain is the interface's tick epoch when
// the chain started; a reset moves the epoch on, which ends older chains.
struct TickMsg {
  Time At{};
  std::uint64_t Chain = 0;
};

}  // namespace brelvox::tui
