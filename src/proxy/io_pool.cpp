#include "proxy/io_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <openssl/ssl.h>

#include "base/unhandled.h"

namespace brelvox::proxy::detail {
namespace {

// A pool thread still tearing down TLS streams while OpenSSL cleans up at
// exit would crash, so the process waits at exit for the pools still alive
// (a connection finishing after its proxy stopped holds its pool) and for
// the threads that destroy pools let go on their own threads. The reaper is
// made with the first pool, after OpenSSL's start-up (whose exit handler is
// then registered first and runs last), so its wait runs before OpenSSL's
// cleanup. Destroying threads are detached and counted rather than joined:
// a finished thread nobody joined is a leak to ThreadSanitizer.
class PoolReaper {
 public:
  static PoolReaper& instance() {
    // The state outlives the waiter on purpose: a pool let go during exit,
    // after the waiter ran, still finds a valid (closed) reaper.
    static auto* reaper = [] {
      // OpenSSL's exit handler goes in first, so that it runs after the wait.
      OPENSSL_init_ssl(0, nullptr);
      return new PoolReaper;
    }();
    static Waiter waiter{reaper};
    return *reaper;
  }

  void pool_started() {
    std::lock_guard lock(mu_);
    ++live_;
  }
  void pool_ended() {
    std::lock_guard lock(mu_);
    --live_;
    idle_.notify_all();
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
      --running_;
      idle_.notify_all();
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
    // Bounded, so that a pool whose owner never lets go cannot hold the exit.
    idle_.wait_for(lock, kExitWait, [this] { return running_ == 0 && live_ == 0; });
  }

  static constexpr std::chrono::seconds kExitWait{5};

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int running_ = 0;  // destroying threads
  int live_ = 0;     // pools made and not yet destroyed
};

}  // namespace

IoPool::IoPool(int threads, int offload_threads) {
  PoolReaper::instance().pool_started();
  if (offload_threads > 0) offload_.emplace(static_cast<std::size_t>(offload_threads));
  if (threads <= 0) threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4);
  // Every lane exists before any thread starts: a thread may look at them all.
  for (int i = 0; i < threads; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes_) {
    lane->thread = std::thread([ioc = &lane->ioc] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          // Handlers do not throw by design; keep serving if one ever does.
          report_unhandled("proxy I/O handler");
        }
      }
    });
  }
}

boost::asio::io_context& IoPool::next_context() {
  return lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->ioc;
}

boost::asio::io_context& IoPool::context_of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  for (auto& lane : lanes_) {
    if (&lane->ioc == &ctx) return lane->ioc;
  }
  return context();
}

std::shared_ptr<IoPool> IoPool::Make(int threads, int offload_threads) {
  return std::shared_ptr<IoPool>(new IoPool(threads, offload_threads), [](IoPool* pool) {
    if (pool->on_pool_thread()) {
      PoolReaper::instance().destroy(pool);
    } else {
      delete pool;
    }
  });
}

IoPool::~IoPool() {
  // A blocking job hands its result to the context, which must still run.
  if (offload_) offload_->join();
  for (auto& lane : lanes_) {
    lane->guard.reset();
    lane->ioc.stop();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  PoolReaper::instance().pool_ended();
}

bool IoPool::on_pool_thread() const {
  if (offload_ && offload_->get_executor().running_in_this_thread()) return true;
  auto id = std::this_thread::get_id();
  return std::any_of(lanes_.begin(), lanes_.end(), [&](const auto& lane) { return lane->thread.get_id() == id; });
}

}  // namespace brelvox::proxy::detail
