#pragma once
// How a match run reports its progress. The runner calls the observer it was
// given for the run; the interface adapts the steps into its own messages,
// so the runner knows nothing of screens.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace brelvox::proxy {
struct AIEvent;
}

namespace brelvox::client {

// Where the run was when it failed.
enum class RunPhase { Connecting, Connected, ReceivingFiles, WaitingForStart, Running, Collecting };

namespace progress {

// Connection up, client hello and "connected" status sent.
struct Connected {
  std::string MasterURL{};
};

struct WaveStatus {
  std::int64_t Current = 0;
  std::int64_t Total = 0;
  std::string Status{};
  std::string Title{};
  std::string TaskPath{};
  std::string NextAt{};  // RFC 3339 text or empty
};

// Match information received.
struct MatchInfo {
  std::string MatchID{};
  std::optional<WaveStatus> Wave{};
};

// The match information says the results were already collected.
struct MatchCompleted {
  std::string MatchID{};
  std::string EvalStatus{};
};

// One task file stored in the workspace.
struct FileReceived {
  std::string Filename{};
  std::int64_t Size = 0;
};

// Task files the server pushed that nothing could take (before the match
// information, or once the results were collected): they are not in the
// workspace.
struct FilesDropped {
  std::int64_t Count = 0;
};

// The match timer started.
struct TimerStarted {
  Time StartedAt{};
};

// The local proxy is listening.
struct ProxyReady {
  std::string Addr{};
};

// The session runs, with the proxy or (ProxyDisabled) results-only.
struct SessionReady {
  bool ProxyDisabled = false;
  std::string ProxyAddr{};
  std::string CACertPath{};
  std::string ExtraCACertPath{};
  std::string WorkDir{};
  std::string SrcDir{};
  std::string EnvFilePath{};
};

// Results are being collected.
struct Collecting {};

// The submission was sent.
struct Submitted {
  std::int64_t FileCount = 0;
  std::int64_t EventCount = 0;
};

struct EvalStatusUpdate {
  std::string Status{};
};

// A submission asked for by the server was sent.
struct MatchCollected {};
// The organiser closed the match.
struct MatchClosed {};
// The server's "kick" command.
struct Kicked {};
// The server's "leave" command.
struct Left {};

// The run failed.
struct Failed {
  Error Err{"session failed"};
  RunPhase Phase = RunPhase::Connecting;
  // The failure is on this machine (the proxy cannot start, the workspace
  // cannot be written): joining again would fail the same way.
  bool Local = false;
};

}  // namespace progress

using RunProgress =
    std::variant<progress::Connected, progress::WaveStatus, progress::MatchInfo, progress::MatchCompleted,
                 progress::FileReceived, progress::FilesDropped, progress::TimerStarted, progress::ProxyReady, progress::SessionReady,
                 progress::Collecting, progress::Submitted, progress::EvalStatusUpdate, progress::MatchCollected,
                 progress::MatchClosed, progress::Kicked, progress::Left, progress::Failed>;

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // One step of the run, in the order the run took them, on the run's own
  // thread. It may wait until the interface has taken the step.
  virtual void OnProgress(RunProgress step) = 0;
  // An AI event the run has delivered to the server, on the proxy session's
  // forwarding thread. Must not wait.
  virtual void OnEventSent(const proxy::AIEvent& ev) = 0;
};

}  // namespace brelvox::client
