#pragma once
// Internals of the session runner shared by its two halves (the run up to the
// start of the match, and the match session): the state that belongs to one
// run and the inbox through which its threads hand work to the run thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/orchestrator.h"
#include "logging/logging.h"
#include "protocol/message.h"

namespace brelvox::client {

// What one run receives, in bounded queues, plus the end of its connection.
// The reader thread offers without waiting, except for a task file: while a
// part of the run takes files (or will, once the match information is taken),
// it waits for room, because a dropped task file is lost work. The run thread
// and the late-file thread wait here for whatever they need next.
class RunInbox {
 public:
  enum class Kind {
    Canceled,
    ConnectionEnded,
    Deadline,
    MatchInfo,
    FilePush,
    Command,
    MatchStatus,
    Action,
    FilesDropped
  };

  struct Want {
    bool match_info = false;
    bool file_push = false;
    bool command = false;
    bool match_status = false;
    bool action = false;
    bool connection_end = false;
    bool files_dropped = false;  // task files dropped since the last report
    std::optional<std::chrono::steady_clock::time_point> deadline{};  // on the runner's clock
  };

  struct Item {
    Kind kind = Kind::Canceled;
    protocol::MatchInfoMsg match_info{};
    protocol::FilePushMsg file_push{};
    protocol::CommandMsg command{};
    protocol::MatchStatusMsg match_status{};
    SessionAction action{};
    std::int64_t dropped = 0;
  };

  RunInbox(std::shared_ptr<SessionActionQueue> actions, std::shared_ptr<RunnerClock> clock)
      : actions_(std::move(actions)), clock_(std::move(clock)) {}

  // Blocks until ctx ends or one wanted thing is there. Cancellation is
  // looked at first, then the queues, then the connection's end, then the
  // deadline. ctx must wake this inbox when it ends (watch()).
  Item wait(const Context& ctx, const Want& want);

  // Reader side; each returns false when the item was dropped for room.
  bool offer_match_info(protocol::MatchInfoMsg m);
  bool offer_command(protocol::CommandMsg m);
  bool offer_match_status(protocol::MatchStatusMsg m);
  // Waits for room while files are taken or expected and ctx is live; false
  // when the push was dropped (counted for the run to report).
  bool offer_file_push(const Context& ctx, protocol::FilePushMsg m);
  bool offer_server_error(std::string reason);
  void connection_ended();

  // Without waiting.
  std::optional<protocol::CommandMsg> try_command();
  std::optional<protocol::FilePushMsg> try_file_push();
  std::optional<std::string> try_server_error();

  // From now on nothing of this run takes task files: a push waiting for
  // room, and every later one, is dropped.
  void stop_taking_files();
  // Task files dropped and not yet reported.
  std::int64_t take_dropped();

  // Wakes every waiter so that it looks again.
  void wake();

 private:
  std::shared_ptr<SessionActionQueue> actions_;
  std::shared_ptr<RunnerClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::MatchInfoMsg> match_info_;
  std::deque<protocol::CommandMsg> commands_;
  std::deque<protocol::MatchStatusMsg> statuses_;
  std::deque<protocol::FilePushMsg> pushes_;
  std::deque<std::string> server_errors_;
  bool connection_ended_ = false;
  bool files_expected_ = false;  // the match information arrived
  bool files_stopped_ = false;
  std::int64_t dropped_ = 0;
};

// Everything that belongs to one run. Shared with the run's threads (reader,
// late files, the proxy session's forwarding thread, the log sender), which
// may outlive the run thread's interest in it; nothing here is ever reused by
// another run.
struct Orchestrator::RunState {
  RunState(RunSettings set, std::shared_ptr<RunObserver> obs, std::shared_ptr<RunnerClock> clk)
      : settings(std::move(set)),
        observer(std::move(obs)),
        clock(clk),
        inbox(settings.actions, std::move(clk)) {}

  const RunSettings settings;
  const std::shared_ptr<RunObserver> observer;
  const std::shared_ptr<RunnerClock> clock;
  BellRinger bell;
  ProxySessionFactory proxy_sessions;
  std::string work_dir;

  // Written by the run thread before any other thread of the run exists.
  std::shared_ptr<Connector> conn;
  RunInbox inbox;

  // The agent announced by the second client hello; empty while pending.
  std::mutex agent_mu;
  std::string selected_agent;

  // Set once the run has returned: late calls from its threads do nothing.
  std::atomic<bool> ended{false};

  void report(RunProgress step) const {
    if (observer) observer->OnProgress(std::move(step));
  }
  void reportFailure(const Error& err, RunPhase phase, bool local = false) const;
  void ring(std::string_view reason) const;
  Status sendStatus(std::string_view status) const;
  // A client hello for the agent, with the run metadata and mode "cli".
  Result<protocol::ClientHelloMsg> hello(std::string_view agent, std::string_view source) const;
  // Writes one pushed file into the workspace.
  Status receive(const protocol::FilePushMsg& push) const;
};

using RunStatePtr = std::shared_ptr<Orchestrator::RunState>;

logging::Logger& runnerLog();

// The run's connection ended while work may still be queued: a pending
// removal wins over the failure.
enum class Removal { None, Kick, Leave };
Removal removalOf(std::string_view action);
void reportRemoval(const Orchestrator::RunState& s, Removal r);
// Tells the player that task files were dropped (count > 0).
void reportDropped(const Orchestrator::RunState& s, std::int64_t count);

progress::WaveStatus convertWave(const protocol::WaveInfoMsg& w);

// The match session (after "start_timer"): proxy may be null (results-only).
Status runSession(const RunStatePtr& s, const Context& ctx, std::unique_ptr<MatchProxySession> proxy,
                  const ProxyEventSessionInfo& info);
// Collects, validates and sends one submission of srcDir.
Status collectAndSubmit(const Orchestrator::RunState& s, const std::string& srcDir);
// The handler of the match's proxy event session.
Status forwardProxyEvent(const RunStatePtr& s, const Context& ctx, const proxy::AIEvent& ev);

}  // namespace brelvox::client
