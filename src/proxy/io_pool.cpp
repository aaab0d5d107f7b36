#include "proxy/io_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/unhandled.h"

namespace brelvox::proxy::detail {
namespace {

// Pools that must be destroyed off their own threads are destroyed on
// threads that the process waits for before it exits: one still tearing
// down TLS streams while OpenSSL cleans up at exit would crash. The reaper
// is made on first use, which comes after OpenSSL's start-up (a pool serves
// TLS before it can be let go on its own thread), so its wait runs before
// OpenSSL's cleanup. The threads are detached and counted rather than
// joined, so that the wait does not depend on which exit handler runs first
// (a finished thread nobody joined is a leak to ThreadSanitizer).
class PoolReaper {
 public:
  static PoolReaper& instance() {
    // The state outlives the waiter on purpose: a pool let go during exit,
    // after the waiter ran, still finds a valid (closed) reaper.
    static auto* reaper = new PoolReaper;
    static Waiter waiter{reaper};
    return *reaper;
  }

  void destroy(IoPool* pool) {
    bool counted = false;
    {
      std::lock_guard lock(mu_);
      // Once exit is under way nothing can wait for this thread any more.
      if (!closed_) {
        ++running_;
        counted = true;
      }
    }
    std::thread([this, pool, counted] {
      delete pool;
      if (!counted) return;
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

 private:
  struct Waiter {
    PoolReaper* reaper;
    ~Waiter() { reaper->wait_all(); }
  };

  void wait_all() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int running_ = 0;
};

}  // namespace

IoPool::IoPool(int threads) : guard_(boost::asio::make_work_guard(ioc_)) {
  if (threads <= 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4);
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // Handlers do not throw by design; keep serving if one ever does.
          report_unhandled("proxy I/O handler");
        }
      }
    });
  }
}

std::shared_ptr<IoPool> IoPool::Make(int threads) {
  return std::shared_ptr<IoPool>(new IoPool(threads), [](IoPool* pool) {
    if (pool->on_pool_thread()) {
      PoolReaper::instance().destroy(pool);
    } else {
      delete pool;
    }
  });
}

IoPool::~IoPool() {
  guard_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool IoPool::on_pool_thread() const {
  auto id = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
}

}  // namespace brelvox::proxy::detail
