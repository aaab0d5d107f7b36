#include "support/fake_master.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "support/http_wire.h"
#include "support/loopback_listener.h"

namespace brelvox::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kOpWait = std::chrono::seconds(10);

std::string reply_bytes(const Reply& reply, bool close) {
  std::string head = reply_head(reply.status, reply.headers);
  std::string body = reply.body;
  if (!reply.chunks.empty()) {
    body.clear();
    for (const auto& c : reply.chunks) body += c.data;
  }
  if (!has_header(reply.headers, "Content-Length")) head += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (reply.status != 204 && reply.status != 304) head += body;
  return head;
}

std::string path_of(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

}  // namespace

// ---- WebSocket peer ----

struct WsPeer::Impl {
  virtual ~Impl() = default;

  ReceivedRequest handshake;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<WsFrame> frames;
  std::size_t taken = 0;
  bool forget_taken = false;
  bool closed = false;
  std::optional<int> close_code;
  int close_frames = 0;

  virtual void start_reading() = 0;
  virtual std::future<error_code> write(std::string data, bool binary) = 0;
  virtual std::future<error_code> ping(std::string payload) = 0;
  virtual std::future<error_code> close(int code, std::string reason) = 0;
  virtual void drop() = 0;
  virtual void set_paused(bool paused) = 0;

  void finish(std::optional<int> code) {
    {
      std::lock_guard l(mu);
      if (code) {
        close_code = code;
        ++close_frames;
      }
      closed = true;
    }
    cv.notify_all();
  }
};

namespace {

template <class Stream>
class WsPeerT final : public WsPeer::Impl, public std::enable_shared_from_this<WsPeerT<Stream>> {
 public:
  explicit WsPeerT(Stream&& s) : ws_(std::move(s)) {}

  websocket::stream<Stream>& ws() { return ws_; }

  void start_reading() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->paused_) {
        self->parked_ = true;
        return;
      }
      self->read_next();
    });
  }
  // Before start_reading only: nothing runs on the I/O thread for this peer yet.
  void pause_before_start() { paused_ = true; }

  std::future<error_code> write(std::string data, bool binary) override {
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    auto buf = std::make_shared<std::string>(std::move(data));
    net::post(ws_.get_executor(), [self = this->shared_from_this(), p, buf, binary] {
      self->ws_.binary(binary);
      self->ws_.async_write(net::buffer(*buf), [p, buf](error_code ec, std::size_t) { p->set_value(ec); });
    });
    return f;
  }

  std::future<error_code> ping(std::string payload) override {
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    net::post(ws_.get_executor(), [self = this->shared_from_this(), p, payload = std::move(payload)] {
      self->ping_payload_ = websocket::ping_data(payload.data(), payload.size());
      self->ws_.async_ping(self->ping_payload_, [p](error_code ec) { p->set_value(ec); });
    });
    return f;
  }

  std::future<error_code> close(int code, std::string reason) override {
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    net::post(ws_.get_executor(), [self = this->shared_from_this(), p, code, reason = std::move(reason)] {
      websocket::close_reason cr;
      cr.code = static_cast<websocket::close_code>(code);
      cr.reason = websocket::reason_string(reason.data(), reason.size());
      self->ws_.async_close(cr, [p](error_code ec) { p->set_value(ec); });
    });
    return f;
  }

  void set_paused(bool paused) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), paused] {
      self->paused_ = paused;
      if (!paused && self->parked_) {
        self->parked_ = false;
        self->read_next();
      }
    });
  }

  void drop() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
      if (self->parked_) {  // no read will report the end
        self->parked_ = false;
        self->finish(std::nullopt);
      }
    });
  }

 private:
  void read_next() {
    ws_.async_read(buf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        std::optional<int> code;
        if (ec == websocket::error::closed) code = static_cast<int>(self->ws_.reason().code);
        self->finish(code);
        return;
      }
      WsFrame f{self->ws_.got_binary(), beast::buffers_to_string(self->buf_.data())};
      self->buf_.consume(self->buf_.size());
      {
        std::lock_guard l(self->mu);
        self->frames.push_back(std::move(f));
      }
      self->cv.notify_all();
      if (self->paused_) {
        self->parked_ = true;
        return;
      }
      self->read_next();
    });
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  websocket::ping_data ping_payload_;
  bool paused_ = false;  // I/O thread only
  bool parked_ = false;  // a read is due once resumed
};

bool wait_op(std::future<error_code> f) {
  if (f.wait_for(kOpWait) != std::future_status::ready) return false;
  return !f.get();
}

}  // namespace

const ReceivedRequest& WsPeer::handshake() const { return impl_->handshake; }
bool WsPeer::send_text(std::string_view data) { return wait_op(impl_->write(std::string(data), false)); }
bool WsPeer::send_binary(std::string_view data) { return wait_op(impl_->write(std::string(data), true)); }
bool WsPeer::ping(std::string_view payload) { return wait_op(impl_->ping(std::string(payload))); }
bool WsPeer::close(int code, std::string_view reason) { return wait_op(impl_->close(code, std::string(reason))); }
void WsPeer::drop() { impl_->drop(); }
void WsPeer::pause_reading() { impl_->set_paused(true); }
void WsPeer::resume_reading() { impl_->set_paused(false); }

std::optional<WsFrame> WsPeer::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  if (!impl_->cv.wait_for(l, timeout, [&] { return impl_->taken < impl_->frames.size() || impl_->closed; })) {
    return std::nullopt;
  }
  if (impl_->taken >= impl_->frames.size()) return std::nullopt;
  if (impl_->forget_taken) {
    WsFrame f = std::move(impl_->frames.front());
    impl_->frames.erase(impl_->frames.begin());
    return f;
  }
  return impl_->frames[impl_->taken++];
}

std::optional<nlohmann::json> WsPeer::next_message(std::string_view type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next_frame(left);
    if (!f) return std::nullopt;
    auto j = nlohmann::json::parse(f->data, nullptr, false);
    if (j.is_object() && j.contains("type") && j["type"] == type) return j;
  }
}

std::vector<WsFrame> WsPeer::frames() const {
  std::lock_guard l(impl_->mu);
  return impl_->frames;
}

bool WsPeer::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->closed; });
}

std::optional<int> WsPeer::client_close_code() const {
  std::lock_guard l(impl_->mu);
  return impl_->close_code;
}

int WsPeer::client_close_frames() const {
  std::lock_guard l(impl_->mu);
  return impl_->close_frames;
}

// ---- server ----

struct FakeMaster::Impl {
  net::io_context ioc;  // runs the WebSocket sessions
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  LoopbackListener listener{ioc};
  std::mutex& mu = listener.mu;
  std::condition_variable& cv = listener.cv;
  std::optional<ssl::context> tls;

  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  WsGate gate;
  WsScript script;
  bool read_paused = false;
  bool forget_taken = false;
  std::vector<ReceivedRequest> received;
  std::vector<ReceivedRequest> handshakes;
  std::vector<std::shared_ptr<WsPeer::Impl>> sessions;
  std::thread io_thread;

  void serve(std::uint64_t id, tcp::socket& sock) {
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *tls);
      error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      if (!ec) serve_stream(id, std::move(s));
    } else {
      serve_stream(id, beast::tcp_stream(std::move(sock)));
    }
  }

  template <class Stream>
  void serve_stream(std::uint64_t id, Stream s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64ull << 20);
      error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) break;
      auto msg = parser.release();
      ReceivedRequest req = to_received(msg);
      bool upgrade = websocket::is_upgrade(msg);
      HttpHandler handler;
      WsGate g;
      WsScript sc;
      {
        std::lock_guard lk(mu);
        received.push_back(req);
        if (upgrade) {
          handshakes.push_back(req);
          g = gate;
          sc = script;
        } else {
          auto it = routes.find({req.method, path_of(req.target)});
          if (it != routes.end()) handler = it->second;
        }
      }
      cv.notify_all();

      if (upgrade) {
        std::optional<Reply> refusal;
        if (g) refusal = g(req);
        if (refusal) {
          net::write(s, net::buffer(reply_bytes(*refusal, true)), ec);
          break;
        }
        run_ws(id, std::move(s), msg, req, std::move(sc));
        return;
      }

      Reply reply = answer(handler, req, "not found\n");
      if (reply.delay.count() > 0 && !listener.pause(reply.delay)) break;
      if (reply.hang) {
        listener.hold_until_stopped();
        break;
      }
      bool close = reply.close || !msg.keep_alive();
      net::write(s, net::buffer(reply_bytes(reply, close)), ec);
      if (ec || close) break;
    }
    error_code ec;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  void run_ws(std::uint64_t, Stream s, const http::request<http::string_body>& msg, ReceivedRequest req,
              WsScript sc) {
    auto peer = std::make_shared<WsPeerT<Stream>>(std::move(s));
    peer->handshake = std::move(req);
    peer->forget_taken = forget_taken;
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(10);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    peer->ws().set_option(to);
    peer->ws().read_message_max(256u << 20);
    error_code ec;
    peer->ws().accept(msg, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu);
      sessions.push_back(peer);
    }
    cv.notify_all();
    if (read_paused) peer->pause_before_start();
    peer->start_reading();
    if (sc) {
      WsPeer handle(peer);
      try {
        sc(handle);
      } catch (...) {
        peer->drop();
      }
    }
    // Keep the thread (and so the connection) until the client leaves or we stop.
    for (;;) {
      {
        std::unique_lock l(peer->mu);
        if (peer->cv.wait_for(l, std::chrono::milliseconds(50), [&] { return peer->closed; })) break;
      }
      std::lock_guard lk(mu);
      if (listener.stopping) break;
    }
    peer->drop();
    std::unique_lock l(peer->mu);
    peer->cv.wait_for(l, kOpWait, [&] { return peer->closed; });
  }
};

FakeMaster::FakeMaster(FakeMasterOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->read_paused = opts.ws_read_paused;
  impl_->forget_taken = opts.forget_taken_frames;
  if (!opts.tls_cert_file.empty() && !opts.tls_key_file.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(opts.tls_cert_file);
    impl_->tls->use_private_key_file(opts.tls_key_file, ssl::context::pem);
  }
  Impl* impl = impl_.get();
  impl_->io_thread = std::thread([impl] { impl->ioc.run(); });
  impl_->listener.start([impl](std::uint64_t id, tcp::socket& sock) { impl->serve(id, sock); });
}

FakeMaster::~FakeMaster() { stop(); }

std::uint16_t FakeMaster::port() const { return impl_->listener.port(); }

std::string FakeMaster::base_url(std::string_view host) const {
  return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", host, port());
}

std::string FakeMaster::ws_url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", impl_->tls ? "wss" : "ws", host, port(), path);
}

void FakeMaster::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeMaster::set_ws_gate(WsGate gate) {
  std::lock_guard lk(impl_->mu);
  impl_->gate = std::move(gate);
}

void FakeMaster::set_ws_script(WsScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<ReceivedRequest> FakeMaster::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::vector<ReceivedRequest> FakeMaster::ws_handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}

bool FakeMaster::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->received.size() >= n; });
}

std::optional<WsPeer> FakeMaster::ws_session(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->sessions.size() > n; })) return std::nullopt;
  return WsPeer(impl_->sessions[n]);
}

void FakeMaster::stop() {
  Impl& im = *impl_;
  if (!im.listener.begin_stop()) return;
  std::vector<std::shared_ptr<WsPeer::Impl>> sessions;
  {
    std::lock_guard lk(im.mu);
    sessions = im.sessions;
  }
  for (auto& s : sessions) s->drop();
  im.listener.finish_stop();
  im.work.reset();
  im.ioc.stop();
  if (im.io_thread.joinable()) im.io_thread.join();
  std::lock_guard lk(im.mu);
  im.sessions.clear();
}

}  // namespace brelvox::test
