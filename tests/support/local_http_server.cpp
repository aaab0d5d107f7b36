#include "support/local_http_server.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <exception>
#include <map>

namespace brelvox::test {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_header(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equal_fold(k, name)) return true;
  }
  return false;
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return {};
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

struct LocalHttpServer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;
  std::vector<ReceivedRequest> received;
  bool stopping = false;
  std::uint64_t next_conn = 1;
  std::map<std::uint64_t, int> live_fds;  // connection id -> socket, for waking on stop
  std::vector<std::thread> conn_threads;
  std::thread accept_thread;

  // Sleeps for d unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  void accept_loop() {
    for (;;) {
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lk(mu);
      if (stopping) return;
      if (ec) continue;
      std::uint64_t id = next_conn++;
      live_fds[id] = sock.native_handle();
      conn_threads.emplace_back([this, id, s = std::move(sock)]() mutable { serve(id, std::move(s)); });
    }
  }

  void serve(std::uint64_t id, tcp::socket sock) {
    serve_requests(sock);
    // Forget the descriptor before the socket closes so stop() never touches a reused number.
    {
      std::lock_guard lk(mu);
      live_fds.erase(id);
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void serve_requests(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(512ull << 20);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      ReceivedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      Handler h;
      {
        std::lock_guard lk(mu);
        received.push_back(req);
        h = handler;
      }
      cv.notify_all();

      Reply reply;
      try {
        reply = h ? h(req) : Reply::text(404, "no handler\n");
      } catch (const std::exception& e) {
        reply = Reply::text(500, fmt::format("handler threw: {}\n", e.what()));
      }
      if (reply.delay.count() > 0 && !pause(reply.delay)) return;
      if (reply.hang) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping; });
        return;
      }
      if (!write_reply(sock, req, reply)) return;
      if (reply.close || !msg.keep_alive()) return;
    }
  }

  bool write_reply(tcp::socket& sock, const ReceivedRequest& req, const Reply& reply) {
    boost::system::error_code ec;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    const bool chunked = !reply.chunks.empty();
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_header(reply.headers, "Content-Length")) {
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    const bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
    if (!chunked && !no_body) head += reply.body;
    net::write(sock, net::buffer(head), ec);
    if (ec) return false;
    if (!chunked || no_body) return true;
    for (const auto& c : reply.chunks) {
      if (c.delay.count() > 0 && !pause(c.delay)) return false;
      if (c.data.empty()) continue;  // an empty chunk would end the body
      std::string piece = fmt::format("{:x}\r\n", c.data.size());
      piece += c.data;
      piece += "\r\n";
      net::write(sock, net::buffer(piece), ec);
      if (ec) return false;
    }
    net::write(sock, net::buffer(std::string_view("0\r\n\r\n")), ec);
    return !ec;
  }
};

LocalHttpServer::LocalHttpServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  Impl* impl = impl_.get();
  impl_->accept_thread = std::thread([impl] { impl->accept_loop(); });
}

LocalHttpServer::~LocalHttpServer() { stop(); }

std::uint16_t LocalHttpServer::port() const { return impl_->port; }

std::string LocalHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

void LocalHttpServer::set_handler(Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<ReceivedRequest> LocalHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::size_t LocalHttpServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received.size();
}

bool LocalHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->received.size() >= n; });
}

void LocalHttpServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.stopping) return;
    im.stopping = true;
    for (const auto& [id, fd] : im.live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  im.cv.notify_all();
  // Wake the blocking accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket wake(im.ioc);
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), im.port), ec);
  }
  if (im.accept_thread.joinable()) im.accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(im.mu);
    threads.swap(im.conn_threads);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  im.acceptor.close(ec);
}

}  // namespace brelvox::test
