#pragma once
// The session runner: drives one live match from joining to evaluation.
//
// Run connects to the match's WebSocket, announces the client with the agent
// still pending, receives the match information and the task files, and on
// the server's "start_timer" hands over to the match session: the local proxy
// (unless the match disables it), forwarding of the agent's AI events, the
// player's actions, the submission of the workspace's src directory and the
// wait for the evaluation. Progress goes to the observer given to the run
// (run_observer.h); each run has its own, so the interface can tell a run it
// has left from the current one.
//
// One run at a time: a run started while a cancelled one is still ending
// waits for it. Everything a run touches besides the runner's settings (the
// connection, the announced agent, the event handler, the queues) belongs to
// that run alone, so a late call from an earlier run's threads can never
// reach a later run.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/connector.h"
#include "client/proxy_event_session.h"
#include "client/run_metadata_file.h"
#include "client/run_observer.h"
#include "client/session_action.h"
#include "logging/log_forwarder.h"
#include "protocol/message.h"

namespace brelvox::client {

// Capacities of one run's queues.
inline constexpr std::size_t kMatchInfoQueueSize = 1;
inline constexpr std::size_t kCommandQueueSize = 64;
inline constexpr std::size_t kMatchStatusQueueSize = 16;
inline constexpr std::size_t kFilePushQueueSize = 256;
inline constexpr std::size_t kServerErrorQueueSize = 1;
inline constexpr std::size_t kSessionActionQueueSize = 64;

// Limits of the stop and of the wait after a submission.
inline constexpr std::chrono::seconds kProxyStopTimeout{8};
inline constexpr std::chrono::minutes kPostSubmissionWait{30};

// The player's actions on their way from the interface to the running
// session. The root command owns it; the interface pushes without waiting.
class SessionActionQueue {
 public:
  explicit SessionActionQueue(std::size_t capacity = kSessionActionQueueSize) : capacity_(capacity) {}

  // False (and the action dropped) when the queue is full.
  bool try_push(SessionAction action);
  std::optional<SessionAction> try_pop();
  // Discards every waiting action; returns how many.
  std::size_t drain();
  std::size_t size() const;

  // Calls wake after every accepted push until the returned handle is
  // released. wake runs on the pushing thread, outside the queue's lock.
  [[nodiscard]] std::shared_ptr<void> watch(std::function<void()> wake);

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<SessionAction> items_;
  std::shared_ptr<std::function<void()>> watcher_;
};

// The runner's time: wall time for the stamps it sends and the timer
// fallback, a steady reading for the post-submission deadline.
class RunnerClock {
 public:
  virtual ~RunnerClock() = default;
  // Now, in the local zone.
  virtual Time now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Calls wake whenever the clock moves other than by time passing (a test
  // clock's jump), until the returned handle is released.
  [[nodiscard]] virtual std::shared_ptr<void> on_jump(std::function<void()> wake) {
    (void)wake;
    return nullptr;
  }
};

std::shared_ptr<RunnerClock> system_runner_clock();

// The match's proxy event session as the runner drives it.
class MatchProxySession {
 public:
  virtual ~MatchProxySession() = default;
  virtual Result<ProxyEventSessionInfo> Start(const Context& ctx) = 0;
  virtual std::pair<ProxyEventSessionStats, Status> Stop(const Context& ctx) = 0;
};

// Makes the proxy event session for a configuration (whose HandleEvent is the
// run's event handler).
using ProxySessionFactory = std::function<Result<std::unique_ptr<MatchProxySession>>(ProxyEventSessionConfig)>;
// The real one: NewProxyEventSession.
ProxySessionFactory default_proxy_session_factory();
// A proxy event session as the runner drives it.
std::unique_ptr<MatchProxySession> wrapProxyEventSession(std::unique_ptr<ProxyEventSession> session);

// Dials the match connection.
using ConnectorDialer =
    std::function<Result<std::shared_ptr<Connector>>(const std::string& url, ConnectorOpts opts)>;
// A one-time WebSocket ticket for (server URL, token); bounded by its own
// limit, not by the run's cancellation.
using TicketFetcher = std::function<Result<std::string>(const std::string& serverURL, const std::string& token)>;
// Sounds the terminal bell for a reason (only called when not muted).
using BellRinger = std::function<void(std::string_view reason)>;

// Collaborators of the runner. Empty members take the real ones.
struct OrchestratorDeps {
  ConnectorDialer dial;
  TicketFetcher fetch_ticket;
  ProxySessionFactory proxy_sessions;
  std::shared_ptr<RunnerClock> clock;
  BellRinger bell;
};

// What a run takes from the runner's settings, copied once when it starts.
struct RunSettings {
  std::optional<RunMetadataConfig> run_metadata;
  std::shared_ptr<SessionActionQueue> actions;
  bool bell_muted = false;
  std::string token;
  std::string server_url;
  std::shared_ptr<logging::LogForwarder> log_forwarder;
};

class Orchestrator {
 public:
  explicit Orchestrator(OrchestratorDeps deps = {});
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Settings; a run reads them once, when it starts.
  void SetRunMetadata(std::optional<RunMetadataConfig> metadata);
  void SetSessionActionChannel(std::shared_ptr<SessionActionQueue> actions);
  void SetBellEnabled(bool enabled);
  void SetToken(std::string token);
  void SetServerURL(std::string serverURL);
  void SetLogForwarder(std::shared_ptr<logging::LogForwarder> forwarder);

  // Runs one match until it ends. ctx is the run's context (cancelled by a
  // disconnect, the next start or shutdown); masterURL the match's WebSocket
  // URL; name the player name (unused); workDir the absolute workspace;
  // observer (may be null) hears this run's progress and nothing else. Every
  // error that ends the run is also reported as progress::Failed with the
  // phase in which it happened.
  Status Run(const Context& ctx, const std::string& masterURL, const std::string& name, const std::string& workDir,
             std::shared_ptr<RunObserver> observer = nullptr);

  // The zero time for a blank text, else the text (untrimmed) as RFC 3339
  // with a zone; the zero time when it does not parse.
  static Time parseProtocolTime(std::string_view text);

  struct RunState;

 private:
  RunSettings snapshot() const;

  OrchestratorDeps deps_;
  std::mutex run_mu_;  // held for the whole of Run

  mutable std::mutex field_mu_;
  RunSettings settings_;
};

}  // namespace brelvox::client
