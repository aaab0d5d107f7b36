#pragma once
// One observation run of an Open Challenge: every AI event the local proxy
// captures while the player's agent works gets an id, waits in the pending
// queue and goes to the server's observation session, which acknowledges it.
// A connection manager keeps one observation connection open for the whole
// run, reconnecting with back-off and replaying what is still pending on
// each new connection; the stop drains, reports an incomplete capture and
// records the verdict in the session manifest.
//
// Every thread of a run (the connection manager, one reader per connection,
// the shutdown, the clean-up after the caller's cancellation, the local
// proxy's forwarding thread) holds the run's state by shared ownership while
// it touches it. The ChallengeProxy that the start returns owns those
// threads: its destructor waits for the shutdown to finish (starting it when
// nobody did; every step is bounded, challengeProxyShutdownBudget in all)
// and joins them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "challenge/api_client.h"
#include "challenge/observation_session.h"
#include "challenge/workspace.h"
#include "client/challenge/observation_capture.h"
#include "client/challenge/observation_snapshot.h"
#include "client/connector.h"
#include "client/proxy_event_session.h"

namespace brelvox::client {

inline constexpr int kDefaultChallengePendingLimit = 1024;
inline constexpr std::chrono::nanoseconds kDefaultChallengeAckDrainTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultChallengeHandshakeWait = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kChallengeReconnectMin = std::chrono::milliseconds(250);
inline constexpr std::chrono::nanoseconds kChallengeReconnectMax = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kChallengeProxyStopTimeout = std::chrono::seconds(8);
inline constexpr std::chrono::nanoseconds kChallengeCaptureStatusTimeout = std::chrono::seconds(10);
// Closing the connection and rewriting the session manifest after the
// bounded steps.
inline constexpr std::chrono::nanoseconds kChallengeProxyCloseAllowance = std::chrono::seconds(2);

// How long a whole shutdown may take: the local proxy's stop, the wait for
// acknowledgements, the capture status and the close. An owner that waits
// less for Stop gets a snapshot of the moment instead of the outcome.
constexpr std::chrono::nanoseconds challengeProxyShutdownBudget(
    std::chrono::nanoseconds ack_drain = kDefaultChallengeAckDrainTimeout) {
  return kChallengeProxyStopTimeout + ack_drain + kChallengeCaptureStatusTimeout + kChallengeProxyCloseAllowance;
}

// Zero values take the defaults.
struct ChallengeProxyOptions {
  std::string Directory;  // the workspace; "."
  bool NewSession = false;
  int PendingLimit = 0;                        // below 1: 1024
  std::chrono::nanoseconds AckDrainTimeout{0};  // below 1 ns: 5 s
  std::chrono::nanoseconds HandshakeWait{0};    // below 1 ns: 10 s
};

// The seams through which a run reaches the outside; a missing one takes
// the real one.
struct challengeProxyDependencies {
  // A one-time WebSocket ticket of the challenge client's login.
  std::function<Result<std::string>(const Context&)> fetchTicket;
  std::function<Result<std::shared_ptr<Connector>>(const std::string& url, ConnectorOpts opts)> connect;
  std::function<Result<std::unique_ptr<ProxyEventSession>>(ProxyEventSessionConfig)> newProxySession;
  std::chrono::nanoseconds reconnectMin{0};  // below 1 ns: 250 ms
  std::chrono::nanoseconds reconnectMax{0};  // below reconnectMin: 5 s
  // The current time in UTC (session expiry, manifest and status times).
  std::function<Time()> now;
  // Waits the back-off before the next attempt; false when ctx ended first.
  std::function<bool(const Context&, std::chrono::nanoseconds)> reconnectWait;
};

class ChallengeProxy {
 public:
  struct Run;
  explicit ChallengeProxy(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  ChallengeProxy(const ChallengeProxy&) = delete;
  ChallengeProxy& operator=(const ChallengeProxy&) = delete;
  ~ChallengeProxy();

  // The counters and the capture verdict now (and, after the stop, the final ones).
  ChallengeProxySnapshot Snapshot() const;
  ProxyEventSessionInfo ProxyInfo() const;
  // The last captured events, oldest first, at most 8: a copy to keep.
  std::vector<ChallengeProxyEventSummary> RecentEvents() const;

  // Starts the shutdown (once, whoever asks) and waits for it within ctx:
  // the final snapshot and the joined stop error, the same for every
  // caller; or, when ctx ends first, a snapshot of the moment and
  // "challenge proxy stop: <ctx error>" while the shutdown goes on.
  std::pair<ChallengeProxySnapshot, Status> Stop(const Context& ctx);

 private:
  std::shared_ptr<Run> run_;
};

// Loads the workspace of opts.Directory, resumes its observation session
// (or creates one with NewSession) and starts the run once its first
// connection is ready.
Result<std::unique_ptr<ChallengeProxy>> StartChallengeProxy(const challenge::ChallengeClient& client,
                                                            const Context& ctx, ChallengeProxyOptions opts);

// The start over a prepared session, with the dependencies given. The
// caller's cancellation does not reach the run: it starts the shutdown.
Result<std::unique_ptr<ChallengeProxy>> startPreparedChallengeProxy(
    const challenge::ChallengeClient& client, const Context& ctx, const challenge::ChallengeWorkspace* workspace,
    const challenge::PreparedObservationSession* prepared, ChallengeProxyOptions opts,
    challengeProxyDependencies deps);

}  // namespace brelvox::client
