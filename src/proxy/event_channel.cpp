#include "proxy/event_channel.h"

#include <string>

#include "proxy/proxy_log.h"

namespace brelvox::proxy {

bool EventChannel::TrySend(AIEvent ev) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(ev));
  }
  cv_.notify_one();
  return true;
}

RecvStatus EventChannel::TryRecv(AIEvent& out) {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return RecvStatus::kEvent;
  }
  return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
}

RecvStatus EventChannel::Recv(const Context& ctx, AIEvent& out) {
  // The done callback takes the lock before notifying, so a wake-up cannot
  // fall between the check of ctx and the wait.
  auto reg = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return RecvStatus::kEvent;
    }
    if (closed_) return RecvStatus::kClosed;
    if (ctx.done()) return RecvStatus::kDone;
    cv_.wait(lock);
  }
}

void EventChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t EventChannel::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void EventSink::Stamp(AIEvent& ev, std::string_view agent_type) {
  if (ev.Timestamp.is_zero()) ev.Timestamp = Time::now_local();
  ev.AgentType = std::string(agent_type);
}

bool EventSink::Offer(AIEvent ev, std::string_view producer) {
  std::string kind = ev.EventKind;
  if (channel_->TrySend(std::move(ev))) return true;
  Drop(producer, kind);
  return false;
}

bool EventSink::Emit(AIEvent ev, std::string_view agent_type, std::string_view producer) {
  Stamp(ev, agent_type);
  return Offer(std::move(ev), producer);
}

void EventSink::Drop(std::string_view producer, std::string_view kind) {
  std::int64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  Log().warn(std::string(producer) + ": events channel full, dropping event",
             {{"kind", kind}, {"total_dropped", total}});
}

}  // namespace brelvox::proxy
