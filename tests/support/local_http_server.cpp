#include "support/local_http_server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/text.h"
#include "support/http_wire.h"
#include "support/loopback_listener.h"

namespace brelvox::test {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold_ascii(k, name)) return v;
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
  LoopbackListener listener{ioc};
  HandledRequests<ReceivedRequest, Handler> requests{listener};

  void serve_requests(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(512ull << 20);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) return;
      const auto& msg = parser.get();
      ReceivedRequest req = to_received(msg);
      Handler h = requests.record(req);

      Reply reply = answer(h, req, "no handler\n");
      if (reply.delay.count() > 0 && !listener.pause(reply.delay)) return;
      if (reply.hang) {
        listener.hold_until_stopped();
        return;
      }
      if (!write_reply(sock, req, reply)) return;
      if (reply.close || !msg.keep_alive()) return;
    }
  }

  bool write_reply(tcp::socket& sock, const ReceivedRequest& req, const Reply& reply) {
    boost::system::error_code ec;
    std::string head = reply_head(reply.status, reply.headers);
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
      if (c.delay.count() > 0 && !listener.pause(c.delay)) return false;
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
  impl_->requests.set_handler(std::move(handler));
  Impl* impl = impl_.get();
  impl_->listener.start([impl](std::uint64_t, tcp::socket& sock) { impl->serve_requests(sock); });
}

LocalHttpServer::~LocalHttpServer() { stop(); }

std::uint16_t LocalHttpServer::port() const { return impl_->listener.port(); }

std::string LocalHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

void LocalHttpServer::set_handler(Handler handler) { impl_->requests.set_handler(std::move(handler)); }

std::vector<ReceivedRequest> LocalHttpServer::requests() const { return impl_->requests.all(); }

std::size_t LocalHttpServer::request_count() const { return impl_->requests.count(); }

bool LocalHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->requests.wait_for(n, timeout);
}

void LocalHttpServer::stop() { impl_->listener.stop(); }

}  // namespace brelvox::test
