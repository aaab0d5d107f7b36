#include "client/connector.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"
#include "base/terminal_safe.h"
#include "logging/logging.h"
#include "protocol/log_code.h"

namespace brelvox::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using Strand = net::strand<net::io_context::executor_type>;

constexpr std::size_t kRefusalExcerptBytes = 512;
constexpr std::size_t kCloseReasonBytes = 123;  // the most a close frame can carry
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kProxyHeadBytes = 16 << 10;
constexpr std::size_t kProxyReasonBytes = 128;

const logging::Logger& log() {
  static const logging::Logger l = logging::For("connector");
  return l;
}

std::string log_id(std::string_view id) { return id.empty() ? std::string() : protocol::boundedLogCode(id); }

Error timeout_error() { return Error::with_sentinel("i/o timeout", kDeadlineExceeded); }

// The HTTP proxy a dial tunnels through with CONNECT.
struct ProxyHop {
  std::string host;           // for resolving (no brackets)
  std::string port;           // explicit or 80
  std::string authorization;  // "Basic ..." or empty
};

// Where and how to dial.
struct DialTarget {
  bool tls = false;
  std::string host;         // for resolving, SNI and verification (no brackets)
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as the request names it
  std::string target;       // path and query
  std::optional<ProxyHop> proxy;

  // host:port as a CONNECT line names it.
  std::string authority() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

Result<DialTarget> dial_target(std::string_view raw) {
  auto u = parse_url(raw);
  if (!u) return fail(wrap(u.error(), "malformed ws or wss URL"));
  DialTarget t;
  std::string scheme = to_lower_ascii(u->scheme);
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return failf("malformed ws or wss URL");
  }
  if (u->hostname().empty()) return failf("malformed ws or wss URL");
  t.host = u->hostname();
  t.port = u->port().empty() ? (t.tls ? "443" : "80") : u->port();
  t.host_header = u->host;
  t.target = u->request_uri();
  if (t.target.empty()) t.target = "/";
  return t;
}

// Error text of an Asio/Beast failure, in lower case like other transport errors.
std::string ec_text(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream) return "unexpected EOF";
  return lower_initial(ec.message());
}

// Base of the two stream kinds; every member runs on the connection's strand.
class Transport {
 public:
  virtual ~Transport() = default;
  using Done = std::function<void(error_code)>;
  // A failure has an error code or, for a refusal by the proxy, a text.
  using DialDone = std::function<void(error_code, const char* step, std::string text)>;
  virtual void dial(const DialTarget& t, const std::string& bearer, websocket::response_type& res,
                    DialDone done) = 0;
  virtual void write(net::const_buffer data, Done done) = 0;
  virtual void read(beast::flat_buffer& buf, Done done) = 0;
  virtual void close_frame(Done done) = 0;
  virtual bool is_open() const = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void on_ping(std::function<void()> fn) = 0;
  virtual void set_read_limit(std::size_t n) = 0;
  // Ends the network connection at once; pending operations fail.
  virtual void kill() = 0;
  virtual void cancel_resolve() = 0;
};

template <class NextLayer>
class WsTransport final : public Transport {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  explicit WsTransport(const Strand& strand) requires(!kTls) : resolver_(strand), ws_(strand) {}
  WsTransport(const Strand& strand, ssl::context& ctx) requires(kTls) : resolver_(strand), ws_(strand, ctx) {}

  void dial(const DialTarget& t, const std::string& bearer, websocket::response_type& res,
            DialDone done) override {
    target_ = t;
    res_ = &res;
    done_ = std::move(done);
    websocket::stream_base::timeout to{};
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
    }));
    const std::string& host = t.proxy ? t.proxy->host : t.host;
    const std::string& port = t.proxy ? t.proxy->port : t.port;
    resolver_.async_resolve(host, port, [this](error_code ec, tcp::resolver::results_type results) {
      if (ec) return done_(ec, "resolve", "");
      beast::get_lowest_layer(ws_).async_connect(results, [this](error_code ec, const tcp::endpoint&) {
        if (ec) return done_(ec, "connect", "");
        if (target_.proxy) return proxy_connect();
        after_connect();
      });
    });
  }

  void write(net::const_buffer data, Done done) override {
    ws_.text(true);
    ws_.async_write(data, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void read(beast::flat_buffer& buf, Done done) override {
    ws_.async_read(buf, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void close_frame(Done done) override { ws_.async_close(websocket::close_code::normal, std::move(done)); }
  bool is_open() const override { return ws_.is_open(); }
  websocket::close_reason reason() const override { return ws_.reason(); }
  void on_ping(std::function<void()> fn) override {
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) fn();
    });
  }
  void set_read_limit(std::size_t n) override { ws_.read_message_max(n); }
  void kill() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }
  void cancel_resolve() override { resolver_.cancel(); }

 private:
  void after_connect() {
    if constexpr (kTls) {
      tls_handshake();
    } else {
      ws_handshake();
    }
  }

  // Asks the proxy for a tunnel to the server; on a 2xx answer the dial goes
  // on over that stream as if it were the server's own connection.
  void proxy_connect() {
    const std::string authority = target_.authority();
    proxy_io_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!target_.proxy->authorization.empty()) {
      proxy_io_ += "Proxy-Authorization: " + target_.proxy->authorization + "\r\n";
    }
    proxy_io_ += "\r\n";
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(proxy_io_), [this](error_code ec, std::size_t) {
      proxy_io_.clear();
      if (ec) return done_(ec, "proxy", "");
      read_proxy_answer();
    });
  }

  // Byte by byte, so that nothing after the answer's head is taken from the
  // stream that the TLS or WebSocket handshake reads next.
  void read_proxy_answer() {
    beast::get_lowest_layer(ws_).async_read_some(net::buffer(&proxy_byte_, 1), [this](error_code ec, std::size_t n) {
      if (ec) return done_(ec, "proxy", "");
      if (n == 1) proxy_io_.push_back(proxy_byte_);
      if (proxy_io_.ends_with("\n\r\n") || proxy_io_.ends_with("\n\n")) return proxy_answered();
      if (proxy_io_.size() >= kProxyHeadBytes) return done_({}, "proxy", "proxy: CONNECT answer too large");
      read_proxy_answer();
    });
  }

  void proxy_answered() {
    std::string_view line(proxy_io_);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "HTTP/1.x NNN reason"
    const bool shaped = line.size() >= 12 && line.starts_with("HTTP/1.") && line[8] == ' ' &&
                        std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
                        (line.size() == 12 || line[12] == ' ');
    if (!shaped) return done_({}, "proxy", "proxy: malformed answer to CONNECT");
    const int status = std::stoi(std::string(line.substr(9, 3)));
    if (status >= 200 && status <= 299) {
      proxy_io_.clear();
      return after_connect();
    }
    std::string reason(trim_space(terminalSafeBounded(line.size() > 12 ? line.substr(13) : "", kProxyReasonBytes, false)));
    if (reason.empty()) reason = std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
    done_({}, "proxy", fmt::format("proxy: {} {}", status, reason));
  }

  void tls_handshake() requires(kTls) {
    SSL* native = ws_.next_layer().native_handle();
    error_code ec;
    (void)net::ip::make_address(target_.host, ec);
    if (ec) {
      // Server name indication only for names; addresses are verified as such.
      if (!SSL_set_tlsext_host_name(native, target_.host.c_str())) {
        return done_(error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()), "tls", "");
      }
    }
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(target_.host));
    ws_.next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec) {
      if (ec) return done_(ec, "tls", "");
      ws_handshake();
    });
  }

  void ws_handshake() {
    ws_.async_handshake(*res_, target_.host_header, target_.target,
                        [this](error_code ec) { done_(ec, "handshake", ""); });
  }

  tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  DialTarget target_;
  websocket::response_type* res_ = nullptr;
  DialDone done_;
  std::string proxy_io_;  // the CONNECT request, then the proxy's answer
  char proxy_byte_ = 0;
};

// The error of a read that ended with the server's close frame.
Error close_error(const websocket::close_reason& r) {
  int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
  std::string reason = terminalSafeBounded(std::string(r.reason.data(), r.reason.size()), kCloseReasonBytes, false);
  std::string text = fmt::format("websocket: close {}", code);
  if (!reason.empty()) text += ": " + reason;
  return Error::with_detail(std::move(text), WebSocketClose{code, reason});
}

// One waiting sender's view of its own frame. The first outcome settles it:
// the write's result, the sender's cancellation or the connection's closing.
class Completion {
 public:
  void settle(const Status& st) {
    {
      std::lock_guard l(mu_);
      if (result_) return;
      result_ = st;
    }
    cv_.notify_all();
  }
  Status wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
};

struct Outbound {
  Outbound(Context c, const protocol::Message& msg, std::shared_ptr<Completion> d)
      : ctx(std::move(c)), data(protocol::EncodeMessage(msg)), type(msg.type), done(std::move(d)) {}
  Context ctx;
  std::string data;
  std::string type;
  std::shared_ptr<Completion> done;  // none for a post
};

}  // namespace

// One connection is one chain of handlers on one strand, run by one owned
// I/O thread: the writer drains the send queue a frame at a time and ends
// with the close frame; the reader reads a frame, hands it to the thread in
// ReadLoopErr and reads the next one once that thread has handled it. Other
// threads only touch the queue and the hand-over slot, under their locks,
// and post onto the strand.
struct Connector::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  Strand strand{net::make_strand(ioc)};
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<Transport> transport;

  std::string session_id;  // already bounded for logs
  std::chrono::nanoseconds write_wait{kConnWriteWait};
  std::chrono::nanoseconds read_wait{kConnPongWait};
  std::size_t send_capacity = kConnSendBufferSize;
  std::size_t max_message_bytes = kConnMaxMessageBytes;

  // The send queue and the connection's state, shared by every thread.
  std::mutex mu;
  std::condition_variable room;        // senders waiting for a place in the queue
  std::condition_variable writer_end;  // closers waiting for the writer to finish
  std::deque<Outbound> queue;
  std::shared_ptr<Completion> in_flight;  // the waiting sender of the frame being written
  int room_waiters = 0;
  bool writer_active = false;  // a writer step is posted or a write is under way
  bool closing = false;
  bool write_done = false;
  std::optional<Error> err;

  // Strand only.
  std::optional<Outbound> writing;
  net::steady_timer write_timer{strand};
  std::uint64_t write_timer_ops = 0;
  std::uint64_t timed_op = 0;  // the write the timer bounds; 0: none
  bool write_timed_out = false;
  net::steady_timer read_timer{strand};
  bool reading = false;
  bool read_timed_out = false;
  beast::flat_buffer read_buf;  // also the hand-over's frame, see below

  // Hand-over from the strand to the thread in ReadLoopErr. While a frame is
  // handed over no read is under way, so that thread reads read_buf itself.
  std::mutex read_mu;
  std::condition_variable read_cv;
  bool read_ready = false;
  std::optional<Error> read_err;  // set with read_ready when the read loop ends
  bool read_err_timed_out = false;

  std::jthread io_thread;

  ~Impl() {
    work.reset();
    ioc.stop();
    if (io_thread.joinable()) io_thread.join();
  }

  void start_io() {
    io_thread = std::jthread([this] { ioc.run(); });
  }

  // Runs fn on the strand and waits for the value it hands to `set`.
  template <class T, class Fn>
  T on_io(Fn fn) {
    std::promise<T> p;
    auto f = p.get_future();
    net::post(strand, [&p, &fn] { fn([&p](T v) { p.set_value(std::move(v)); }); });
    return f.get();
  }

  // Callers hold mu.
  Error connection_error_locked() const { return err ? *err : Error(ErrConnectorClosed); }

  // Raises the closing signal (once) and records e unless an error is
  // recorded already. Senders still waiting get the connection's error, and
  // an idle writer is woken to write the close frame.
  void shutdown(std::optional<Error> e) {
    std::vector<std::shared_ptr<Completion>> waiting;
    std::optional<Status> outcome;
    bool wake = false;
    {
      std::lock_guard l(mu);
      if (e && !err) err = std::move(e);
      if (closing) return;
      closing = true;
      for (const auto& o : queue) {
        if (o.done) waiting.push_back(o.done);
      }
      if (in_flight) waiting.push_back(in_flight);
      if (!writer_active) writer_active = wake = true;
      outcome = fail(connection_error_locked());
    }
    room.notify_all();
    for (const auto& w : waiting) w->settle(*outcome);
    if (wake) net::post(strand, [this] { write_next(); });
  }

  bool is_closed() {
    std::lock_guard l(mu);
    return closing;
  }

  // Takes an item into the queue; the writer is posted when it is idle.
  Status enqueue_locked(std::unique_lock<std::mutex>& l, Outbound item) {
    queue.push_back(std::move(item));
    const bool wake = !writer_active;
    writer_active = true;
    l.unlock();
    if (wake) net::post(strand, [this] { write_next(); });
    return {};
  }

  // ---- writer (strand) ----

  void write_next() {
    for (;;) {
      bool notify_room = false;
      {
        std::lock_guard l(mu);
        if (closing) break;
        if (queue.empty()) {
          writer_active = false;
          return;
        }
        writing.emplace(std::move(queue.front()));
        queue.pop_front();
        in_flight = writing->done;
        notify_room = room_waiters > 0;
      }
      if (notify_room) room.notify_all();
      // A sender that gave up before its frame's turn: not written.
      if (auto e = writing->ctx.err()) {
        finish_item(fail(*e));
        continue;
      }
      return start_write();
    }
    close_network();
  }

  // Bounds the next operation by the write wait; on_expiry runs when it is
  // still under way then.
  template <class Fn>
  void arm_write_timer(Fn on_expiry) {
    timed_op = ++write_timer_ops;
    write_timer.expires_after(write_wait);
    write_timer.async_wait([this, op = timed_op, on_expiry = std::move(on_expiry)](error_code ec) {
      if (ec || op != timed_op) return;
      on_expiry();
    });
  }

  void disarm_write_timer() {
    timed_op = 0;
    write_timer.cancel();
  }

  void start_write() {
    write_timed_out = false;
    arm_write_timer([this] {
      write_timed_out = true;
      // Raise the closing signal before the connection drops, so that the
      // reader sees a local close rather than a transport failure.
      shutdown(wrap(timeout_error(), "connector: write {} message", writing->type));
      transport->kill();
    });
    transport->write(net::buffer(writing->data), [this](error_code ec) {
      disarm_write_timer();
      const std::size_t bytes = writing->data.size();
      const std::string type = writing->type;
      if (ec || write_timed_out) {
        Error werr = write_timed_out ? wrap(timeout_error(), "connector: write {} message", type)
                                     : wrap(Error(ec_text(ec)), "connector: write {} message", type);
        finish_item(fail(werr));
        shutdown(werr);
        log().warn("websocket transport lost", {{"session_id", session_id},
                                                {"reason", "write_error"},
                                                {"type", protocol::boundedLogCode(type)},
                                                {"payload_bytes", bytes}});
        return close_network();
      }
      log().debug("websocket message sent",
                  {{"session_id", session_id}, {"type", protocol::boundedLogCode(type)}, {"payload_bytes", bytes}});
      finish_item(Status{});
      write_next();
    });
  }

  void finish_item(const Status& st) {
    {
      std::lock_guard l(mu);
      in_flight.reset();
    }
    if (writing->done) writing->done->settle(st);
    writing.reset();
  }

  // The close frame, after the frame under way if any; queued frames are
  // not written.
  void close_network() {
    if (!transport->is_open()) {
      transport->kill();
      return writer_finished();
    }
    arm_write_timer([this] { transport->kill(); });
    transport->close_frame([this](error_code) {
      disarm_write_timer();
      transport->kill();
      writer_finished();
    });
  }

  void writer_finished() {
    log().info("websocket connection closed", {{"session_id", session_id}});
    std::deque<Outbound> unsent;
    std::optional<Status> outcome;
    {
      std::lock_guard l(mu);
      unsent.swap(queue);
      write_done = true;
      outcome = fail(connection_error_locked());
    }
    writer_end.notify_all();
    // Settled when the closing began already; this only frees them.
    for (const auto& o : unsent) {
      if (o.done) o.done->settle(*outcome);
    }
  }

  Status close_and_wait() {
    shutdown(std::nullopt);
    std::unique_lock l(mu);
    writer_end.wait(l, [&] { return write_done; });
    if (err) return fail(*err);
    return {};
  }

  // ---- reader (strand) ----

  void arm_read_deadline() {
    read_timer.expires_after(read_wait);
    read_timer.async_wait([this](error_code ec) {
      if (ec == net::error::operation_aborted || !reading) return;
      if (read_timer.expiry() > net::steady_timer::clock_type::now()) return;  // moved meanwhile
      read_timed_out = true;
      transport->kill();
    });
  }

  void start_reading() {
    reading = true;
    read_timed_out = false;
    arm_read_deadline();
    read_next();
  }

  void read_next() {
    transport->read(read_buf, [this](error_code ec) {
      std::optional<Error> e;
      if (ec) {
        if (read_timed_out) {
          e = timeout_error();
        } else if (ec == websocket::error::closed) {
          e = close_error(transport->reason());
        } else if (ec == net::error::eof || ec == http::error::end_of_stream || ec == net::error::connection_reset) {
          e = Error::with_detail(fmt::format("websocket: close 1006 (abnormal closure): {}", ec_text(ec)),
                                 WebSocketClose{1006, ""});
        } else {
          e = Error(ec_text(ec));
        }
        reading = false;
        read_timer.cancel();
      }
      {
        std::lock_guard l(read_mu);
        read_ready = true;
        read_err = std::move(e);
        read_err_timed_out = read_timed_out;
      }
      read_cv.notify_one();
    });
  }
};

Result<std::string> Connector::connectorURLWithTicket(std::string_view raw_url, std::string_view ticket) {
  auto u = parse_url(raw_url);
  if (!u) return fail(wrap(u.error(), "connector: invalid websocket URL"));
  std::string scheme = to_lower_ascii(u->scheme);
  if (scheme != "ws" && scheme != "wss") return failf("connector: websocket URL must use ws or wss");
  // The match URL's other parameters are kept as far as they can be read;
  // a malformed one does not stop the dial.
  auto q = parse_query_lenient(u->raw_query);
  q.erase(std::string("ticket"));
  q.insert({"ticket", std::string(ticket)});
  u->raw_query = query_encode(q);
  u->force_query = false;
  return u->to_string();
}

Status CheckMatchOrigin(std::string_view match_url, std::string_view server_url) {
  if (trim_space(match_url).empty() || trim_space(server_url).empty() || same_origin(match_url, server_url)) return {};
  return failf("match URL is on {}, but you signed in to {}: use a match of that server, or sign in to {}",
               origin_text(match_url), origin_text(server_url), origin_text(match_url));
}

Result<std::shared_ptr<Connector>> Connector::NewConnectorWithOpts(std::string_view url, ConnectorOpts opts) {
  std::string dial_url(url);
  std::string bearer;
  const char* auth_mode = "none";
  // The token, and a ticket made from the same login, go only to the server
  // that issued that login; another origin gets neither.
  const bool foreign = !opts.token_origin.empty() && !same_origin(url, opts.token_origin);
  if (!opts.ticket.empty() && foreign) {
    log().warn("ws ticket withheld from another origin", {{"session_id", log_id(opts.session_id)}});
    opts.ticket.clear();
  }
  if (!opts.ticket.empty()) {
    auto with_ticket = connectorURLWithTicket(url, opts.ticket);
    if (!with_ticket) return fail(with_ticket.error());
    dial_url = std::move(*with_ticket);
    auth_mode = "ticket";
  } else if (!opts.token.empty()) {
    if (opts.token_origin.empty()) return failf("connector: bearer token without its issuing origin");
    if (!foreign) {
      bearer = opts.token;
      auth_mode = "token";
    } else {
      log().warn("bearer token withheld from another origin", {{"session_id", log_id(opts.session_id)}});
    }
  }

  auto target = dial_target(dial_url);
  if (!target) return fail(wrap(target.error(), "failed to connect"));
  auto proxy = ws_proxy_for_url(dial_url, opts.env_lookup);
  if (!proxy) return fail(wrap(proxy.error(), "failed to connect"));
  if (*proxy) {
    const Url& p = **proxy;
    if (p.scheme != "http") return fail(wrap(errorf("proxy: unsupported proxy scheme {}", p.scheme), "failed to connect"));
    ProxyHop hop{.host = p.hostname(), .port = p.port().empty() ? "80" : p.port(), .authorization = ""};
    if (p.username) hop.authorization = "Basic " + base64::encode(*p.username + ":" + p.password.value_or(""));
    target->proxy = std::move(hop);
    // The address only: the proxy URL's user information is a secret.
    log().debug("websocket dial through proxy", {{"session_id", log_id(opts.session_id)}, {"proxy", proxy_display(p)}});
  }

  auto impl = std::make_shared<Impl>();
  impl->session_id = log_id(opts.session_id);
  if (opts.write_wait > std::chrono::nanoseconds::zero()) impl->write_wait = opts.write_wait;
  if (opts.read_wait > std::chrono::nanoseconds::zero()) impl->read_wait = opts.read_wait;
  if (opts.send_buffer > 0) impl->send_capacity = static_cast<std::size_t>(opts.send_buffer);
  if (opts.max_message_bytes > 0) impl->max_message_bytes = opts.max_message_bytes;
  auto handshake_timeout = opts.handshake_timeout > std::chrono::nanoseconds::zero()
                               ? opts.handshake_timeout
                               : std::chrono::nanoseconds(kConnHandshakeTimeout);

  if (target->tls) {
    try {
      impl->tls_ctx.emplace(ssl::context::tls_client);
      impl->tls_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      impl->tls_ctx->set_default_verify_paths();
      if (!opts.ca_file.empty()) impl->tls_ctx->load_verify_file(opts.ca_file);
    } catch (const boost::system::system_error& e) {
      return fail(wrap(Error(fmt::format("tls: {}", e.what())), "failed to connect"));
    }
    impl->transport = std::make_unique<WsTransport<beast::ssl_stream<beast::tcp_stream>>>(impl->strand, *impl->tls_ctx);
  } else {
    impl->transport = std::make_unique<WsTransport<beast::tcp_stream>>(impl->strand);
  }
  impl->transport->set_read_limit(impl->max_message_bytes);
  {
    Impl* raw = impl.get();
    impl->transport->on_ping([raw] {
      if (raw->reading) raw->arm_read_deadline();
    });
  }
  impl->start_io();

  // The dial, bounded as a whole by the handshake limit and cut short by
  // the end of dial_ctx. Its flags live on the strand, where the dial's
  // steps, its timer and a cancellation all run.
  websocket::response_type res;
  res.result(0);  // stays 0 unless the server answered the handshake
  struct DialOutcome {
    error_code ec;
    const char* step = "";
    std::string text;
    bool timed_out = false;
    bool cancelled = false;
  };
  struct DialFlags {
    bool timed_out = false;
    bool cancelled = false;
    bool finished = false;
  };
  auto flags = std::make_shared<DialFlags>();
  Impl* raw = impl.get();
  if (auto e = opts.dial_ctx.err()) return fail(wrap(*e, "failed to connect"));
  DoneRegistration cancel_dial = opts.dial_ctx.on_done([raw, flags] {
    net::post(raw->strand, [raw, flags] {
      if (flags->finished) return;
      flags->cancelled = true;
      raw->transport->cancel_resolve();
      raw->transport->kill();
    });
  });
  auto outcome = impl->on_io<DialOutcome>([&](auto set) {
    if (flags->cancelled) {
      flags->finished = true;
      return set(DialOutcome{net::error::operation_aborted, "connect", "", false, true});
    }
    auto timer = std::make_shared<net::steady_timer>(raw->strand, handshake_timeout);
    timer->async_wait([raw, flags](error_code ec) {
      if (ec || flags->finished) return;
      flags->timed_out = true;
      raw->transport->cancel_resolve();
      raw->transport->kill();
    });
    raw->transport->dial(*target, bearer, res, [timer, flags, set](error_code ec, const char* step, std::string text) {
      flags->finished = true;
      timer->cancel();
      set(DialOutcome{ec, step, std::move(text), flags->timed_out, flags->cancelled});
    });
  });
  cancel_dial.reset();
  if (outcome.cancelled) {
    return fail(wrap(opts.dial_ctx.err().value_or(Error(kCanceled)), "failed to connect"));
  }

  if (outcome.ec || outcome.timed_out || !outcome.text.empty()) {
    // A refusal's body is the server's own explanation ("unauthorized"):
    // shown as the whole error, bounded and made safe for a terminal.
    if (res.result_int() != 0 && res.result_int() != 101) {
      std::string_view body = res.body();
      std::string excerpt(trim_space(body.substr(0, std::min(body.size(), kRefusalExcerptBytes))));
      excerpt = std::string(trim_space(terminalSafeBounded(excerpt, kRefusalExcerptBytes, false)));
      if (!excerpt.empty()) {
        return fail(Error::with_detail(std::move(excerpt), HandshakeRefused{static_cast<int>(res.result_int())}));
      }
      return fail(wrap(Error::with_detail("websocket: bad handshake", HandshakeRefused{static_cast<int>(res.result_int())}),
                       "failed to connect"));
    }
    // Failures on the way to the proxy say so, naming its address.
    const std::string_view step = outcome.step;
    const bool via = target->proxy.has_value();
    const std::string& dial_host = via ? target->proxy->host : target->host;
    const std::string& dial_port = via ? target->proxy->port : target->port;
    const std::string hop = via && (step == "resolve" || step == "connect") ? "proxy: " : "";
    Error cause = outcome.timed_out
                      ? Error::with_sentinel(fmt::format("websocket handshake not done within {}s",
                                                         std::chrono::duration_cast<std::chrono::seconds>(handshake_timeout).count()),
                                             kDeadlineExceeded)
                  : !outcome.text.empty() ? Error(outcome.text)
                  : step == "resolve"     ? Error(fmt::format("{}dial tcp: lookup {}: {}", hop, dial_host, ec_text(outcome.ec)))
                  : step == "connect"
                      ? Error(fmt::format("{}dial tcp {}:{}: connect: {}", hop, dial_host, dial_port, ec_text(outcome.ec)))
                  : step == "proxy" ? Error(fmt::format("proxy: CONNECT: {}", ec_text(outcome.ec)))
                  : step == "tls"   ? Error(fmt::format("tls: {}", ec_text(outcome.ec)))
                                    : Error(fmt::format("websocket: {}", ec_text(outcome.ec)));
    return fail(wrap(cause, "failed to connect"));
  }

  log().info("websocket connection established", {{"session_id", impl->session_id}, {"auth_mode", auth_mode}});
  return std::shared_ptr<Connector>(new Connector(std::move(impl)));
}

Connector::~Connector() {
  if (impl_) Close();
}

Status Connector::SendContext(const Context& ctx, const protocol::Message& msg) {
  if (auto e = ctx.err()) return fail(*e);
  auto done = std::make_shared<Completion>();
  Outbound item(ctx, msg, done);

  Impl& s = *impl_;
  // Ends both waits below when the sender gives up.
  auto reg = ctx.on_done([&s, &ctx, done] {
    { std::lock_guard l(s.mu); }
    s.room.notify_all();
    done->settle(fail(ctx.err().value_or(Error(kCanceled))));
  });

  {
    std::unique_lock l(s.mu);
    ++s.room_waiters;
    s.room.wait(l, [&] { return s.closing || ctx.done() || s.queue.size() < s.send_capacity; });
    --s.room_waiters;
    if (s.closing) return fail(s.connection_error_locked());
    if (auto e = ctx.err()) return fail(*e);
    (void)s.enqueue_locked(l, std::move(item));
  }
  return done->wait();
}

Status Connector::Send(const protocol::Message& msg) { return SendContext(Context::background(), msg); }

Status Connector::Post(const protocol::Message& msg) {
  Outbound item(Context::background(), msg, nullptr);
  Impl& s = *impl_;
  std::unique_lock l(s.mu);
  if (s.closing) return fail(s.connection_error_locked());
  if (s.queue.size() >= s.send_capacity) return fail(Error(ErrConnectorSendQueueFull));
  return s.enqueue_locked(l, std::move(item));
}

Status Connector::ReadLoopErr(const Handler& handler) {
  Impl& s = *impl_;
  {
    std::lock_guard l(s.read_mu);
    s.read_ready = false;
    s.read_err.reset();
  }
  net::post(s.strand, [&s] { s.start_reading(); });

  std::optional<Error> read_err;
  bool timed_out = false;
  for (;;) {
    {
      std::unique_lock l(s.read_mu);
      s.read_cv.wait(l, [&] { return s.read_ready; });
      s.read_ready = false;
      if (s.read_err) {
        read_err = std::move(s.read_err);
        timed_out = s.read_err_timed_out;
        break;
      }
    }
    // No read is under way until the next one is posted: the frame in the
    // buffer is this thread's.
    const auto data = s.read_buf.data();
    const std::string_view payload(static_cast<const char*>(data.data()), data.size());
    auto msg = protocol::DecodeMessage(payload, s.max_message_bytes);
    const std::size_t bytes = payload.size();
    s.read_buf.consume(s.read_buf.size());
    if (!msg) {
      log().warn("websocket message rejected",
                 {{"session_id", s.session_id}, {"reason", "invalid_json"}, {"payload_bytes", bytes}});
    } else {
      log().debug("websocket message received",
                  {{"session_id", s.session_id}, {"type", protocol::boundedLogCode(msg->type)}, {"payload_bytes", bytes}});
      handler(*msg);
    }
    net::post(s.strand, [&s] { s.read_next(); });
  }

  // A read that timed out is a lost server even when a write failed as the
  // connection dropped.
  bool clean = !timed_out && s.is_closed();
  if (!clean && !timed_out) {
    if (const auto* wc = read_err->as<WebSocketClose>()) clean = wc->code == 1000 || wc->code == 1001;
  }
  Close();
  if (clean) {
    log().info("websocket read loop closed", {{"session_id", s.session_id}});
    return {};
  }
  log().warn("websocket transport lost", {{"session_id", s.session_id}, {"reason", "read_error"}});
  return fail(wrap(*read_err, "connector: read message"));
}

void Connector::ReadLoop(const Handler& handler) { (void)ReadLoopErr(handler); }

Status Connector::CloseWithError() { return impl_->close_and_wait(); }

void Connector::Close() { (void)CloseWithError(); }

}  // namespace brelvox::client
