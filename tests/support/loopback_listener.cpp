#include "support/loopback_listener.h"

#include <sys/socket.h>

namespace brelvox::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

LoopbackListener::LoopbackListener(net::io_context& ioc) : ioc_(ioc), acceptor_(ioc) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::start(Serve serve) {
  serve_ = std::move(serve);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

std::size_t LoopbackListener::accepted() const {
  std::lock_guard lk(mu);
  return next_id_ - 1;
}

bool LoopbackListener::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, d, [&] { return stopping; });
}

void LoopbackListener::hold_until_stopped() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return stopping; });
}

void LoopbackListener::accept_loop() {
  for (;;) {
    tcp::socket sock(ioc_);
    error_code ec;
    acceptor_.accept(sock, ec);
    std::lock_guard lk(mu);
    if (stopping) return;
    if (ec) continue;
    std::uint64_t id = next_id_++;
    live_fds_[id] = sock.native_handle();
    conn_threads_.emplace_back([this, id, s = std::move(sock)]() mutable {
      serve_(id, s);
      // Forget the descriptor before the socket closes so stop never touches a reused number.
      {
        std::lock_guard l(mu);
        live_fds_.erase(id);
      }
      error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
    });
  }
}

bool LoopbackListener::begin_stop() {
  {
    std::lock_guard lk(mu);
    if (stopping) return false;
    stopping = true;
    for (const auto& [id, fd] : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv.notify_all();
  return true;
}

void LoopbackListener::finish_stop() {
  // Wake the blocking accept with a connection of our own.
  {
    error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  error_code ec;
  acceptor_.close(ec);
}

}  // namespace brelvox::test
