#pragma once
// Internal: the io_context of one proxy and the owned threads that run it.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brelvox::proxy::detail {

class IoPool {
 public:
  // threads <= 0: a small number fitted to the machine (2 to 4).
  explicit IoPool(int threads = 0);
  // A shared pool whose last owner may let go inside one of its own
  // handlers: the pool is then destroyed on a thread of its own, since it
  // cannot join the thread it runs on. At exit the process waits (a few
  // seconds at most) for every pool still alive to be destroyed.
  static std::shared_ptr<IoPool> Make(int threads = 0);
  // Stops the context and joins the threads. Must not run on one of them.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  // Whether the calling thread is one of this pool's.
  bool on_pool_thread() const;

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace brelvox::proxy::detail
