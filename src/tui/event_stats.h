#pragma once
// Live counters of the AI events a session has forwarded to the master
// server.
//
// The root command makes one shared object for the whole program run and
// gives it to the session runner (which counts into it with UpdateSafe after
// each event it has sent) and to the interface (which reads it only through
// SnapshotSafe). Nothing resets it between matches. Update and Total take no
// lock: they are for private values and copies.

#include <cstdint>
#include <mutex>
#include <string>

#include <string_view>

namespace brelvox::proxy {
struct AIEvent;
}

namespace brelvox::tui {

class EventStats {
 public:
  EventStats() = default;
  // Copies take the counters, never the lock: a copy has a fresh, unlocked
  // mutex. Copying a shared object is only safe through SnapshotSafe.
  EventStats(const EventStats& o) { assign(o); }
  EventStats& operator=(const EventStats& o) {
    if (this != &o) assign(o);
    return *this;
  }

  std::int64_t APIRequests = 0;        // "user_message" events
  std::int64_t AssistantMessages = 0;  // "assistant_message" events
  std::int64_t ToolUses = 0;           // "tool_use" events
  std::int64_t Errors = 0;             // "error" events
  std::int64_t InputTokens = 0;        // "input_tokens" of user and assistant messages
  std::int64_t OutputTokens = 0;       // "output_tokens" of assistant messages
  std::string LastError;               // latest non-empty "user_message" text of an error event (raw)

  // Counts one event, without the lock. Token values that are missing, not
  // numbers, negative, not finite or beyond 64 bits count as 0; floating-point
  // values are truncated toward zero; sums stop at the largest value instead
  // of wrapping.
  void Update(const proxy::AIEvent& ev);
  // Update under the lock.
  void UpdateSafe(const proxy::AIEvent& ev);
  // A consistent copy taken under the lock.
  EventStats SnapshotSafe() const;
  // APIRequests + AssistantMessages + ToolUses + Errors (no lock; saturating).
  std::int64_t Total() const;

 private:
  void assign(const EventStats& o);
  mutable std::mutex mu;
};

// The value of one token metadata entry as counted (0 when unusable).
std::int64_t tokenCount(const proxy::AIEvent& ev, std::string_view key);

}  // namespace brelvox::tui
