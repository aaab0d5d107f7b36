#pragma once
// The proxy's bounded event queue and its drop counter.
//
// Producers (adapters on connection threads, the event bridge) offer events
// without ever waiting: when the queue is full the event is dropped and
// counted, so a slow owner can cost events but never slow the agent down.
// One owner thread receives.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "proxy/ai_event.h"

namespace brelvox::proxy {

// How many events a proxy's queue holds before it drops new ones.
inline constexpr std::size_t kEventsBufferSize = 1000;

enum class RecvStatus {
  kEvent,   // an event was taken
  kEmpty,   // TryRecv: nothing waiting
  kClosed,  // the queue is closed and empty
  kDone,    // Recv: the context ended first
};

// A first-in first-out queue of AIEvent, safe for many writers and readers.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = kEventsBufferSize) : capacity_(capacity) {}

  // Queues ev when there is room; false when full or closed. Never waits.
  bool TrySend(AIEvent ev);
  // The next waiting event without waiting.
  RecvStatus TryRecv(AIEvent& out);
  // Waits for the next event, the queue's closing, or ctx's end. When an
  // event and ctx's end are both ready, either may be reported.
  RecvStatus Recv(const Context& ctx, AIEvent& out);
  // Later sends fail; waiting events can still be received.
  void Close();

  bool Closed() const;
  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AIEvent> queue_;
  bool closed_ = false;
};

// The queue of one proxy with its drop counter, shared by
// every producer of that proxy.
class EventSink {
 public:
  explicit EventSink(std::size_t capacity = kEventsBufferSize)
      : channel_(std::make_shared<EventChannel>(capacity)) {}

  const std::shared_ptr<EventChannel>& Channel() const { return channel_; }
  std::int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // A zero time becomes now (local time); the agent type becomes agent_type.
  static void Stamp(AIEvent& ev, std::string_view agent_type);
  // Offers ev without waiting; on a full queue, Drop(producer, kind).
  // Returns whether it was queued.
  bool Offer(AIEvent ev, std::string_view producer);
  // Stamp then Offer.
  bool Emit(AIEvent ev, std::string_view agent_type, std::string_view producer);
  // Counts one dropped event and logs "<producer>: events channel full,
  // dropping event" with kind and total_dropped.
  void Drop(std::string_view producer, std::string_view kind);

 private:
  std::shared_ptr<EventChannel> channel_;
  std::atomic<std::int64_t> dropped_{0};
};

}  // namespace brelvox::proxy
