#pragma once
// The state of one observation run and the work its threads do on it: the
// connection manager with its readers, event capture and delivery, the
// views and the shutdown. Private to the observation proxy.
//
// Locks: deliveryMu before stateMu, manifestMu before stateMu; signalMu,
// stopStartMu and the pending queue's own lock are taken alone and never
// held while sending or waiting for another thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "challenge/pending_event_queue.h"
#include "client/challenge/challenge_proxy.h"
#include "logging/logging.h"

namespace brelvox::client {

// "client.challenge"
const logging::Logger& challengeProxyLog();

struct ChallengeProxy::Run : std::enable_shared_from_this<ChallengeProxy::Run> {
  challenge::ChallengeClient client;
  challenge::ChallengeWorkspace workspace;
  challenge::PreparedObservationSession prepared;
  std::string directory;
  ChallengeProxyOptions options;
  challengeProxyDependencies deps;
  std::unique_ptr<challenge::PendingEventQueue> queue;
  std::string sessionID;  // the manifest's
  std::string wsURL;      // the prepared view's, normalised

  // Derived from the caller's context without its end; cancelled only by the run.
  Context runCtx = Context::background();
  CancelFunc cancelRun;

  // The current connection, from the acceptance of its session information
  // until it is lost or closed; every delivery and every replay hold this
  // lock while handing frames to it, which keeps their order on the wire.
  std::mutex deliveryMu;
  std::shared_ptr<Connector> connector;

  mutable std::shared_mutex stateMu;
  bool connected = false;
  protocol::ChallengeSessionInfoMsg sessionInfo;
  protocol::ChallengeSessionStatusMsg sessionStatus;
  std::string qualificationStatus;
  bool qualifies = false;
  ProxyEventSessionInfo proxyInfo;
  ProxyEventSessionStats proxyStats;
  std::shared_ptr<ProxyEventSession> proxySession;
  std::optional<Error> managerEnded;  // set when the manager ended for good

  std::mutex manifestMu;

  // The start's and the connection manager's signals: ready, the manager's
  // result, the end of a connection's read loop and its first session
  // information. Every change notifies signalCv; so does the run's end.
  std::mutex signalMu;
  std::condition_variable signalCv;
  bool ready = false;
  std::optional<Status> managerDone;

  std::atomic<std::int64_t> eventsCaptured{0};
  RecentChallengeEvents recentEvents;

  // The shutdown and the clean-up after the caller's cancellation: started
  // once each, joined by the owner.
  std::mutex stopStartMu;
  bool shutdownStarted = false;
  std::thread shutdownThread;
  bool cancelCleanupStarted = false;
  std::thread cancelCleanupThread;
  std::thread managerThread;
  ProxyEventSession::Signal stopDone;
  mutable std::shared_mutex stopMu;
  ChallengeProxySnapshot stopSnapshot;
  Status stopErr;

  // Declared last: unregistered (and waited for) before anything above goes.
  DoneRegistration wakeOnRunEnd;
  DoneRegistration stopOnCallerCancel;

  // ---- connection manager ----
  Status connectionLoop();
  struct Link;
  // One connection from the dial to its loss; nullopt: try again.
  std::optional<Status> runConnection(const std::string& ticket, int attempt, std::chrono::nanoseconds& backoff);
  void handleServerMessage(Link& link, const protocol::Message& msg);
  Status acceptSessionInfo(const protocol::ChallengeSessionInfoMsg* info);
  void acceptSessionStatus(const protocol::ChallengeSessionStatusMsg* status);
  Status writeSafeManifest(std::string_view status, std::string_view completeness);
  bool sessionIsTerminal() const;
  void setConnected(bool on);
  void clearConnector(const std::shared_ptr<Connector>& conn);
  void closeCurrentConnector();
  void notify();

  // ---- capture ----
  void captureProxyEvent(const Context& ctx, const proxy::AIEvent& event);

  // ---- views ----
  ChallengeProxySnapshot Snapshot() const;
  ProxyEventSessionInfo ProxyInfo() const;

  // ---- stop ----
  void beginShutdown();
  void shutdown();
  Status reportPartialCapture();
  std::pair<ChallengeProxySnapshot, Status> Stop(const Context& ctx);
  void stopOnCallerCancellation();
};

}  // namespace brelvox::client
