#include "ui/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brelvox::ui {

namespace {

class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool;
    return pool;
  }

  void submit(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    // Every waiting job needs a thread of its own, or it would queue behind
    // a slow command.
    if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { loop(); });
    }
    cv_.notify_one();
  }

 private:
  // Beyond this many busy threads, further commands wait their turn.
  static constexpr std::size_t kMaxThreads = 128;

  WorkerPool() = default;
  ~WorkerPool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

void run_on_worker(std::function<void()> job) { WorkerPool::instance().submit(std::move(job)); }

}  // namespace brelvox::ui
