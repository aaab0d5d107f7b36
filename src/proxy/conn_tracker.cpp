#include "proxy/conn_tracker.h"

#include <vector>

namespace brelvox::proxy::detail {

std::uint64_t ConnTracker::Add(std::weak_ptr<Closable> c) {
  std::lock_guard lock(mu_);
  if (closing_) return 0;
  std::uint64_t id = next_++;
  conns_.emplace(id, std::move(c));
  return id;
}

void ConnTracker::Remove(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  conns_.erase(id);
  if (conns_.empty()) cv_.notify_all();
}

void ConnTracker::ShutdownAll(bool force) {
  std::vector<std::shared_ptr<Closable>> live;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, w] : conns_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  // Outside the lock: dropping the last reference runs a destructor that
  // calls Remove.
  for (auto& c : live) c->Shutdown(force);
  live.clear();
}

bool ConnTracker::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return conns_.empty(); });
}

void ConnTracker::Reopen() {
  std::lock_guard lock(mu_);
  closing_ = false;
}

std::size_t ConnTracker::Size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace brelvox::proxy::detail
