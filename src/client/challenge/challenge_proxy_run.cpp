#include "client/challenge/challenge_proxy_run.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/terminal_safe.h"
#include "base/unhandled.h"
#include "protocol/log_code.h"

namespace brelvox::client {

namespace {

constexpr std::size_t kConnectionErrorBytes = 512;

}  // namespace

const logging::Logger& challengeProxyLog() {
  static const logging::Logger l = logging::For("client.challenge");
  return l;
}

// What the reader of one connection tells the manager, under signalMu.
struct ChallengeProxy::Run::Link {
  std::optional<Status> info;     // the verdict on its first session information
  std::optional<Status> readEnd;  // how its read loop ended
};

void ChallengeProxy::Run::notify() {
  { std::lock_guard l(signalMu); }
  signalCv.notify_all();
}

// ---- connection manager ----

Status ChallengeProxy::Run::connectionLoop() {
  std::chrono::nanoseconds backoff = deps.reconnectMin;
  int attempt = 0;
  while (!runCtx.done()) {
    auto ticket = deps.fetchTicket(runCtx);
    ++attempt;
    if (!ticket) {
      if (runCtx.done()) return {};
      challengeProxyLog().warn("challenge observation ticket request failed",
                               {{"session_id", sessionID}, {"attempt", attempt}, {"reason", "ticket_error"}});
    } else if (auto end = runConnection(*ticket, attempt, backoff)) {
      return *end;
    }
    if (!deps.reconnectWait(runCtx, backoff)) return {};
    backoff *= 2;
    if (backoff <= std::chrono::nanoseconds::zero() || backoff > deps.reconnectMax) backoff = deps.reconnectMax;
  }
  return {};
}

std::optional<Status> ChallengeProxy::Run::runConnection(const std::string& ticket, int attempt,
                                                         std::chrono::nanoseconds& backoff) {
  auto warn = [&](std::string_view msg, std::string_view reason) {
    challengeProxyLog().warn(msg, {{"session_id", sessionID}, {"attempt", attempt}, {"reason", reason}});
  };
  ConnectorOpts opts;
  opts.ticket = ticket;
  opts.session_id = sessionID;
  // An unwritten frame is a pending event, or one the server acknowledged
  // early from an earlier connection's copy while its replay still waits
  // here; room for twice the pending queue (and the few control frames)
  // means a delivery never finds the writer's queue full while the pending
  // queue has room.
  opts.send_buffer = static_cast<int>(
      std::min<std::int64_t>(2 * static_cast<std::int64_t>(options.PendingLimit) + 16, std::numeric_limits<int>::max()));
  opts.dial_ctx = runCtx;
  auto dialed = deps.connect(wsURL, std::move(opts));
  if (!dialed) {
    if (runCtx.done()) return Status{};
    warn("challenge observation websocket connect failed", "connect_error");
    return std::nullopt;
  }
  std::shared_ptr<Connector> conn = std::move(*dialed);

  protocol::Message hello{.type = std::string(protocol::kTypeClientHello)};
  hello.client_hello = protocol::ClientHelloMsg{.agent_type = "challenge-proxy"};
  if (auto st = conn->SendContext(runCtx, hello); !st) {
    conn->Close();
    if (runCtx.done()) return Status{};
    warn("challenge observation hello failed", "hello_error");
    return std::nullopt;
  }

  auto link = std::make_shared<Link>();
  std::thread reader([self = shared_from_this(), conn, link] {
    Status st;
    try {
      st = conn->ReadLoopErr([&](const protocol::Message& m) { self->handleServerMessage(*link, m); });
    } catch (...) {
      report_unhandled("challenge observation reader");
      conn->Close();
      st = failf("challenge observation reader failed");
    }
    {
      std::lock_guard l(self->signalMu);
      link->readEnd = std::move(st);
    }
    self->signalCv.notify_all();
  });
  // Every way out of this connection: out of the slot, closed (which ends
  // the read loop), reader joined.
  auto finish = [&] {
    clearConnector(conn);
    conn->Close();
    reader.join();
  };
  auto read_reason = [&] {
    std::lock_guard l(signalMu);
    return link->readEnd && !*link->readEnd ? "transport_error" : "closed";
  };

  std::optional<Status> info;
  {
    std::unique_lock l(signalMu);
    signalCv.wait(l, [&] { return runCtx.done() || link->readEnd || link->info; });
    if (!runCtx.done()) info = link->info;
  }
  if (runCtx.done()) {
    finish();
    return Status{};
  }
  if (!info) {
    finish();
    if (runCtx.done()) return Status{};
    warn("challenge observation websocket closed before session info", read_reason());
    return std::nullopt;
  }
  if (!*info) {
    finish();
    return *info;
  }

  // Everything pending goes out before any new event: deliveries wait for
  // this lock, and both only hand frames to the connection's ordered writer.
  Status replayed;
  {
    std::lock_guard d(deliveryMu);
    connector = conn;
    setConnected(true);
    replayed = queue->Replay(runCtx, [&conn](const Context&, const protocol::Message& m) { return conn->Post(m); })
                   .second;
  }
  if (!replayed) {
    finish();
    if (runCtx.done()) return Status{};
    return std::nullopt;
  }

  {
    std::lock_guard l(signalMu);
    ready = true;
  }
  signalCv.notify_all();
  challengeProxyLog().info("challenge observation websocket ready",
                           {{"session_id", sessionID}, {"attempt", attempt}, {"pending", queue->Stats().Pending}});
  backoff = deps.reconnectMin;

  {
    std::unique_lock l(signalMu);
    signalCv.wait(l, [&] { return runCtx.done() || link->readEnd; });
  }
  finish();
  if (runCtx.done()) return Status{};
  if (sessionIsTerminal()) return failf("challenge observation session is no longer open");
  warn("challenge observation transport lost", read_reason());
  return std::nullopt;
}

void ChallengeProxy::Run::handleServerMessage(Link& link, const protocol::Message& msg) {
  if (msg.type == protocol::kTypeChallengeSessionInfo) {
    Status st = acceptSessionInfo(msg.challenge_session_info ? &*msg.challenge_session_info : nullptr);
    bool first = false;
    {
      std::lock_guard l(signalMu);
      if (!link.info) {
        link.info = std::move(st);
        first = true;
      }
    }
    if (first) signalCv.notify_all();
  } else if (msg.type == protocol::kTypeChallengeSessionStatus) {
    acceptSessionStatus(msg.challenge_session_status ? &*msg.challenge_session_status : nullptr);
  } else if (msg.type == protocol::kTypeChallengeEventAck) {
    if (!msg.challenge_event_ack) {
      queue->MarkPartial("invalid_ack");
      return;
    }
    if (auto acked = queue->Acknowledge(*msg.challenge_event_ack); !acked) {
      queue->MarkPartial("invalid_ack");
      challengeProxyLog().warn("challenge observation acknowledgement rejected",
                               {{"session_id", sessionID}, {"reason", "invalid_ack"}});
    }
  }
}

Status ChallengeProxy::Run::acceptSessionInfo(const protocol::ChallengeSessionInfoMsg* info) {
  if (!info || info->session_id != sessionID || info->challenge_id != workspace.challenge_id ||
      info->version != workspace.version || info->task_checksum != workspace.task_checksum) {
    return failf("challenge observation websocket identity mismatch");
  }
  if (info->status != "open" || !deps.now().before(info->expires_at)) {
    return failf("challenge observation session is not open");
  }
  {
    std::unique_lock l(stateMu);
    sessionInfo = *info;
    qualificationStatus = info->qualification_status;
    qualifies = info->qualifies;
  }
  // A manifest that cannot be rewritten costs the resumption record, never
  // the run: ending the manager here would lose every later event.
  if (auto st = writeSafeManifest(info->status, info->capture_completeness); !st) {
    challengeProxyLog().warn("challenge observation manifest update failed",
                             {{"session_id", sessionID}, {"reason", "manifest_write_error"}, {"error", st.error()}});
  }
  return {};
}

void ChallengeProxy::Run::acceptSessionStatus(const protocol::ChallengeSessionStatusMsg* status) {
  if (!status || status->session_id != sessionID) {
    queue->MarkPartial("invalid_status");
    return;
  }
  {
    std::unique_lock l(stateMu);
    sessionStatus = *status;
    if (!status->qualification_status.empty()) {
      qualificationStatus = status->qualification_status;
      qualifies = status->qualifies;
    }
  }
  if (auto st = writeSafeManifest(status->status, status->capture_completeness); !st) {
    challengeProxyLog().warn("challenge observation manifest update failed",
                             {{"session_id", sessionID}, {"reason", "manifest_write_error"}, {"error", st.error()}});
  }
}

Status ChallengeProxy::Run::writeSafeManifest(std::string_view status, std::string_view completeness) {
  std::lock_guard m(manifestMu);
  challenge::ChallengeSessionManifest manifest;
  {
    std::unique_lock l(stateMu);
    manifest = prepared.Manifest;
    if (!status.empty()) manifest.status = std::string(status);
    if (!completeness.empty()) manifest.capture_completeness = std::string(completeness);
    manifest.updated_at = deps.now().utc();
  }
  return challenge::WriteChallengeSessionManifest(directory, manifest);
}

bool ChallengeProxy::Run::sessionIsTerminal() const {
  std::shared_lock l(stateMu);
  const std::string& status = sessionStatus.status.empty() ? sessionInfo.status : sessionStatus.status;
  return !status.empty() && status != "open";
}

void ChallengeProxy::Run::setConnected(bool on) {
  std::unique_lock l(stateMu);
  connected = on;
}

void ChallengeProxy::Run::clearConnector(const std::shared_ptr<Connector>& conn) {
  std::lock_guard d(deliveryMu);
  if (connector != conn) return;
  connector.reset();
  setConnected(false);
}

void ChallengeProxy::Run::closeCurrentConnector() {
  std::shared_ptr<Connector> current;
  {
    std::lock_guard d(deliveryMu);
    current = std::move(connector);
    connector.reset();
    setConnected(false);
  }
  if (current) current->Close();
}

// ---- capture ----

void ChallengeProxy::Run::captureProxyEvent(const Context&, const proxy::AIEvent& event) {
  const std::int64_t index = eventsCaptured.fetch_add(1) + 1;
  recentEvents.record(challengeProxyEventSummary(index, event));
  auto id = newChallengeProxyEventID();
  if (!id) {
    queue->MarkPartial("event_id_error");
    return;
  }
  const protocol::Message msg = challengeProxyEventMessage(event, *id);
  const std::string kind = protocol::boundedLogCode(event.EventKind);

  // Never waits for the wire: the event is queued and handed to the
  // connection's writer, whose order is the capture order. A stalled server
  // costs nothing here; its connection times out and the replay resends.
  std::lock_guard d(deliveryMu);
  auto added = queue->Add(msg);
  if (!added) {
    if (added.error().is(challenge::ErrPendingEventQueueFull)) {
      challengeProxyLog().warn("challenge observation event dropped locally",
                               {{"session_id", sessionID}, {"event_kind", kind}, {"reason", "queue_overflow"}});
    } else if (added.error().is(challenge::ErrPendingEventTooLarge)) {
      // Counted as dropped by the queue, which also marked the capture.
      challengeProxyLog().warn("challenge observation event dropped locally", {{"session_id", sessionID},
                                                                               {"event_kind", kind},
                                                                               {"content_bytes", event.Content.size()},
                                                                               {"reason", "event_too_large"}});
    } else {
      queue->MarkPartial("queue_error");
    }
    return;
  }
  if (connector) {
    // The writer refuses only a closing connection (whose replay follows on
    // the next one) or a full queue, which room for every pending event
    // rules out; either way the event stays pending.
    if (auto st = connector->Post(msg); !st) {
      challengeProxyLog().warn("challenge observation event send deferred to replay", {{"session_id", sessionID},
                                                                                       {"event_id", *id},
                                                                                       {"event_kind", kind},
                                                                                       {"reason", "transport_error"}});
    }
    return;
  }
  challengeProxyLog().debug("challenge observation event queued while disconnected",
                            {{"session_id", sessionID},
                             {"event_id", *id},
                             {"event_kind", kind},
                             {"content_bytes", event.Content.size()},
                             {"pending", queue->Stats().Pending}});
}

// ---- views ----

ChallengeProxySnapshot ChallengeProxy::Run::Snapshot() const {
  const challenge::PendingEventStats q = queue->Stats();
  ChallengeProxyState state;
  std::shared_ptr<ProxyEventSession> session;
  {
    std::shared_lock l(stateMu);
    state.SessionID = sessionID;
    state.Connected = connected;
    state.SessionInfo = sessionInfo;
    state.SessionStatus = sessionStatus;
    state.QualificationStatus = qualificationStatus;
    state.Qualifies = qualifies;
    state.ProxyStats = proxyStats;
    session = proxySession;
    if (managerEnded) {
      state.ConnectionEnded = true;
      state.ConnectionError = terminalSafeBounded(managerEnded->text(), kConnectionErrorBytes, false);
    }
  }
  if (session) state.ProxyStats = session->Stats();
  state.EventsCaptured = eventsCaptured.load();
  return challengeProxySnapshot(q, state);
}

ProxyEventSessionInfo ChallengeProxy::Run::ProxyInfo() const {
  std::shared_lock l(stateMu);
  return proxyInfo;
}

// ---- stop ----

void ChallengeProxy::Run::beginShutdown() {
  std::lock_guard l(stopStartMu);
  if (shutdownStarted) return;
  shutdownStarted = true;
  shutdownThread = std::thread([self = shared_from_this()] {
    try {
      self->shutdown();
    } catch (...) {
      report_unhandled("challenge observation shutdown");
      self->stopDone.fire();
    }
  });
}

void ChallengeProxy::Run::shutdown() {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<ProxyEventSession> session;
  {
    std::shared_lock l(stateMu);
    session = proxySession;
  }
  std::vector<Error> causes;

  // No further events once the local proxy has handed over what it holds.
  if (session) {
    auto [stop_ctx, cancel] = with_timeout(Context::background(), kChallengeProxyStopTimeout);
    auto [stats, st] = session->Stop(stop_ctx);
    cancel();
    {
      std::unique_lock l(stateMu);
      proxyStats = stats;
    }
    if (!st) causes.push_back(st.error());
    if (stats.Partial) queue->MarkPartial(stats.ReasonCode);
  }

  // The manager keeps running meanwhile, so a connection lost just before
  // the stop can still come back and have its events replayed.
  {
    auto [drain_ctx, cancel] = with_timeout(Context::background(), options.AckDrainTimeout);
    auto [stats, st] = queue->Drain(drain_ctx);
    cancel();
    if (!st) causes.push_back(st.error());
  }

  if (auto st = reportPartialCapture(); !st) causes.push_back(st.error());

  cancelRun();
  closeCurrentConnector();
  {
    std::unique_lock l(signalMu);
    signalCv.wait(l, [&] { return managerDone.has_value(); });
    if (!*managerDone) causes.push_back(managerDone->error());
  }

  const bool partial = queue->Stats().Partial;
  if (auto st = writeSafeManifest("open", partial ? "partial" : "complete"); !st) causes.push_back(st.error());

  ChallengeProxySnapshot snapshot = Snapshot();
  Status err;
  if (causes.size() == 1) {
    err = fail(causes.front());
  } else if (!causes.empty()) {
    err = fail(Error::join(std::move(causes)));
  }
  {
    std::unique_lock l(stopMu);
    stopSnapshot = snapshot;
    stopErr = err;
  }
  challengeProxyLog().info(
      "challenge observation proxy stopped",
      {{"challenge_id", workspace.challenge_id},
       {"version", workspace.version},
       {"session_id", sessionID},
       {"events", snapshot.EventsHandled},
       {"acknowledged", snapshot.AcknowledgedEvents},
       {"pending", snapshot.PendingEvents},
       {"partial", snapshot.Partial},
       {"reason", snapshot.ReasonCode.empty() ? std::string() : challenge::boundedReasonCode(snapshot.ReasonCode)},
       {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)}});
  stopDone.fire();
}

Status ChallengeProxy::Run::reportPartialCapture() {
  if (!queue->Stats().Partial) return {};
  std::shared_ptr<Connector> conn;
  {
    std::lock_guard d(deliveryMu);
    conn = connector;
  }
  if (!conn) return failf("challenge proxy: partial capture status could not be delivered");
  const protocol::Message status = queue->CaptureStatus(sessionID, deps.now().utc());
  auto [ctx, cancel] = with_timeout(Context::background(), kChallengeCaptureStatusTimeout);
  auto st = conn->SendContext(ctx, status);
  cancel();
  if (!st) return fail(wrap(st.error(), "challenge proxy: report partial capture"));
  return {};
}

std::pair<ChallengeProxySnapshot, Status> ChallengeProxy::Run::Stop(const Context& ctx) {
  beginShutdown();
  if (stopDone.wait_or(ctx)) {
    std::shared_lock l(stopMu);
    return {stopSnapshot, stopErr};
  }
  return {Snapshot(), fail(wrap(ctx.err().value_or(Error(kCanceled)), "challenge proxy stop"))};
}

void ChallengeProxy::Run::stopOnCallerCancellation() {
  std::lock_guard l(stopStartMu);
  if (cancelCleanupStarted || stopDone.fired()) return;
  cancelCleanupStarted = true;
  cancelCleanupThread = std::thread([self = shared_from_this()] {
    auto [ctx, cancel] = with_timeout(Context::background(), self->options.AckDrainTimeout + kChallengeProxyStopTimeout);
    auto result = self->Stop(ctx);
    cancel();
    if (!result.second) {
      challengeProxyLog().warn("challenge observation cancellation cleanup failed",
                               {{"session_id", self->sessionID}, {"reason", "shutdown_error"}});
    }
  });
}

}  // namespace brelvox::client
