#pragma once
// The AI events of one observation run that were handed to the server and
// not yet acknowledged: kept until their acknowledgement arrives, sent again
// after every reconnect, waited for at the end. The queue also holds the
// run's "partial capture" verdict (the first reason recorded wins).
//
// In memory only: events still pending when the process ends are lost. One
// lock guards everything, and it is never held while encoding, sending or
// waiting. Every operation may be called from any thread at any time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "logging/logging.h"
#include "protocol/message.h"

namespace brelvox::challenge {

inline const Sentinel ErrPendingEventQueueFull{"connector: pending event queue full"};
inline const Sentinel ErrPendingEventInvalid{"connector: invalid pending event"};
inline const Sentinel ErrPendingEventAckInvalid{"connector: invalid event acknowledgement"};
inline const Sentinel ErrPendingEventDrain{"connector: pending event drain incomplete"};
inline const Sentinel ErrPendingEventTooLarge{"connector: pending event too large"};

// The largest wire encoding of one event the queue holds. It is also the
// limit under which a stored event is read back for a replay: an event the
// queue took must be one it can send again, or every replay after a
// disconnect would stop on it and nothing captured later would go out.
inline constexpr std::size_t kMaxPendingEventBytes = json::kDefaultMaxBytes;

// Reason codes of a partial capture recorded here.
inline constexpr std::string_view ReasonQueueOverflow = "queue_overflow";
inline constexpr std::string_view ReasonAckTimeout = "ack_timeout";
inline constexpr std::string_view ReasonClientPartial = "client_partial";
inline constexpr std::string_view ReasonEventTooLarge = "event_too_large";
inline constexpr std::string_view ReasonReplayError = "replay_error";

// "connector": the queue and the observation connection.
const logging::Logger& connectorLog();

struct PendingEventStats {
  int Pending = 0;
  std::int64_t Acknowledged = 0;
  std::int64_t Dropped = 0;
  bool Partial = false;
  std::string ReasonCode;  // empty while the capture is complete
  friend bool operator==(const PendingEventStats&, const PendingEventStats&) = default;
};

class PendingEventQueue {
 public:
  using Sender = std::function<Status(const Context&, const protocol::Message&)>;

  PendingEventQueue(const PendingEventQueue&) = delete;
  PendingEventQueue& operator=(const PendingEventQueue&) = delete;

  // Queues an "ai_event" message under its trimmed event id. The same event
  // added again unchanged succeeds without change; another payload under a
  // pending id fails (ErrPendingEventInvalid). A full queue refuses the
  // newest event with ErrPendingEventQueueFull itself and marks the capture
  // partial ("queue_overflow"). An event whose encoding is over
  // kMaxPendingEventBytes is refused the same way with
  // ErrPendingEventTooLarge ("event_too_large"): counted as dropped, never
  // queued.
  Status Add(const protocol::Message& msg);

  // Removes the event the acknowledgement names; true only when a pending
  // event was removed. An acknowledgement that was not persisted, has no
  // positive sequence or a malformed id is ErrPendingEventAckInvalid; one for
  // an id not pending is harmless (false, no error).
  Result<bool> Acknowledge(const protocol::ChallengeEventAckMsg& ack);

  // Sends every pending event again, oldest first, from a copy taken under
  // the lock; nothing is removed but a stored event that cannot be read back
  // (dropped, counted and logged, capture partial with "replay_error"; the
  // replay goes on with the next). The count sent before the first failure
  // of the sender, and that failure as the sender gave it.
  std::pair<int, Status> Replay(const Context& ctx, const Sender& send);

  // Waits until nothing is pending or ctx ends. When ctx ends first the
  // capture becomes partial ("ack_timeout") and the error wraps
  // ErrPendingEventDrain with ctx's own error.
  std::pair<PendingEventStats, Status> Drain(const Context& ctx);

  // Records that the capture is incomplete; the reason passes
  // boundedReasonCode and only the first one is kept.
  void MarkPartial(std::string_view reason);

  PendingEventStats Stats() const;

  // The "challenge_capture_status" message for the current counters.
  protocol::Message CaptureStatus(std::string_view session_id, const Time& at) const;

 private:
  friend Result<std::unique_ptr<PendingEventQueue>> NewPendingEventQueue(int max_pending);
  explicit PendingEventQueue(int max_pending) : max_pending_(max_pending) {}

  // Only the wire encoding is kept: it is what a repeated Add compares and
  // what a replay sends again (decoded back into the envelope).
  struct PendingEvent {
    std::string encoded;
    std::chrono::steady_clock::time_point queued_at;
  };

  std::deque<std::pair<std::string, std::string>> snapshot() const;  // (id, encoding)
  void dropUnreplayable(const std::string& id, std::size_t bytes, const Error& why);
  void markPartialLocked(std::string_view code);
  void signalLocked();
  void removeOrderLocked(const std::string& id);
  PendingEventStats statsLocked() const;

  const int max_pending_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, PendingEvent> pending_;
  std::int64_t acked_ = 0;
  std::int64_t dropped_ = 0;
  bool partial_ = false;
  std::string reason_code_;
};

// max_pending of 0 or less: "connector: invalid pending event: max pending
// must be positive".
Result<std::unique_ptr<PendingEventQueue>> NewPendingEventQueue(int max_pending);

// The trimmed event id of an "ai_event" message whose id, event kind and
// agent type are wire identifiers; errors wrap ErrPendingEventInvalid.
Result<std::string> reliableEventID(const protocol::Message& msg);

// The trimmed reason when it is 1 to 64 bytes of a-z, 0-9, "_" and "-";
// otherwise "client_partial".
std::string boundedReasonCode(std::string_view reason);

}  // namespace brelvox::challenge
