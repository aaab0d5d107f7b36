#pragma once
// A CONNECT proxy on loopback, for the clients that take their proxy from the
// environment.

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "support/loopback_listener.h"

namespace brelvox::test {

// A CONNECT proxy on loopback. Whatever host a CONNECT names, the tunnel goes
// to 127.0.0.1:<upstream_port>, so names such as "master.test" resolve only
// through it. It records each request head, then answers with `answer`'s
// status line; a 2xx answer relays bytes both ways until either side ends.
class ConnectProxy {
 public:
  struct Seen {
    std::string request_line;
    std::string host;
    std::string proxy_authorization;
  };

  explicit ConnectProxy(std::uint16_t upstream_port, std::string answer = "HTTP/1.1 200 Connection established")
      : upstream_port_(upstream_port), answer_(std::move(answer)) {
    listener_.start([this](std::uint64_t, boost::asio::ip::tcp::socket& sock) { serve(sock); });
  }
  ~ConnectProxy() { listener_.stop(); }

  std::uint16_t port() const { return listener_.port(); }
  std::vector<Seen> seen() const {
    std::lock_guard l(listener_.mu);
    return seen_;
  }

 private:
  static std::string header(std::string_view head, std::string_view name) {
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
      const std::size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      if (line.size() > name.size() && line[name.size()] == ':' && equal_fold_ascii(line.substr(0, name.size()), name)) {
        return std::string(trim_space(line.substr(name.size() + 1)));
      }
      pos = next;
    }
    return "";
  }

  static void relay(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
    char buf[16 << 10];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
      if (ec || boost::asio::write(to, boost::asio::buffer(buf, n), ec) != n || ec) break;
    }
    // Ends the other direction too.
    ::shutdown(from.native_handle(), SHUT_RDWR);
    ::shutdown(to.native_handle(), SHUT_RDWR);
  }

  void serve(boost::asio::ip::tcp::socket& sock) {
    std::string head;
    char c = 0;
    boost::system::error_code ec;
    while (!head.ends_with("\r\n\r\n")) {
      if (sock.read_some(boost::asio::buffer(&c, 1), ec) != 1 || ec || head.size() > 8192) return;
      head.push_back(c);
    }
    {
      std::lock_guard l(listener_.mu);
      seen_.push_back({head.substr(0, head.find("\r\n")), header(head, "Host"), header(head, "Proxy-Authorization")});
    }
    listener_.cv.notify_all();
    if (answer_.empty()) return listener_.hold_until_stopped();
    if (answer_.find(" 2") != 8) {
      boost::asio::write(sock, boost::asio::buffer(answer_ + "\r\nContent-Length: 0\r\n\r\n"), ec);
      return;
    }
    boost::asio::ip::tcp::socket upstream(ioc_);
    upstream.connect({boost::asio::ip::make_address("127.0.0.1"), upstream_port_}, ec);
    if (ec) return;
    boost::asio::write(sock, boost::asio::buffer(answer_ + "\r\n\r\n"), ec);
    std::thread back([&] { relay(upstream, sock); });
    relay(sock, upstream);
    back.join();
  }

  std::uint16_t upstream_port_;
  std::string answer_;  // empty: never answers
  std::vector<Seen> seen_;
  boost::asio::io_context ioc_;
  test::LoopbackListener listener_{ioc_};
};

}  // namespace brelvox::test
