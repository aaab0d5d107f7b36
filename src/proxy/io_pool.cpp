#include "proxy/io_pool.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

#include "base/unhandled.h"

namespace brelvox::proxy::detail {
namespace {

// Pools that must be destroyed off their own threads are destroyed on
// threads kept here, so that the process joins them before it exits: a
// detached one could still be tearing down TLS streams while OpenSSL cleans
// up at exit. The reaper is made on first use, which comes after OpenSSL's
// start-up (a pool serves TLS before it can be let go on its own thread), so
// it is destroyed, and joins, before OpenSSL's cleanup runs.
class PoolReaper {
 public:
  static PoolReaper& instance() {
    // The state outlives the joiner on purpose: a pool let go during exit,
    // after the joiner ran, still finds a valid (closed) reaper.
    static auto* reaper = new PoolReaper;
    static Joiner joiner{reaper};
    return *reaper;
  }

  void destroy(IoPool* pool) {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Exit is already under way; nothing can wait for this thread now.
      std::thread([pool] { delete pool; }).detach();
      return;
    }
    std::erase_if(threads_, [](Entry& e) {
      if (!e.done->load()) return false;
      e.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::thread([pool, done] {
                               delete pool;
                               done->store(true);
                             }),
                             done});
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Joiner {
    PoolReaper* reaper;
    ~Joiner() { reaper->join_all(); }
  };

  void join_all() {
    std::list<Entry> pending;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending.swap(threads_);
    }
    for (auto& e : pending) e.thread.join();
  }

  std::mutex mu_;
  bool closed_ = false;
  std::list<Entry> threads_;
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
