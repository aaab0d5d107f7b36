#include "proxy/upstream_client.h"

#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/http_client.h"
#include "base/text.h"
#include "base/url.h"
#include "proxy/blocking.h"
#include "proxy/host_rules.h"
#include "proxy/io_pool.h"
#include "proxy/redact.h"

namespace brelvox::proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using TlsStream = ssl::stream<beast::tcp_stream>;
using detail::RunBlocking;

constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;
constexpr std::size_t kWriteChunk = 32 << 10;
constexpr std::size_t kReadBuffer = 64 << 10;

std::atomic<std::uint64_t> g_exchange_ids{1};

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Conn {
  Conn(net::any_io_executor e, std::string k) : ex(std::move(e)), key(std::move(k)), resolver(ex) {
    // Beast reads at most the buffer's free capacity (512 bytes at least):
    // room for whole TLS records keeps bodies flowing in large pieces.
    buffer.reserve(kReadBuffer);
  }

  net::any_io_executor ex;
  std::string key;
  tcp::resolver resolver;
  tcp::resolver::results_type endpoints;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  bool connected = false;
  bool reused = false;
  std::chrono::steady_clock::time_point idle_since;
  std::atomic<std::uint64_t> owner{0};
  bool cancelled = false;  // strand

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  template <class F>
  void visit(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }

  // On the strand.
  void Cancel() {
    cancelled = true;
    resolver.cancel();
    if (plain || tls) {
      error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest().close();
    }
  }

  // Whether an idle connection can still carry a request: nothing to read
  // and not closed by the server.
  bool LooksAlive() {
    if (!connected || (!plain && !tls)) return false;
    char c;
    ssize_t n = ::recv(lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

}  // namespace

std::string UpstreamTestOptions::Map(const std::string& hostport) const {
  auto it = address_map.find(hostport);
  return it == address_map.end() ? hostport : it->second;
}

struct UpstreamClient::Impl : std::enable_shared_from_this<UpstreamClient::Impl> {
  Impl(UpstreamOptions o, std::shared_ptr<detail::IoPool> pool)
      : options(std::move(o)), io(std::move(pool)), tls_ctx(ssl::context::tls_client) {
    tls_ctx.set_default_verify_paths();
    tls_ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_ctx.native_handle(), TLS1_2_VERSION);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(tls_ctx.native_handle(), alpn, sizeof alpn);
    X509_STORE* store = SSL_CTX_get_cert_store(tls_ctx.native_handle());
    for (const auto& pem : options.test.extra_trust_pem) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
      BIO_free(bio);
      ERR_clear_error();
    }
  }

  ~Impl() {
    std::lock_guard lock(mu);
    idle.clear();
  }

  std::shared_ptr<Conn> Checkout(const std::string& key) {
    std::vector<std::shared_ptr<Conn>> discard;
    std::shared_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it != idle.end()) {
        auto& q = it->second;
        auto now = std::chrono::steady_clock::now();
        while (!q.empty()) {
          auto c = std::move(q.back());
          q.pop_back();
          if (now - c->idle_since < options.idle_timeout && c->LooksAlive()) {
            found = std::move(c);
            break;
          }
          discard.push_back(std::move(c));
        }
      }
    }
    if (found) return found;
    return std::make_shared<Conn>(net::make_strand(io->context()), key);
  }

  void Checkin(std::shared_ptr<Conn> c) {
    c->reused = true;
    c->idle_since = std::chrono::steady_clock::now();
    c->owner = 0;
    std::shared_ptr<Conn> evicted;
    std::lock_guard lock(mu);
    auto& q = idle[c->key];
    q.push_back(std::move(c));
    if (q.size() > options.max_idle_per_host) {
      evicted = std::move(q.front());
      q.pop_front();
    }
  }

  UpstreamOptions options;
  std::shared_ptr<detail::IoPool> io;
  ssl::context tls_ctx;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Conn>>> idle;
};

namespace {

// One request and its answer: the exchange's own context (the caller's,
// limited by the client's time limit) cuts the connection when it ends.
struct Exchange {
  Exchange(const Context& caller, std::chrono::seconds limit) : Exchange(caller, with_timeout(caller, limit)) {}
  Exchange(const Context& caller, std::pair<Context, CancelFunc> limited)
      : caller_ctx(caller), ctx(std::move(limited.first)), cancel_ctx(std::move(limited.second)) {
    reg = ctx.on_done([this] {
      std::lock_guard lock(mu);
      if (auto c = conn.lock()) {
        auto id = this->id;
        net::post(c->ex, [c, id] {
          if (c->owner == id) c->Cancel();
        });
      }
    });
  }
  ~Exchange() { Disarm(); }

  void Attach(const std::shared_ptr<Conn>& c) {
    c->owner = id;
    {
      std::lock_guard lock(mu);
      conn = c;
    }
    if (ctx.done()) net::post(c->ex, [c, id = id] {
      if (c->owner == id) c->Cancel();
    });
  }

  void Disarm() {
    reg.reset();
    if (cancel_ctx) {
      cancel_ctx();
      cancel_ctx = nullptr;
    }
  }

  // Why the exchange was cut, when it was: the caller's reason, or the
  // client's time limit.
  std::optional<Error> Reason(bool reading_body) const {
    if (!ctx.done()) return std::nullopt;
    if (auto e = caller_ctx.err()) return *e;
    return Error::with_sentinel(reading_body ? "context deadline exceeded (Client.Timeout or context cancellation "
                                               "while reading body)"
                                             : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                                               "headers)",
                                kDeadlineExceeded);
  }

  const std::uint64_t id = g_exchange_ids.fetch_add(1);
  Context caller_ctx;
  Context ctx;
  CancelFunc cancel_ctx;
  DoneRegistration reg;
  std::mutex mu;
  std::weak_ptr<Conn> conn;
};

Error io_error(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == ssl::error::stream_truncated) {
    return Error("unexpected EOF");
  }
  return Error(ec.message());
}

using BodyParser = http::response_parser<http::buffer_body>;

// Reads body bytes into the parser's buffer and goes on reading while the
// buffer has room and more bytes are already waiting on the socket, so one
// hand-over to the reading thread carries as much as is there; it never
// waits for bytes that have not arrived.
template <class Finish>
void fill_body(const std::shared_ptr<Conn>& c, BodyParser* p, std::size_t n, Finish finish) {
  c->visit([&](auto& s) {
    http::async_read_some(s, c->buffer, *p, [c, p, n, finish](error_code ec, std::size_t) mutable {
      if (ec == http::error::need_buffer) ec = {};
      std::size_t room = p->get().body().size;
      error_code aec;
      if (!ec && !p->is_done() && room > 0 && !c->cancelled && c->lowest().socket().available(aec) > 0) {
        fill_body(c, p, n, std::move(finish));
        return;
      }
      finish(ec, n - room);
    });
  });
}

}  // namespace

struct UpstreamResponse::Impl final : BodyReader {
  std::weak_ptr<UpstreamClient::Impl> client;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Exchange> exchange;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  bool keep_alive = false;
  bool done = false;
  std::optional<Error> err;

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (err) return fail(*err);
    if (done || n == 0) return std::size_t{0};
    for (;;) {
      auto c = conn;
      auto* p = parser.get();
      auto r = RunBlocking(c->ex, [c, p, dst, n](auto finish) {
        if (c->cancelled) return finish(net::error::operation_aborted, 0);
        auto& b = p->get().body();
        b.data = dst;
        b.size = n;
        b.more = true;
        fill_body(c, p, n, finish);
      });
      if (r.ec) {
        err = exchange->Reason(true).value_or(io_error(r.ec));
        End(false);
        return fail(*err);
      }
      if (parser->is_done()) {
        done = true;
        End(keep_alive);
      }
      if (r.n > 0 || done) return r.n;
    }
  }

  // The exchange is over: the connection goes back for reuse or is closed.
  void End(bool reuse) {
    if (exchange) {
      reuse = reuse && !exchange->ctx.done();
      exchange->Disarm();
    }
    if (!conn) return;
    auto cl = client.lock();
    if (reuse && cl) {
      cl->Checkin(std::move(conn));
    } else {
      auto c = std::move(conn);
      net::post(c->ex, [c] { c->Cancel(); });
    }
    conn.reset();
  }
};

UpstreamResponse::UpstreamResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UpstreamResponse::~UpstreamResponse() {
  if (impl_ && impl_->conn) impl_->End(false);
}

BodyReader& UpstreamResponse::Body() { return *impl_; }

UpstreamClient::UpstreamClient(UpstreamOptions options)
    : UpstreamClient(std::move(options), detail::IoPool::Make(2)) {}

UpstreamClient::UpstreamClient(UpstreamOptions options, std::shared_ptr<detail::IoPool> io)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(io))) {}

UpstreamClient::~UpstreamClient() = default;

std::size_t UpstreamClient::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [k, q] : impl_->idle) n += q.size();
  return n;
}

namespace {

// Connects c to host:port (through the test map), with TLS when asked.
Status dial(UpstreamClient::Impl& client, const std::shared_ptr<Conn>& c, const std::string& host,
            const std::string& port, bool tls) {
  std::string hostport = join_host_port(host, port);
  std::string mapped = client.options.test.Map(hostport);
  std::string rhost, rport;
  if (!splitHostPort(mapped, rhost, rport)) {
    rhost = host;
    rport = port;
  }
  auto r = RunBlocking(c->ex, [c, rhost, rport](auto done) {
    if (c->cancelled) return done(net::error::operation_aborted, 0);
    c->resolver.async_resolve(rhost, rport, [c, done](error_code ec, tcp::resolver::results_type results) {
      c->endpoints = std::move(results);
      done(ec, 0);
    });
  });
  if (r.ec) return failf("dial tcp: lookup {}: {}", rhost, r.ec.message());

  auto timeout = client.options.dial_timeout;
  r = RunBlocking(c->ex, [c, timeout](auto done) {
    if (c->cancelled) return done(net::error::operation_aborted, 0);
    c->plain = std::make_unique<beast::tcp_stream>(c->ex);
    c->plain->expires_after(timeout);
    c->plain->async_connect(c->endpoints, [c, done](error_code ec, const tcp::endpoint&) {
      error_code ignored;
      if (!ec) c->plain->socket().set_option(tcp::no_delay(true), ignored);
      done(ec, 0);
    });
  });
  if (r.ec == beast::error::timeout) return failf("dial tcp {}: i/o timeout", mapped);
  if (r.ec) return failf("dial tcp {}: connect: {}", mapped, r.ec.message());

  if (tls) {
    auto hs_timeout = client.options.tls_handshake_timeout;
    std::optional<long> verify_result;
    r = RunBlocking(c->ex, [c, &client, host, hs_timeout, &verify_result](auto done) {
      if (c->cancelled) return done(net::error::operation_aborted, 0);
      c->tls = std::make_unique<TlsStream>(std::move(*c->plain), client.tls_ctx);
      c->plain.reset();
      SSL* ssl = c->tls->native_handle();
      if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
      }
      beast::get_lowest_layer(*c->tls).expires_after(hs_timeout);
      c->tls->async_handshake(ssl::stream_base::client, [c, done, &verify_result](error_code ec) {
        if (ec) {
          long v = SSL_get_verify_result(c->tls->native_handle());
          if (v != X509_V_OK) verify_result = v;
        }
        done(ec, 0);
      });
    });
    if (r.ec == beast::error::timeout) return failf("net/http: TLS handshake timeout");
    if (r.ec && verify_result) {
      return failf("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(*verify_result));
    }
    if (r.ec) return failf("tls: handshake: {}", r.ec.message());
  }
  RunBlocking(c->ex, [c](auto done) {
    c->lowest().expires_never();
    done({}, 0);
  });
  c->connected = true;
  return {};
}

// written counts the bytes that went out, a failed write's included.
Status send_all(const std::shared_ptr<Conn>& c, std::string bytes, std::size_t& written) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto r = RunBlocking(c->ex, [c, data](auto done) {
    if (c->cancelled) return done(net::error::operation_aborted, 0);
    c->visit([&](auto& s) {
      net::async_write(s, net::buffer(*data), [data, done](error_code ec, std::size_t n) { done(ec, n); });
    });
  });
  written += r.n;
  if (r.ec) return fail(io_error(r.ec));
  return {};
}

// A request the server may see twice without harm (RFC 9110's idempotent
// methods), when it carries no body.
bool safe_to_repeat(const std::string& method, bool has_body) {
  return !has_body && (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE");
}

}  // namespace

Result<std::unique_ptr<UpstreamResponse>> UpstreamClient::Do(UpstreamRequest req) {
  std::string method = req.Method.empty() ? "GET" : req.Method;
  std::string prefix = fmt::format("{} \"{}\"", method_op(method), redactURL(req.URL));
  auto fail_with = [&](const Error& cause) { return fail(Error::wrap(prefix, cause)); };

  auto url = parse_url(req.URL);
  if (!url) return fail_with(url.error());
  bool tls = url->scheme == "https";
  if (!tls && url->scheme != "http") return fail_with(errorf("unsupported protocol scheme \"{}\"", url->scheme));
  std::string host = url->hostname();
  if (host.empty()) return fail_with(Error("no Host in request URL"));
  std::string port = url->port().empty() ? (tls ? "443" : "80") : url->port();
  std::string key = fmt::format("{}://{}", url->scheme, join_host_port(host, port));

  // The head of the request; the Host field leaves out the scheme's
  // default port, as browsers and curl write it.
  std::string host_field = url->host;
  if ((tls && url->port() == "443") || (!tls && url->port() == "80")) {
    host_field = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, url->request_uri(), host_field);
  for (const auto& f : req.Header) {
    if (equal_fold_ascii(f.name, "Host") || equal_fold_ascii(f.name, "Content-Length") ||
        equal_fold_ascii(f.name, "Transfer-Encoding") || equal_fold_ascii(f.name, "Connection")) {
      continue;
    }
    std::string value = f.value;
    for (char& ch : value) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    head += f.name + ": " + value + "\r\n";
  }
  bool streamed = req.BodyStream != nullptr;
  bool chunked = false;
  if (streamed) {
    if (req.ContentLength < 0) {
      head += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    } else if (req.ContentLength > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
      head += fmt::format("Content-Length: {}\r\n", req.ContentLength);
    }
  } else if (!req.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    head += fmt::format("Content-Length: {}\r\n", req.Body.size());
  }
  head += "\r\n";

  auto exchange = std::make_unique<Exchange>(req.Ctx, impl_->options.timeout);
  auto cut = [&](const Error& e) { return fail_with(exchange->Reason(false).value_or(e)); };

  for (int attempt = 0;; ++attempt) {
    auto conn = impl_->Checkout(key);
    exchange->Attach(conn);
    bool reused = conn->reused;
    std::size_t written = 0;
    // A reused connection the server had already closed fails the request
    // sent on it; it is sent again on a fresh one only when the server
    // cannot have acted on it: nothing of it went out, or it is a bodiless
    // idempotent request. A model request that reached the server and was
    // sent again would be billed and run twice.
    auto retryable = [&] {
      if (!reused || streamed || attempt != 0 || exchange->ctx.done()) return false;
      return written == 0 || safe_to_repeat(method, !req.Body.empty());
    };

    if (!conn->connected) {
      if (auto st = dial(*impl_, conn, host, port, tls); !st) {
        net::post(conn->ex, [conn] { conn->Cancel(); });
        return cut(st.error());
      }
    }

    Status sent;
    if (!streamed) {
      sent = send_all(conn, head + req.Body, written);
    } else {
      sent = send_all(conn, head, written);
      std::string buf(kWriteChunk, '\0');
      while (sent) {
        auto n = req.BodyStream->Read(buf.data(), buf.size());
        if (!n) {
          net::post(conn->ex, [conn] { conn->Cancel(); });
          return fail_with(n.error());
        }
        if (*n == 0) {
          if (chunked) sent = send_all(conn, "0\r\n\r\n", written);
          break;
        }
        std::string piece = chunked ? fmt::format("{:x}\r\n", *n) : std::string();
        piece.append(buf.data(), *n);
        if (chunked) piece += "\r\n";
        sent = send_all(conn, std::move(piece), written);
      }
    }
    if (!sent) {
      net::post(conn->ex, [conn] { conn->Cancel(); });
      if (retryable()) continue;
      return cut(sent.error());
    }

    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    bool head_request = method == "HEAD";
    error_code ec;
    for (;;) {
      parser->header_limit(kMaxResponseHeaderBytes);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (head_request) parser->skip(true);
      auto* p = parser.get();
      auto r = RunBlocking(conn->ex, [conn, p](auto done) {
        if (conn->cancelled) return done(net::error::operation_aborted, 0);
        conn->visit([&](auto& s) {
          http::async_read_header(s, conn->buffer, *p, [done](error_code e, std::size_t n) { done(e, n); });
        });
      });
      ec = r.ec;
      if (ec) break;
      int status = static_cast<int>(parser->get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer; the real one follows.
        parser = std::make_unique<http::response_parser<http::buffer_body>>();
        continue;
      }
      break;
    }
    if (ec) {
      net::post(conn->ex, [conn] { conn->Cancel(); });
      bool nothing_read = !parser->got_some() &&
                          (ec == net::error::eof || ec == http::error::end_of_stream ||
                           ec == net::error::connection_reset || ec == ssl::error::stream_truncated);
      if (nothing_read && retryable()) continue;
      if (ec == http::error::end_of_stream || ec == net::error::eof) return cut(Error("EOF"));
      return cut(io_error(ec));
    }

    auto impl = std::make_unique<UpstreamResponse::Impl>();
    auto& msg = parser->get();
    auto resp_status = static_cast<int>(msg.result_int());
    std::string reason(msg.reason());
    std::int64_t content_length = -1;
    if (!parser->chunked()) {
      if (auto cl = parser->content_length()) content_length = static_cast<std::int64_t>(*cl);
    }
    Headers headers;
    for (const auto& f : msg) headers.Add(f.name_string(), f.value());
    int version = static_cast<int>(msg.version());
    impl->keep_alive = msg.keep_alive();
    impl->client = impl_;
    impl->conn = conn;
    impl->exchange = std::move(exchange);
    impl->done = parser->is_done();
    impl->parser = std::move(parser);
    if (impl->done) impl->End(impl->keep_alive);
    auto resp = std::make_unique<UpstreamResponse>(std::move(impl));
    resp->StatusCode = resp_status;
    resp->Status = reason.empty() ? std::to_string(resp_status) : fmt::format("{} {}", resp_status, reason);
    resp->Version = version;
    resp->Header = std::move(headers);
    resp->ContentLength = content_length;
    return resp;
  }
}

}  // namespace brelvox::proxy
