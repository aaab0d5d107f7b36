#include "challenge/pending_event_queue.h"

#include <algorithm>

#include "base/text.h"
#include "protocol/log_code.h"

namespace brelvox::challenge {

namespace {

using Clock = std::chrono::steady_clock;

Error invalid(std::string_view what) {
  return Error::with_sentinel(fmt::format("{}: {}", ErrPendingEventInvalid.text, what), ErrPendingEventInvalid);
}

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string log_id(std::string_view id) { return protocol::boundedLogCode(id); }

}  // namespace

const logging::Logger& connectorLog() {
  static const logging::Logger logger = logging::For("connector");
  return logger;
}

Result<std::string> reliableEventID(const protocol::Message& msg) {
  if (msg.type != protocol::kTypeAIEvent || !msg.ai_event) return fail(invalid("expected ai_event message"));
  const std::string_view id = trim_space(msg.ai_event->event_id);
  if (!protocol::validWireIdentifier(id)) return fail(invalid("event ID must be a bounded identifier"));
  if (!protocol::validWireIdentifier(msg.ai_event->event_kind) ||
      !protocol::validWireIdentifier(msg.ai_event->agent_type)) {
    return fail(invalid("event kind and agent type must be bounded identifiers"));
  }
  return std::string(id);
}

std::string boundedReasonCode(std::string_view reason) {
  const std::string_view code = trim_space(reason);
  if (code.empty() || code.size() > 64) return std::string(ReasonClientPartial);
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::string(ReasonClientPartial);
  }
  return std::string(code);
}

Result<std::unique_ptr<PendingEventQueue>> NewPendingEventQueue(int max_pending) {
  if (max_pending <= 0) return fail(invalid("max pending must be positive"));
  std::unique_ptr<PendingEventQueue> q(new PendingEventQueue(max_pending));
  q->pending_.reserve(static_cast<std::size_t>(max_pending));
  return q;
}

Status PendingEventQueue::Add(const protocol::Message& msg) {
  auto id = reliableEventID(msg);
  if (!id) return fail(id.error());
  // Our writer cannot fail (invalid UTF-8 becomes U+FFFD), so there is no
  // encoding error to report.
  std::string encoded = protocol::EncodeMessage(msg);
  const std::size_t payload_bytes = encoded.size();

  std::unique_lock l(mu_);
  if (payload_bytes > kMaxPendingEventBytes) {
    markPartialLocked(ReasonEventTooLarge);
    ++dropped_;
    signalLocked();
    l.unlock();
    connectorLog().warn("challenge event too large to queue", {{"event_id", log_id(*id)},
                                                              {"payload_bytes", payload_bytes},
                                                              {"limit_bytes", kMaxPendingEventBytes},
                                                              {"reason", ReasonEventTooLarge}});
    return fail(Error(ErrPendingEventTooLarge));
  }
  if (auto it = pending_.find(*id); it != pending_.end()) {
    if (it->second.encoded == encoded) {
      l.unlock();
      connectorLog().warn("challenge event already pending",
                          {{"event_id", log_id(*id)}, {"reason", "duplicate_enqueue"}});
      return {};
    }
    return fail(invalid("event ID reused with different payload"));
  }
  if (pending_.size() >= static_cast<std::size_t>(max_pending_)) {
    partial_ = true;
    if (reason_code_.empty()) reason_code_ = ReasonQueueOverflow;
    ++dropped_;
    const std::size_t pending = pending_.size();
    l.unlock();
    connectorLog().warn("challenge event queue saturated",
                        {{"event_id", log_id(*id)}, {"pending_count", pending}, {"reason", "queue_overflow"}});
    return fail(Error(ErrPendingEventQueueFull));
  }
  pending_.emplace(*id, PendingEvent{std::move(encoded), Clock::now()});
  order_.push_back(*id);
  signalLocked();
  const std::size_t pending = pending_.size();
  l.unlock();
  connectorLog().debug("challenge event queued", {{"event_id", log_id(*id)},
                                                  {"event_kind", log_id(msg.ai_event->event_kind)},
                                                  {"payload_bytes", payload_bytes},
                                                  {"pending_count", pending}});
  return {};
}

Result<bool> PendingEventQueue::Acknowledge(const protocol::ChallengeEventAckMsg& ack) {
  if (!protocol::validWireIdentifier(ack.event_id) || !ack.persisted || ack.sequence <= 0) {
    return fail(Error(ErrPendingEventAckInvalid));
  }
  std::unique_lock l(mu_);
  auto it = pending_.find(ack.event_id);
  if (it == pending_.end()) {
    l.unlock();
    connectorLog().warn("challenge event acknowledgement had no pending entry",
                        {{"event_id", ack.event_id},
                         {"sequence", ack.sequence},
                         {"duplicate", ack.duplicate},
                         {"reason", "duplicate_or_stale_ack"}});
    return false;
  }
  const std::int64_t latency_ms = millis_since(it->second.queued_at);
  pending_.erase(it);
  removeOrderLocked(ack.event_id);
  ++acked_;
  signalLocked();
  const std::size_t pending = pending_.size();
  const std::int64_t acked = acked_;
  l.unlock();
  connectorLog().debug("challenge event acknowledged", {{"event_id", ack.event_id},
                                                        {"sequence", ack.sequence},
                                                        {"duplicate", ack.duplicate},
                                                        {"ack_latency_ms", latency_ms},
                                                        {"pending_count", pending},
                                                        {"acknowledged_count", acked}});
  return true;
}

std::deque<std::pair<std::string, std::string>> PendingEventQueue::snapshot() const {
  std::lock_guard l(mu_);
  std::deque<std::pair<std::string, std::string>> out;
  for (const auto& id : order_) {
    if (auto it = pending_.find(id); it != pending_.end()) out.emplace_back(id, it->second.encoded);
  }
  return out;
}

void PendingEventQueue::dropUnreplayable(const std::string& id, std::size_t bytes, const Error& why) {
  {
    std::lock_guard l(mu_);
    // An acknowledgement may have taken it meanwhile: then it went out.
    if (pending_.erase(id) == 0) return;
    removeOrderLocked(id);
    ++dropped_;
    markPartialLocked(ReasonReplayError);
    signalLocked();
  }
  connectorLog().warn("challenge event dropped from replay", {{"event_id", log_id(id)},
                                                             {"payload_bytes", bytes},
                                                             {"reason", ReasonReplayError},
                                                             {"error", why.text()}});
}

std::pair<int, Status> PendingEventQueue::Replay(const Context& ctx, const Sender& send) {
  if (!send) return {0, fail(invalid("replay requires context and sender"))};
  const auto events = snapshot();
  connectorLog().info("replaying pending challenge events", {{"pending_count", events.size()}});
  int sent = 0;
  for (const auto& [id, encoded] : events) {
    auto msg = protocol::DecodeMessage(encoded, kMaxPendingEventBytes);
    if (!msg) {
      // Not the connection's fault: stopping here would stop every replay
      // after it, on every connection to come.
      dropUnreplayable(id, encoded.size(), msg.error());
      continue;
    }
    Status st = send(ctx, *msg);
    if (!st) {
      connectorLog().warn("challenge event replay interrupted",
                          {{"sent_count", sent}, {"pending_count", events.size()}, {"reason", "transport_error"}});
      return {sent, st};
    }
    ++sent;
  }
  return {sent, {}};
}

std::pair<PendingEventStats, Status> PendingEventQueue::Drain(const Context& ctx) {
  const auto start = Clock::now();
  connectorLog().info("draining pending challenge events", {{"pending_count", Stats().Pending}});
  // Declared before the lock so that it is released (which waits for a
  // callback that is running, and that callback takes the lock) only after
  // the lock is.
  DoneRegistration woken = ctx.on_done([this] {
    std::lock_guard l(mu_);
    changed_.notify_all();
  });
  std::unique_lock l(mu_);
  changed_.wait(l, [&] { return pending_.empty() || ctx.done(); });
  if (pending_.empty()) {
    PendingEventStats stats = statsLocked();
    l.unlock();
    connectorLog().info("pending challenge events drained",
                        {{"acknowledged_count", stats.Acknowledged}, {"duration_ms", millis_since(start)}});
    return {stats, {}};
  }
  l.unlock();
  MarkPartial(ReasonAckTimeout);
  const PendingEventStats stats = Stats();
  connectorLog().warn("pending challenge event drain incomplete", {{"pending_count", stats.Pending},
                                                                   {"acknowledged_count", stats.Acknowledged},
                                                                   {"duration_ms", millis_since(start)},
                                                                   {"reason", "ack_timeout"}});
  const Error cause = ctx.err().value_or(Error(kCanceled));
  return {stats, fail(Error::with_sentinel(fmt::format("{}: {}", ErrPendingEventDrain.text, cause.text()),
                                           ErrPendingEventDrain))};
}

void PendingEventQueue::MarkPartial(std::string_view reason) {
  const std::string code = boundedReasonCode(reason);
  std::lock_guard l(mu_);
  markPartialLocked(code);
  signalLocked();
}

PendingEventStats PendingEventQueue::Stats() const {
  std::lock_guard l(mu_);
  return statsLocked();
}

protocol::Message PendingEventQueue::CaptureStatus(std::string_view session_id, const Time& at) const {
  const PendingEventStats stats = Stats();
  protocol::ChallengeCaptureStatusMsg status;
  status.session_id = std::string(session_id);
  status.capture_completeness = stats.Partial ? "partial" : "complete";
  status.dropped_events = stats.Dropped;
  status.pending_events = stats.Pending;
  status.reason_code = stats.ReasonCode;
  status.timestamp = at;
  protocol::Message msg;
  msg.type = std::string(protocol::kTypeChallengeCaptureStatus);
  msg.challenge_capture_status = std::move(status);
  return msg;
}

void PendingEventQueue::markPartialLocked(std::string_view code) {
  partial_ = true;
  if (reason_code_.empty()) reason_code_ = std::string(code);
}

void PendingEventQueue::signalLocked() { changed_.notify_all(); }

void PendingEventQueue::removeOrderLocked(const std::string& id) {
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
}

PendingEventStats PendingEventQueue::statsLocked() const {
  return PendingEventStats{static_cast<int>(pending_.size()), acked_, dropped_, partial_, reason_code_};
}

}  // namespace brelvox::challenge
