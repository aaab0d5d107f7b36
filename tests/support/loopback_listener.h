#pragma once
// What the fake servers share beneath their protocols: a listening socket on
// 127.0.0.1 (an ephemeral port), a thread of its own for each accepted
// connection, and a stop that wakes everything blocked on the server and joins
// every thread.
//
// `mu` and `cv` are the server's own lock and condition too: a server keeps
// its records under `mu` and notifies `cv`, so one stop wakes its waits as
// well as the listener's.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brelvox::test {

class LoopbackListener {
 public:
  // Runs on the connection's own thread; may move the socket away. Once it
  // returns the listener forgets the descriptor, then closes what is left.
  using Serve = std::function<void(std::uint64_t id, boost::asio::ip::tcp::socket& sock)>;

  // Listens at once; accepted sockets belong to ioc.
  explicit LoopbackListener(boost::asio::io_context& ioc);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts accepting: connections are numbered 1, 2, ... in accept order.
  void start(Serve serve);
  // Connections accepted so far.
  std::size_t accepted() const;

  // Sleeps for d unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d);
  // Blocks until the server stops (an answer that never comes).
  void hold_until_stopped();

  // Marks the server stopping, ends every live connection's transport and
  // wakes every wait on cv. False when it was stopping already.
  bool begin_stop();
  // Wakes the accept, joins every thread and closes the listening socket.
  void finish_stop();
  void stop() {
    if (begin_stop()) finish_stop();
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;  // under mu

 private:
  void accept_loop();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Serve serve_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, int> live_fds_;  // connection id -> socket, for waking on stop
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

// The requests a server received, and the handler that answers them, kept
// under the listener's lock.
template <class Request, class Handler>
class HandledRequests {
 public:
  explicit HandledRequests(LoopbackListener& listener) : l_(listener) {}

  // Records the request; returns the handler to answer it with.
  Handler record(const Request& req) {
    Handler h;
    {
      std::lock_guard lk(l_.mu);
      received_.push_back(req);
      h = handler_;
    }
    l_.cv.notify_all();
    return h;
  }
  void set_handler(Handler handler) {
    std::lock_guard lk(l_.mu);
    handler_ = std::move(handler);
  }
  std::vector<Request> all() const {
    std::lock_guard lk(l_.mu);
    return received_;
  }
  std::size_t count() const {
    std::lock_guard lk(l_.mu);
    return received_.size();
  }
  // Until at least n requests have arrived or the timeout passes.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(l_.mu);
    return l_.cv.wait_for(lk, timeout, [&] { return received_.size() >= n; });
  }

 private:
  LoopbackListener& l_;
  Handler handler_;
  std::vector<Request> received_;
};

}  // namespace brelvox::test
