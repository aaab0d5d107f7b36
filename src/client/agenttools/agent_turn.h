#pragma once
// agent-check's one diagnostic turn: runs the manifest's check command in the
// throwaway workspace inside the check's proxy environment, keeps the tail of
// its output, feeds the Cursor agent's stream output to the stream decoder
// (whose events reach the proxy session through the local event bridge), and
// ends the turn once the tally shows a complete or quiet turn, the agent
// exits, or the limit passes.
//
// The agent runs in a process group of its own with no standard input. When
// the turn ends, for whatever reason, the whole group gets SIGTERM and, while
// its pipes stay open, SIGKILL about 2 s later: wrappers (a Node launcher, a
// shell script) start the real agent as a child, which would otherwise keep
// running and keep the pipes open after the wrapper has gone.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/agenttools/agent_check_result.h"
#include "client/cursor_stream_decoder.h"

namespace brelvox::client::agenttools {

inline constexpr std::chrono::milliseconds kAgentTurnTick{250};
inline constexpr std::chrono::seconds agentTurnIdleWindow{6};
inline constexpr std::size_t kAgentOutputLimit = 4096;
// Between SIGTERM and SIGKILL to the agent's group, and the last drain after.
inline constexpr std::chrono::seconds kAgentStopGrace{2};
inline constexpr std::chrono::seconds kAgentFinalDrain{1};

// Keeps only the newest bytes written to it; safe for writers on several
// threads.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(std::size_t limit = kAgentOutputLimit) : limit_(limit) {}
  // Always reports the whole input as written.
  std::size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  const std::size_t limit_;
};

// What the turn starts.
struct AgentLaunch {
  std::string binary;              // full path
  std::vector<std::string> args;   // without the program
  std::string dir;                 // working directory
  // The proxy environment's variables, in script order (later ones win).
  std::vector<std::pair<std::string, std::string>> proxyVars;
  std::string format;              // the manifest's format
};

enum class TurnOutcome {
  Exit,     // the agent ended by itself (or never started)
  Events,   // stopped after a complete or quiet turn
  Timeout,  // the limit or the caller's cancellation ended the turn
};
std::string_view turnOutcomeName(TurnOutcome outcome);

struct TurnResult {
  TurnOutcome outcome = TurnOutcome::Exit;
  CursorStreamStats stream;
};

// Runs the turn; returns only after the agent's group has been stopped and
// its output copied, so `capture` is no longer written afterwards.
TurnResult driveAgent(const Context& ctx, const AgentLaunch& launch, std::chrono::nanoseconds limit,
                      const AgentCheckResult& tally, BoundedBuffer& capture);

// Runs the agent until it exits or ctx ends, then stops its group. Zero
// statistics unless the format is "cursor".
CursorStreamStats runAgentProcess(const Context& ctx, const AgentLaunch& launch, BoundedBuffer& capture);

// Returns once the tally holds an assistant message and a tool use, the
// duration has passed, or ctx has ended.
void waitForAgentEvents(const Context& ctx, std::chrono::nanoseconds d, const AgentCheckResult& tally);

// The agent's environment: base with every proxy variable set (each name
// once), less the event-bridge pair.
std::vector<std::string> agentEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& proxyVars);
// env without BRELVOX_EVENT_URL / BRELVOX_EVENT_TOKEN entries (names compared
// exactly); entries without "=" stay.
std::vector<std::string> withoutCursorBridgeEnv(const std::vector<std::string>& env);
// The value of the last entry named `name`; "" when there is none.
std::string environmentValue(const std::vector<std::pair<std::string, std::string>>& vars, std::string_view name);

// The last n non-blank lines: carriage returns count as line breaks, escape
// sequences are removed and trailing blanks trimmed.
std::vector<std::string> lastLines(std::string_view text, std::size_t n);

}  // namespace brelvox::client::agenttools
