#include "client/connector.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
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

// Base of the two stream kinds; every member runs on the I/O thread.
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

  explicit WsTransport(net::io_context& ioc) requires(!kTls) : resolver_(ioc), ws_(ioc) {}
  WsTransport(net::io_context& ioc, ssl::context& ctx) requires(kTls) : resolver_(ioc), ws_(ioc, ctx) {}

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

struct Outbound {
  explicit Outbound(Context c) : ctx(std::move(c)) {}
  Context ctx;
  std::string data;
  std::string type;
  std::optional<Status> result;  // the result slot
};

}  // namespace

struct Connector::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<Transport> transport;

  std::string session_id;  // already bounded for logs
  std::chrono::nanoseconds write_wait{kConnWriteWait};
  std::chrono::nanoseconds read_wait{kConnPongWait};
  std::size_t send_capacity = kConnSendBufferSize;
  std::size_t max_message_bytes = kConnMaxMessageBytes;

  // Queue, result slots, closing signal, writer-finished signal, terminal error.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Outbound>> queue;
  bool closing = false;
  bool write_done = false;
  std::optional<Error> err;

  // Read deadline (I/O thread only, but the flag is read by the reader).
  net::steady_timer read_timer{ioc};
  std::atomic<bool> reading{false};
  std::atomic<bool> read_timed_out{false};
  beast::flat_buffer read_buf;

  std::jthread io_thread;
  std::jthread writer;

  ~Impl() {
    shutdown(std::nullopt);
    if (writer.joinable()) writer.join();
    work.reset();
    ioc.stop();
    if (io_thread.joinable()) io_thread.join();
  }

  void start_io() {
    io_thread = std::jthread([this] { ioc.run(); });
  }

  // Runs fn on the I/O thread and waits for the value it hands to `set`.
  template <class T, class Fn>
  T on_io(Fn fn) {
    std::promise<T> p;
    auto f = p.get_future();
    net::post(ioc, [&p, &fn] { fn([&p](T v) { p.set_value(std::move(v)); }); });
    return f.get();
  }

  void shutdown(std::optional<Error> e) {
    {
      std::lock_guard l(mu);
      if (e && !err) err = std::move(e);
      closing = true;
    }
    cv.notify_all();
  }

  bool is_closed() {
    std::lock_guard l(mu);
    return closing;
  }

  // Callers hold mu.
  Error connection_error_locked() const { return err ? *err : Error(ErrConnectorClosed); }

  // ---- read deadline ----

  void arm_read_deadline() {  // I/O thread
    read_timer.expires_after(read_wait);
    read_timer.async_wait([this](error_code ec) {
      if (ec == net::error::operation_aborted) return;
      if (read_timer.expiry() > net::steady_timer::clock_type::now()) return;  // moved meanwhile
      read_timed_out = true;
      transport->kill();
    });
  }

  // ---- writer ----

  // One data frame, bounded by the write wait.
  std::optional<Error> write_frame(const std::string& data, const std::string& type) {
    auto ec = on_io<error_code>([&](auto set) {
      auto timer = std::make_shared<net::steady_timer>(ioc, write_wait);
      auto timed_out = std::make_shared<bool>(false);
      auto finished = std::make_shared<bool>(false);
      timer->async_wait([this, timed_out, finished, type](error_code ec) {
        if (ec || *finished) return;
        *timed_out = true;
        // Raise the closing signal before the connection drops, so that the
        // reader sees a local close rather than a transport failure.
        shutdown(wrap(timeout_error(), "connector: write {} message", type));
        transport->kill();
      });
      transport->write(net::buffer(data), [timer, timed_out, finished, set](error_code ec) {
        *finished = true;
        timer->cancel();
        set(*timed_out ? error_code(net::error::timed_out) : ec);
      });
    });
    if (!ec) return std::nullopt;
    if (ec == net::error::timed_out) return wrap(timeout_error(), "connector: write {} message", type);
    return wrap(Error(ec_text(ec)), "connector: write {} message", type);
  }

  void close_network() {
    on_io<bool>([&](auto set) {
      if (!transport->is_open()) {
        transport->kill();
        return set(true);
      }
      auto timer = std::make_shared<net::steady_timer>(ioc, write_wait);
      timer->async_wait([this](error_code ec) {
        if (!ec) transport->kill();
      });
      transport->close_frame([this, timer, set](error_code) {
        timer->cancel();
        transport->kill();
        set(true);
      });
    });
  }

  void write_loop() {
    for (;;) {
      std::shared_ptr<Outbound> item;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return closing || !queue.empty(); });
        if (closing) break;
        item = std::move(queue.front());
        queue.pop_front();
        if (item->ctx.done()) {
          item->result = fail(*item->ctx.err());
          l.unlock();
          cv.notify_all();
          continue;
        }
      }
      cv.notify_all();  // room in the queue
      auto werr = write_frame(item->data, item->type);
      if (werr) {
        {
          std::lock_guard l(mu);
          item->result = fail(*werr);
        }
        shutdown(*werr);
        log().warn("websocket transport lost", {{"session_id", session_id},
                                                {"reason", "write_error"},
                                                {"type", protocol::boundedLogCode(item->type)},
                                                {"payload_bytes", item->data.size()}});
        break;
      }
      log().debug("websocket message sent", {{"session_id", session_id},
                                             {"type", protocol::boundedLogCode(item->type)},
                                             {"payload_bytes", item->data.size()}});
      {
        std::lock_guard l(mu);
        item->result = Status{};
      }
      cv.notify_all();
    }
    close_network();
    {
      std::lock_guard l(mu);
      write_done = true;
    }
    cv.notify_all();
    log().info("websocket connection closed", {{"session_id", session_id}});
  }

  Status close_and_wait() {
    shutdown(std::nullopt);
    std::unique_lock l(mu);
    cv.wait(l, [&] { return write_done; });
    if (err) return fail(*err);
    return {};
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
    impl->transport = std::make_unique<WsTransport<beast::ssl_stream<beast::tcp_stream>>>(impl->ioc, *impl->tls_ctx);
  } else {
    impl->transport = std::make_unique<WsTransport<beast::tcp_stream>>(impl->ioc);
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
  // the end of dial_ctx. Its flags live on the I/O thread, where the dial's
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
    net::post(raw->ioc, [raw, flags] {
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
    auto timer = std::make_shared<net::steady_timer>(raw->ioc, handshake_timeout);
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

  impl->writer = std::jthread([raw] { raw->write_loop(); });
  log().info("websocket connection established", {{"session_id", impl->session_id}, {"auth_mode", auth_mode}});
  return std::shared_ptr<Connector>(new Connector(std::move(impl)));
}

Connector::~Connector() {
  if (impl_) Close();
}

Status Connector::SendContext(const Context& ctx, const protocol::Message& msg) {
  if (auto e = ctx.err()) return fail(*e);
  auto item = std::make_shared<Outbound>(ctx);
  item->type = msg.type;
  item->data = protocol::EncodeMessage(msg);

  Impl& s = *impl_;
  // Wakes the waits below when the sender gives up.
  auto reg = ctx.on_done([&s] {
    { std::lock_guard l(s.mu); }
    s.cv.notify_all();
  });

  std::unique_lock l(s.mu);
  s.cv.wait(l, [&] { return s.closing || ctx.done() || s.queue.size() < s.send_capacity; });
  if (s.closing) return fail(s.connection_error_locked());
  if (ctx.done()) return fail(*ctx.err());
  s.queue.push_back(item);
  l.unlock();
  s.cv.notify_all();
  l.lock();

  s.cv.wait(l, [&] { return item->result.has_value() || ctx.done() || s.closing; });
  if (item->result) return *item->result;
  if (ctx.done()) return fail(*ctx.err());
  return fail(s.connection_error_locked());
}

Status Connector::Send(const protocol::Message& msg) { return SendContext(Context::background(), msg); }

Status Connector::Post(const protocol::Message& msg) {
  auto item = std::make_shared<Outbound>(Context::background());
  item->type = msg.type;
  item->data = protocol::EncodeMessage(msg);
  Impl& s = *impl_;
  {
    std::lock_guard l(s.mu);
    if (s.closing) return fail(s.connection_error_locked());
    if (s.queue.size() >= s.send_capacity) return fail(Error(ErrConnectorSendQueueFull));
    s.queue.push_back(std::move(item));
  }
  s.cv.notify_all();
  return {};
}

Status Connector::ReadLoopErr(const Handler& handler) {
  Impl& s = *impl_;
  s.reading = true;
  s.on_io<bool>([&](auto set) {
    s.arm_read_deadline();
    set(true);
  });

  std::optional<Error> read_err;
  for (;;) {
    auto ec = s.on_io<error_code>([&](auto set) { s.transport->read(s.read_buf, set); });
    if (ec) {
      if (s.read_timed_out) {
        read_err = timeout_error();
      } else if (ec == websocket::error::closed) {
        read_err = s.on_io<Error>([&](auto set) { set(close_error(s.transport->reason())); });
      } else if (ec == net::error::eof || ec == http::error::end_of_stream ||
                 ec == net::error::connection_reset) {
        read_err = Error::with_detail(fmt::format("websocket: close 1006 (abnormal closure): {}", ec_text(ec)),
                                      WebSocketClose{1006, ""});
      } else {
        read_err = Error(ec_text(ec));
      }
      break;
    }
    std::string payload = beast::buffers_to_string(s.read_buf.data());
    s.read_buf.consume(s.read_buf.size());
    auto msg = protocol::DecodeMessage(payload, s.max_message_bytes);
    if (!msg) {
      log().warn("websocket message rejected",
                 {{"session_id", s.session_id}, {"reason", "invalid_json"}, {"payload_bytes", payload.size()}});
      continue;
    }
    log().debug("websocket message received", {{"session_id", s.session_id},
                                               {"type", protocol::boundedLogCode(msg->type)},
                                               {"payload_bytes", payload.size()}});
    handler(*msg);
  }
  s.reading = false;

  // A read that timed out is a lost server even when a write failed as the
  // connection dropped.
  bool clean = !s.read_timed_out && s.is_closed();
  if (!clean && !s.read_timed_out) {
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
