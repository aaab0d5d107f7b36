#include "support/fake_chat_server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <deque>

#include <fmt/format.h>

#include "base/json.h"
#include "support/http_wire.h"
#include "support/loopback_listener.h"

namespace brelvox::test {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string gzip_bytes(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

ChatAnswer ChatAnswer::content(std::string_view content, std::string_view usage) {
  json::Writer w;
  w.begin_object().member("id", "chatcmpl-1").member("object", "chat.completion");
  w.key("choices").begin_array().begin_object().member("index", 0);
  w.key("message").begin_object().member("role", "assistant").member("content", content).end_object();
  w.member("finish_reason", "stop").end_object().end_array();
  if (!usage.empty()) w.key("usage").raw(usage);
  w.end_object();
  return json(200, w.take());
}

ChatAnswer ChatAnswer::json(int status, std::string body) {
  ChatAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

ChatAnswer ChatAnswer::redirect(std::string location) {
  ChatAnswer a = json(302, "");
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

struct FakeChatServer::Impl {
  std::string base_path;
  net::io_context ioc;
  LoopbackListener listener{ioc};
  // Under listener.mu.
  std::vector<ChatRecord> records;
  std::deque<ChatAnswer> script;
  ChatAnswer fallback = ChatAnswer::content("{}");
  Handler handler;

  ChatAnswer next_answer(const ChatRecord& rec) {
    if (rec.method != "POST" || rec.target != base_path + "/chat/completions") {
      return ChatAnswer::json(404, R"({"error":{"message":"not found"}})");
    }
    Handler h;
    {
      std::lock_guard lk(listener.mu);
      if (!handler) {
        if (script.empty()) return fallback;
        ChatAnswer a = std::move(script.front());
        script.pop_front();
        return a;
      }
      h = handler;
    }
    return h(rec);
  }

  void serve(std::uint64_t id, tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64ull << 20);
      boost::system::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) return;
      ChatRecord rec;
      static_cast<ReceivedRequest&>(rec) = to_received(parser.get());
      rec.connection = id;
      rec.arrival = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(listener.mu);
        records.push_back(rec);
      }
      listener.cv.notify_all();
      if (!write_answer(sock, next_answer(rec))) return;
      if (!parser.get().keep_alive()) return;
    }
  }

  // False when the connection must end.
  bool write_answer(tcp::socket& sock, const ChatAnswer& a) {
    if (a.header_delay.count() > 0 && !listener.pause(a.header_delay)) return false;
    std::vector<ChatAnswer::Piece> pieces = a.pieces;
    if (pieces.empty()) pieces.push_back({a.body, {}});
    if (a.gzip) {
      std::string whole;
      for (const auto& p : pieces) whole += p.data;
      pieces = {{gzip_bytes(whole), pieces.front().delay}};
    }
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.data.size();

    Headers headers = a.headers;
    if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
    if (a.gzip) headers.emplace_back("Content-Encoding", "gzip");
    if (a.chunked) {
      headers.emplace_back("Transfer-Encoding", "chunked");
    } else {
      headers.emplace_back("Content-Length", std::to_string(a.content_length.value_or(total)));
    }
    if (a.close_after) headers.emplace_back("Connection", "close");
    boost::system::error_code ec;
    net::write(sock, net::buffer(reply_head(a.status, headers) + "\r\n"), ec);
    if (ec) return false;

    std::size_t sent = 0;
    for (const auto& p : pieces) {
      if (p.delay.count() > 0 && !listener.pause(p.delay)) return false;
      std::string_view data = p.data;
      if (a.close_after && sent + data.size() > *a.close_after) data = data.substr(0, *a.close_after - sent);
      if (!data.empty()) {
        std::string wire = a.chunked ? fmt::format("{:x}\r\n{}\r\n", data.size(), data) : std::string(data);
        net::write(sock, net::buffer(wire), ec);
        if (ec) return false;
      }
      sent += data.size();
      if (a.close_after && sent >= *a.close_after) return false;
    }
    if (a.stall) {
      listener.hold_until_stopped();
      return false;
    }
    if (a.chunked) {
      net::write(sock, net::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) return false;
    }
    return true;
  }
};

FakeChatServer::FakeChatServer(std::string base_path) : impl_(std::make_shared<Impl>()) {
  impl_->base_path = std::move(base_path);
  Impl* impl = impl_.get();
  impl_->listener.start([impl](std::uint64_t id, tcp::socket& sock) { impl->serve(id, sock); });
}

FakeChatServer::~FakeChatServer() { stop(); }

std::string FakeChatServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}{}", port(), impl_->base_path);
}

std::uint16_t FakeChatServer::port() const { return impl_->listener.port(); }

void FakeChatServer::play(std::vector<ChatAnswer> answers) {
  std::lock_guard lk(impl_->listener.mu);
  for (auto& a : answers) impl_->script.push_back(std::move(a));
}

void FakeChatServer::set_default(ChatAnswer answer) {
  std::lock_guard lk(impl_->listener.mu);
  impl_->fallback = std::move(answer);
}

void FakeChatServer::set_handler(Handler handler) {
  std::lock_guard lk(impl_->listener.mu);
  impl_->handler = std::move(handler);
}

std::vector<ChatRecord> FakeChatServer::requests() const {
  std::lock_guard lk(impl_->listener.mu);
  return impl_->records;
}

bool FakeChatServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->listener.mu);
  return impl_->listener.cv.wait_for(lk, timeout, [&] { return impl_->records.size() >= n; });
}

std::size_t FakeChatServer::connections() const { return impl_->listener.accepted(); }

void FakeChatServer::stop() { impl_->listener.stop(); }

}  // namespace brelvox::test
