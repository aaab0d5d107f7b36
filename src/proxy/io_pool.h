#pragma once
// Internal: the io_contexts of one proxy, each run by one owned thread (about
// one per core, 2 to 4): every connection is pinned to one of them, and its
// exchanges, upstream calls and tunnels are one coroutine chain on that
// thread, so a request never hops between threads and no thread ever waits on
// another. Work that must block (signing a leaf certificate for a new host)
// goes to a separate small pool and comes back to its strand by a completion.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's coroutines need it with GCC 12
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

  // The first context: for what belongs to no connection (the acceptor).
  boost::asio::io_context& context() { return lanes_.front()->ioc; }
  // The contexts in turn, one for each new connection.
  boost::asio::io_context& next_context();
  // The context of the pool that ex runs on; the first one when ex is not
  // one of the pool's (a caller with a context of its own, as tests have).
  boost::asio::io_context& context_of(const boost::asio::any_io_executor& ex);
  // The pool for blocking work; null when made without one.
  boost::asio::thread_pool* offload() { return offload_ ? &*offload_ : nullptr; }
  // Whether the calling thread is one of this pool's (offload ones included).
  bool on_pool_thread() const;

 private:
  struct Lane {
    // One thread runs it: no locking of its own handlers is needed.
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
  // After the context: destroyed first, once its jobs have handed their
  // results to the context. Mutable: on_pool_thread asks for its executor.
  mutable std::optional<boost::asio::thread_pool> offload_;
};

}  // namespace brelvox::proxy::detail
