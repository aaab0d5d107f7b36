#pragma once
// Internal: runs one asynchronous operation on an I/O object's executor and
// waits for it on the calling thread (a handler's worker, never an I/O
// thread). The operation is started inside the executor, so it never races
// with the other operations of that object.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace brelvox::proxy::detail {

struct OpResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// start(done) begins the operation; done(ec, n) must be called exactly once.
template <class Executor, class Start>
OpResult RunBlocking(const Executor& ex, Start&& start) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    OpResult result;
  };
  auto st = std::make_shared<State>();
  boost::asio::post(ex, [st, start = std::forward<Start>(start)]() mutable {
    start([st](boost::system::error_code ec, std::size_t n) {
      {
        std::lock_guard lock(st->mu);
        st->result = {ec, n};
        st->done = true;
      }
      st->cv.notify_one();
    });
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done; });
  return st->result;
}

}  // namespace brelvox::proxy::detail
