#include "proxy/worker_pool.h"

#include <chrono>

namespace brelvox::proxy::detail {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(60);
}

void WorkerPool::Submit(std::function<void()> task) {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
    tasks_.push_back(std::move(task));
    ++busy_;
    // Every queued task needs a waiting worker of its own.
    if (tasks_.size() > idle_) {
      auto& w = workers_.emplace_back();
      w.thread = std::thread([this, self = &w] { Run(self); });
    } else {
      cv_.notify_one();
    }
  }
  for (auto& t : finished) t.join();
}

void WorkerPool::ReapLocked(std::list<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Run(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait_for(lock, kIdleExit, [&] { return !tasks_.empty() || joining_; });
    --idle_;
    if (tasks_.empty()) {
      // Idle too long, or joining.
      self->exited = true;
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
    --busy_;
    idle_cv_.notify_all();
  }
}

void WorkerPool::Join() {
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return busy_ == 0; });
    joining_ = true;
    cv_.notify_all();
    for (auto& w : workers_) threads.push_back(std::move(w.thread));
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  workers_.clear();
  idle_ = 0;
  joining_ = false;
}

std::size_t WorkerPool::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace brelvox::proxy::detail
