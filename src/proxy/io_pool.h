#pragma once
// Internal: the io_context of one proxy and the owned threads that run it,
// about one per core (2 to 4): every connection, exchange and tunnel is a
// coroutine chain on a strand of this context, so no thread ever waits on
// another. Work that must block (signing a leaf certificate for a new host)
// goes to a separate small pool and comes back to its strand by a completion.

#include <memory>
#include <optional>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's coroutines need it with GCC 12
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace brelvox::proxy::detail {

class IoPool {
 public:
  // threads <= 0: a small number fitted to the machine (2 to 4).
  // offload_threads > 0: that many threads for blocking work.
  explicit IoPool(int threads = 0, int offload_threads = 0);
  // A shared pool whose last owner may let go inside one of its own
  // handlers: the pool is then destroyed on a thread of its own, since it
  // cannot join the thread it runs on. At exit the process waits (a few
  // seconds at most) for every pool still alive to be destroyed.
  static std::shared_ptr<IoPool> Make(int threads = 0, int offload_threads = 0);
  // Waits for the blocking work under way, then stops the context and joins
  // the threads. Must not run on one of them.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  // The pool for blocking work; null when made without one.
  boost::asio::thread_pool* offload() { return offload_ ? &*offload_ : nullptr; }
  // Whether the calling thread is one of this pool's (offload ones included).
  bool on_pool_thread() const;

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  // After the context: destroyed first, once its jobs have handed their
  // results to the context. Mutable: on_pool_thread asks for its executor.
  mutable std::optional<boost::asio::thread_pool> offload_;
};

}  // namespace brelvox::proxy::detail
