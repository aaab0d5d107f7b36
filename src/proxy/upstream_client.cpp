#include "proxy/upstream_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
#include "proxy/host_rules.h"
#include "proxy/io_pool.h"
#include "proxy/redact.h"
#include "proxy/spawn.h"
#include "proxy/tls_layer.h"

namespace brelvox::proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using TlsStream = detail::TlsLayer<tcp::socket>;
using BodyParser = http::response_parser<http::buffer_body>;

constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;
constexpr std::size_t kWriteChunk = 32 << 10;
constexpr std::size_t kReadBuffer = 17 << 10;

std::atomic<std::uint64_t> g_exchange_ids{1};

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

auto on_error(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// One connection to an origin. Its sockets belong to the client's io_context,
// so an idle one outlives the exchange that opened it; the operations of an
// exchange (and the close that cuts one) all run on that exchange's own
// executor, one connection serving one exchange at a time. No timer lives on
// the connection: its handlers would run on the connection's executor and race
// with the exchange using it.
struct Conn {
  Conn(std::shared_ptr<detail::IoPool> p, std::string k, net::io_context& h)
      : pool(std::move(p)), key(std::move(k)), home(&h), resolver(h) {
    // Beast reads at most the buffer's free capacity (512 bytes at least):
    // room for whole TLS records keeps bodies flowing in large pieces.
    buffer.reserve(kReadBuffer);
  }

  // First, so that the context outlives the sockets below.
  std::shared_ptr<detail::IoPool> pool;
  std::string key;
  // The pool's context the sockets belong to: the caller's own when it runs
  // on one, so that an exchange's operations complete on the thread that
  // runs it.
  net::io_context* home;
  tcp::resolver resolver;
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  bool connected = false;
  bool reused = false;
  bool cancelled = false;  // on the owning exchange's executor
  std::chrono::steady_clock::time_point idle_since;
  // The exchange using the connection (0: idle), so that a late cut of an
  // earlier exchange leaves a reused connection alone.
  std::atomic<std::uint64_t> owner{0};

  tcp::socket* lowest() {
    if (tls) return &tls->next_layer();
    return plain.get();
  }

  // On the owning exchange's executor.
  void Cancel() {
    cancelled = true;
    resolver.cancel();
    if (auto* s = lowest()) {
      error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
  }

  // Moves a connection's socket to context h between operations, so that
  // the exchange using it has its completions on its own thread: a socket
  // left on another context would hand every one across threads. The TLS
  // state is all in memory and stays with the stream. A socket that cannot
  // be let go stays where it is (still correct, only slower). False when
  // the socket was let go and could not be taken up again: the connection
  // is then lost, as if cut.
  bool Rehome(net::io_context& h) {
    auto* s = lowest();
    if (home == &h || !s || !s->is_open()) return true;
    error_code ec;
    auto protocol = s->local_endpoint(ec).protocol();
    if (ec) return true;
    auto fd = s->release(ec);
    if (ec) return true;
    tcp::socket moved(h);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      cancelled = true;
      return false;
    }
    *s = std::move(moved);
    home = &h;
    return true;
  }

  // Whether an idle connection can still carry a request: nothing to read
  // and not closed by the server.
  bool LooksAlive() {
    auto* s = lowest();
    if (!connected || !s || !s->is_open()) return false;
    char c;
    ssize_t n = ::recv(s->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // The socket operations of an exchange, each to be awaited on the
  // exchange's executor.
  Task<std::size_t> Write(net::const_buffer b, error_code& ec) {
    if (tls) return net::async_write(*tls, b, on_error(ec));
    return net::async_write(*plain, b, on_error(ec));
  }
  Task<std::size_t> ReadHeader(BodyParser& p, error_code& ec) {
    if (tls) return http::async_read_header(*tls, buffer, p, on_error(ec));
    return http::async_read_header(*plain, buffer, p, on_error(ec));
  }
  Task<std::size_t> ReadSome(BodyParser& p, error_code& ec) {
    if (tls) return http::async_read_some(*tls, buffer, p, on_error(ec));
    return http::async_read_some(*plain, buffer, p, on_error(ec));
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
    // An idle kept connection then holds no TLS buffers.
    SSL_CTX_set_mode(tls_ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(tls_ctx.native_handle(), alpn, sizeof alpn);
    X509_STORE* store = SSL_CTX_get_cert_store(tls_ctx.native_handle());
    for (const auto& pem : options.test.extra_trust_pem) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // OpenSSL fills a certificate's cached extensions on first use, from
        // whichever handshake comes first; filled here, before any handshake
        // can share it, they are only ever read.
        X509_check_purpose(x, -1, 0);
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

  // An idle connection to key, one on home first (the caller's own thread),
  // else one on another context moved to home (still cheaper than a new
  // handshake), else a new one on home.
  std::shared_ptr<Conn> Checkout(const std::string& key, net::io_context& home) {
    std::vector<std::shared_ptr<Conn>> discard;
    std::shared_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it != idle.end()) {
        auto& q = it->second;
        auto now = std::chrono::steady_clock::now();
        for (bool any_home : {false, true}) {
          for (std::size_t i = q.size(); i-- > 0 && !found;) {
            if (!any_home && q[i]->home != &home) continue;
            auto c = std::move(q[i]);
            q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
            if (now - c->idle_since < options.idle_timeout && c->LooksAlive()) {
              found = std::move(c);
            } else {
              discard.push_back(std::move(c));
            }
          }
          if (found) break;
        }
      }
    }
    if (found && found->Rehome(home)) return found;
    return std::make_shared<Conn>(io, key, home);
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

// Where a cut of the exchange must close its connection: the executor of the
// operation in flight, if one is. Shared with the context's done callback,
// which may run on any thread; the executor is held only while an operation
// is in flight, so nothing is ever posted to a caller that has moved on.
struct CutTarget {
  std::mutex mu;
  bool cut = false;
  std::optional<net::any_io_executor> in_flight;
  std::weak_ptr<Conn> conn;
  std::uint64_t id = 0;

  void Cut() {
    std::lock_guard lock(mu);
    cut = true;
    if (!in_flight) return;
    if (auto c = conn.lock()) {
      net::post(*in_flight, [c, id = id] {
        if (c->owner == id) c->Cancel();
      });
    }
  }
};

// One request and its answer: the exchange's own context (the caller's,
// limited by the client's time limit) cuts the connection when it ends.
struct Exchange {
  Exchange(const Context& caller, std::chrono::seconds limit) : Exchange(caller, with_timeout(caller, limit)) {}
  Exchange(const Context& caller, std::pair<Context, CancelFunc> limited)
      : caller_ctx(caller), ctx(std::move(limited.first)), cancel_ctx(std::move(limited.second)) {
    target->id = id;
    reg = ctx.on_done([t = target] { t->Cut(); });
  }
  ~Exchange() { Disarm(); }

  void Attach(const std::shared_ptr<Conn>& c) {
    c->owner = id;
    std::lock_guard lock(target->mu);
    target->conn = c;
  }

  // An operation of the connection starts on ex: false when the exchange was
  // already cut (nothing may start then).
  bool Enter(const net::any_io_executor& ex) {
    std::lock_guard lock(target->mu);
    if (target->cut) return false;
    target->in_flight = ex;
    return true;
  }
  void Leave() {
    std::lock_guard lock(target->mu);
    target->in_flight.reset();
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
  std::shared_ptr<CutTarget> target = std::make_shared<CutTarget>();
  Context caller_ctx;
  Context ctx;
  CancelFunc cancel_ctx;
  DoneRegistration reg;
};

// An operation of the exchange in flight for as long as it lives.
class InFlight {
 public:
  InFlight(Exchange& x, const net::any_io_executor& ex) : x_(x), entered_(x.Enter(ex)) {}
  ~InFlight() {
    if (entered_) x_.Leave();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool entered() const { return entered_; }

 private:
  Exchange& x_;
  bool entered_;
};

// A limit on one step (a dial, a handshake): a timer on the exchange's
// executor that closes the connection when it fires before the step ends.
class StepLimit {
 public:
  StepLimit(const net::any_io_executor& ex, std::chrono::seconds limit, std::shared_ptr<Conn> c)
      : timer_(ex, limit) {
    timer_.async_wait([state = state_, c = std::move(c)](error_code ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      c->Cancel();
    });
  }
  // Called first thing once the step is over: a timer that fires from now
  // on does nothing.
  void Over() {
    state_->armed = false;
    timer_.cancel();
  }
  ~StepLimit() { Over(); }
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  net::steady_timer timer_;
};

Error io_error(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == ssl::error::stream_truncated) {
    return Error("unexpected EOF");
  }
  return Error(ec.message());
}

}  // namespace

struct UpstreamResponse::Impl final : BodyReader {
  std::weak_ptr<UpstreamClient::Impl> client;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Exchange> exchange;
  std::unique_ptr<BodyParser> parser;
  bool keep_alive = false;
  bool done = false;
  std::optional<Error> err;

  bool Ended() const override { return done && !err; }

  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override {
    if (err) co_return fail(*err);
    if (done || n == 0) co_return std::size_t{0};
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      auto& b = parser->get().body();
      b.data = dst;
      b.size = n;
      b.more = true;
      error_code ec;
      {
        InFlight op(*exchange, ex);
        if (!op.entered() || conn->cancelled) ec = net::error::operation_aborted;
        // Reads on while the buffer has room and more bytes are already
        // there (whole TLS records taken in, or bytes waiting on the socket),
        // so one read hands over as much as has arrived; it never waits for
        // bytes not yet arrived.
        while (!ec) {
          co_await conn->ReadSome(*parser, ec);
          if (ec == http::error::need_buffer) ec = {};
          if (!ec) ParseBuffered(ec);
          if (ec || parser->is_done() || b.size == 0 || conn->cancelled) break;
          error_code aec;
          if (conn->tls) {
            if (conn->tls->ReadReady()) continue;
            // Only a last read that came back full is worth a system call
            // to ask the socket (an event stream's reads never are).
            if (!conn->tls->MoreWaiting()) break;
          }
          if (conn->lowest()->available(aec) == 0 || aec) break;
        }
      }
      std::size_t got = n - b.size;
      if (ec) {
        err = exchange->Reason(true).value_or(io_error(ec));
        End(false);
        co_return fail(*err);
      }
      if (parser->is_done()) {
        done = true;
        End(keep_alive);
      }
      if (got > 0 || done) co_return got;
    }
  }

  // Parses on what the connection holds already (the rest of an event
  // stream's chunks that came in one read): each asynchronous read that
  // needs no input would cost a trip through the event loop.
  void ParseBuffered(error_code& ec) {
    auto& b = parser->get().body();
    while (b.size > 0 && conn->buffer.size() > 0 && !parser->is_done()) {
      std::size_t used = parser->put(conn->buffer.data(), ec);
      conn->buffer.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) {
        ec = {};
        return;
      }
      if (ec || used == 0) return;
    }
  }

  // The exchange is over: the connection goes back for reuse or is let go
  // (closed once the last handler holding it has run).
  void End(bool reuse) {
    if (exchange) {
      reuse = reuse && !exchange->ctx.done();
      exchange->Disarm();
    }
    if (!conn) return;
    auto cl = client.lock();
    auto c = std::move(conn);
    conn.reset();
    if (reuse && cl) {
      cl->Checkin(std::move(c));
    } else {
      c->owner = 0;
    }
  }
};

namespace {

// A body read ahead on another thread: the reader there fills a few pieces,
// the caller takes them in order.
class AheadBody final : public BodyReader {
 public:
  static constexpr std::size_t kPiece = UpstreamResponse::kPiece;
  static constexpr std::size_t kMaxPieces = 8;

  AheadBody(std::shared_ptr<UpstreamResponse::Impl> body, const net::any_io_executor& reader,
            const net::any_io_executor& caller)
      : st_(std::make_shared<State>(std::move(body), reader, caller)) {}

  // The caller is gone: the reader stops, its read in flight cut.
  ~AheadBody() override {
    {
      std::lock_guard lock(st_->mu);
      st_->abandoned = true;
    }
    net::post(st_->reader_ex, [st = st_] {
      if (st->body->conn) st->body->conn->Cancel();
      st->reader_wake.cancel();
    });
  }

  void Start() {
    Spawn(st_->reader_ex, ReaderLoop(st_), "upstream body read-ahead", [] {});
  }

  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override {
    if (n == 0) co_return std::size_t{0};
    auto ready = co_await Ready();
    if (!ready) co_return fail(ready.error());
    if (!*ready) co_return std::size_t{0};
    std::size_t k = 0;
    bool wake = false;
    {
      std::lock_guard lock(st_->mu);
      auto& p = st_->pieces.front();
      k = std::min(n, p.size - p.pos);
      std::memcpy(dst, p.data.get() + p.pos, k);
      p.pos += k;
      if (p.pos == p.size) {
        st_->pieces.pop_front();
        wake = WakeReader();
      }
    }
    if (wake) net::post(st_->reader_ex, [st = st_] { st->reader_wake.cancel(); });
    co_return k;
  }

  // The next piece whole, without a copy; valid until the next read. Empty
  // at the end.
  Task<Result<std::string_view>> NextPiece() {
    auto ready = co_await Ready();
    if (!ready) co_return fail(ready.error());
    if (!*ready) co_return std::string_view();
    bool wake = false;
    {
      std::lock_guard lock(st_->mu);
      current_ = std::move(st_->pieces.front());
      st_->pieces.pop_front();
      wake = WakeReader();
    }
    if (wake) net::post(st_->reader_ex, [st = st_] { st->reader_wake.cancel(); });
    co_return std::string_view(current_.data.get() + current_.pos, current_.size - current_.pos);
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t pos = 0;
  };
  struct State {
    State(std::shared_ptr<UpstreamResponse::Impl> b, const net::any_io_executor& reader,
          const net::any_io_executor& caller)
        : body(std::move(b)), reader_ex(reader), caller_ex(caller), reader_wake(reader), caller_wake(caller) {}
    // Read, and let go, on the reader's thread only.
    std::shared_ptr<UpstreamResponse::Impl> body;
    net::any_io_executor reader_ex;
    net::any_io_executor caller_ex;
    // Each used only on its own executor's thread.
    net::steady_timer reader_wake;
    net::steady_timer caller_wake;
    std::mutex mu;
    std::deque<Piece> pieces;         // guarded by mu, and so is the rest
    std::optional<Error> err;
    bool ended = false;
    bool abandoned = false;
    bool reader_waiting = false;
    bool caller_waiting = false;
  };

  // Waits until a piece is there (true) or the body is over (false, or its
  // error). Only this thread takes pieces, so one found stays.
  Task<Result<bool>> Ready() {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (!st_->pieces.empty()) co_return true;
        if (st_->ended) {
          if (st_->err) co_return fail(*st_->err);
          co_return false;
        }
        st_->caller_waiting = true;
      }
      // Woken by the reader (the timer cancelled on this thread).
      st_->caller_wake.expires_at(net::steady_timer::time_point::max());
      error_code ec;
      co_await st_->caller_wake.async_wait(on_error(ec));
    }
  }

  // After a piece was taken, mu held: whether to wake a waiting reader. It
  // is woken once half the room is free, not for every piece: each wake-up
  // crosses threads.
  bool WakeReader() {
    if (!st_->reader_waiting || st_->pieces.size() > kMaxPieces / 2) return false;
    st_->reader_waiting = false;
    return true;
  }

  static Task<void> ReaderLoop(std::shared_ptr<State> st) {
    for (;;) {
      bool full = false;
      {
        std::lock_guard lock(st->mu);
        if (st->abandoned) break;
        full = st->pieces.size() >= kMaxPieces;
        st->reader_waiting = full;
      }
      if (full) {
        st->reader_wake.expires_at(net::steady_timer::time_point::max());
        error_code ec;
        co_await st->reader_wake.async_wait(on_error(ec));
        continue;
      }
      Piece p;
      p.data = std::make_unique_for_overwrite<char[]>(kPiece);
      auto r = co_await st->body->Read(p.data.get(), kPiece);
      bool wake_caller = false;
      bool stop = false;
      {
        std::lock_guard lock(st->mu);
        if (!r) {
          st->err = r.error();
          st->ended = true;
        } else if (*r == 0) {
          st->ended = true;
        } else {
          p.size = *r;
          st->pieces.push_back(std::move(p));
        }
        wake_caller = st->caller_waiting;
        st->caller_waiting = false;
        stop = st->ended || st->abandoned;
      }
      if (wake_caller) net::post(st->caller_ex, [st] { st->caller_wake.cancel(); });
      if (stop) break;
    }
    // An answer left unread closes its connection, here on its thread.
    if (st->body->conn) st->body->End(false);
  }

  std::shared_ptr<State> st_;
  Piece current_;  // the piece NextPiece handed out
};

}  // namespace

UpstreamResponse::UpstreamResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UpstreamResponse::~UpstreamResponse() {
  // A body read ahead is let go by its reader.
  if (ahead_) return;
  if (impl_ && impl_->conn) impl_->End(false);
}

BodyReader& UpstreamResponse::Body() { return ahead_ ? *ahead_ : static_cast<BodyReader&>(*impl_); }

Task<Result<std::string_view>> UpstreamResponse::ReadPiece() {
  if (ahead_) {
    auto piece = co_await static_cast<AheadBody&>(*ahead_).NextPiece();
    co_return piece;
  }
  if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kPiece);
  auto n = co_await impl_->Read(piece_.get(), kPiece);
  if (!n) co_return fail(n.error());
  co_return std::string_view(piece_.get(), *n);
}

Task<void> UpstreamResponse::ReadAhead() {
  if (ahead_ || !impl_->conn || impl_->done || impl_->err) co_return;
  auto cl = impl_->client.lock();
  if (!cl) co_return;
  auto ex = co_await net::this_coro::executor;
  auto& here = cl->io->context_of(ex);
  net::io_context* other = &cl->io->next_context();
  if (other == &here) other = &cl->io->next_context();
  // One thread only, or a caller from outside the pool: nothing to gain.
  if (other == &here || &net::query(ex, net::execution::context) != &here) co_return;
  // A connection lost on the way reads as cut.
  (void)impl_->conn->Rehome(*other);
  auto ahead = std::make_unique<AheadBody>(impl_, other->get_executor(), ex);
  ahead->Start();
  ahead_ = std::move(ahead);
}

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

// Connects c to host:port (through the test map), with TLS when asked, on the
// exchange's executor ex.
Task<Status> dial(UpstreamClient::Impl& client, Exchange& x, const net::any_io_executor& ex,
                  const std::shared_ptr<Conn>& c, const std::string& host, const std::string& port, bool tls) {
  std::string hostport = join_host_port(host, port);
  std::string mapped = client.options.test.Map(hostport);
  std::string rhost, rport;
  if (!splitHostPort(mapped, rhost, rport)) {
    rhost = host;
    rport = port;
  }
  error_code ec;
  tcp::resolver::results_type endpoints;
  {
    InFlight op(x, ex);
    if (!op.entered()) ec = net::error::operation_aborted;
    if (!ec) endpoints = co_await c->resolver.async_resolve(rhost, rport, on_error(ec));
  }
  if (ec) co_return failf("dial tcp: lookup {}: {}", rhost, ec.message());

  c->plain = std::make_unique<tcp::socket>(*c->home);
  {
    InFlight op(x, ex);
    StepLimit limit(ex, client.options.dial_timeout, c);
    if (!op.entered() || c->cancelled) ec = net::error::operation_aborted;
    if (!ec) co_await net::async_connect(*c->plain, endpoints, on_error(ec));
    limit.Over();
    if (limit.Fired()) co_return failf("dial tcp {}: i/o timeout", mapped);
  }
  if (ec) co_return failf("dial tcp {}: connect: {}", mapped, ec.message());
  error_code ignored;
  c->plain->set_option(tcp::no_delay(true), ignored);

  if (tls) {
    c->tls = std::make_unique<TlsStream>(std::move(*c->plain), client.tls_ctx);
    c->plain.reset();
    SSL* ssl = c->tls->native_handle();
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    {
      InFlight op(x, ex);
      StepLimit limit(ex, client.options.tls_handshake_timeout, c);
      if (!op.entered() || c->cancelled) ec = net::error::operation_aborted;
      if (!ec) co_await c->tls->async_handshake(ssl::stream_base::client, on_error(ec));
      limit.Over();
      if (limit.Fired()) co_return failf("net/http: TLS handshake timeout");
    }
    if (ec) {
      long v = SSL_get_verify_result(c->tls->native_handle());
      if (v != X509_V_OK) {
        co_return failf("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(v));
      }
      co_return failf("tls: handshake: {}", ec.message());
    }
  }
  c->connected = true;
  co_return Status{};
}

// written counts the bytes that went out, a failed write's included.
Task<Status> send_all(Exchange& x, const net::any_io_executor& ex, Conn& c, std::string_view bytes,
                      std::size_t& written) {
  error_code ec;
  {
    InFlight op(x, ex);
    if (!op.entered() || c.cancelled) ec = net::error::operation_aborted;
    if (!ec) {
      std::size_t n = co_await c.Write(net::buffer(bytes.data(), bytes.size()), ec);
      written += n;
    }
  }
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

// A request the server may see twice without harm (RFC 9110's idempotent
// methods), when it carries no body.
bool safe_to_repeat(const std::string& method, bool has_body) {
  return !has_body && (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE");
}

}  // namespace

Task<Result<std::unique_ptr<UpstreamResponse>>> UpstreamClient::Do(UpstreamRequest req) {
  // The client may be let go while the exchange runs.
  auto self = impl_;
  std::string method = req.Method.empty() ? "GET" : req.Method;
  std::string prefix = fmt::format("{} \"{}\"", method_op(method), redactURL(req.URL));
  auto fail_with = [&](const Error& cause) { return fail(Error::wrap(prefix, cause)); };

  auto url = parse_url(req.URL);
  if (!url) co_return fail_with(url.error());
  bool tls = url->scheme == "https";
  if (!tls && url->scheme != "http") co_return fail_with(errorf("unsupported protocol scheme \"{}\"", url->scheme));
  std::string host = url->hostname();
  if (host.empty()) co_return fail_with(Error("no Host in request URL"));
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
  if (!streamed) head += req.Body;

  auto ex = co_await net::this_coro::executor;
  auto exchange = std::make_unique<Exchange>(req.Ctx, self->options.timeout);
  auto cut = [&](const Error& e) { return fail_with(exchange->Reason(false).value_or(e)); };

  for (int attempt = 0;; ++attempt) {
    auto conn = self->Checkout(key, self->io->context_of(ex));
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
      auto st = co_await dial(*self, *exchange, ex, conn, host, port, tls);
      if (!st) {
        conn->Cancel();
        co_return cut(st.error());
      }
    }

    auto sent = co_await send_all(*exchange, ex, *conn, head, written);
    if (streamed) {
      std::string buf(kWriteChunk, '\0');
      std::string piece;
      while (sent) {
        auto n = co_await req.BodyStream->Read(buf.data(), buf.size());
        if (!n) {
          conn->Cancel();
          co_return fail_with(n.error());
        }
        if (*n == 0) {
          if (chunked) sent = co_await send_all(*exchange, ex, *conn, "0\r\n\r\n", written);
          break;
        }
        piece.clear();
        if (chunked) piece = fmt::format("{:x}\r\n", *n);
        piece.append(buf.data(), *n);
        if (chunked) piece += "\r\n";
        sent = co_await send_all(*exchange, ex, *conn, piece, written);
      }
    }
    if (!sent) {
      conn->Cancel();
      if (retryable()) continue;
      co_return cut(sent.error());
    }

    auto parser = std::make_unique<BodyParser>();
    bool head_request = method == "HEAD";
    error_code ec;
    for (;;) {
      parser->header_limit(kMaxResponseHeaderBytes);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (head_request) parser->skip(true);
      {
        InFlight op(*exchange, ex);
        if (!op.entered() || conn->cancelled) ec = net::error::operation_aborted;
        if (!ec) co_await conn->ReadHeader(*parser, ec);
      }
      if (ec) break;
      int status = static_cast<int>(parser->get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer; the real one follows.
        parser = std::make_unique<BodyParser>();
        continue;
      }
      break;
    }
    if (ec) {
      conn->Cancel();
      bool nothing_read = !parser->got_some() &&
                          (ec == net::error::eof || ec == http::error::end_of_stream ||
                           ec == net::error::connection_reset || ec == ssl::error::stream_truncated);
      if (nothing_read && retryable()) continue;
      if (ec == http::error::end_of_stream || ec == net::error::eof) co_return cut(Error("EOF"));
      co_return cut(io_error(ec));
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
    impl->client = self;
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
    co_return std::move(resp);
  }
}

}  // namespace brelvox::proxy
