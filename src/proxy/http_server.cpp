#include "proxy/http_server.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/unhandled.h"
#include "proxy/spawn.h"

namespace brelvox::proxy::detail {
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxDrainBytes = 256 << 10;
// Room for a whole TLS record; kept small, as every connection has one.
constexpr std::size_t kReadBuffer = 17 << 10;
constexpr std::size_t kWatchRead = 8 << 10;
constexpr std::size_t kDrainRead = 16 << 10;

const Sentinel kAborted{"http: response aborted"};

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A header value fit for the wire: no line breaks.
std::string clean_value(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

auto on_error(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// What a response writer and a request body need from their connection.
class SessionIo {
 public:
  virtual ~SessionIo() = default;
  // The next body bytes of the request numbered serial; 0 at its end.
  virtual Task<Result<std::size_t>> ReadBody(std::uint64_t serial, char* dst, std::size_t n) = 0;
  // Writes bytes to the client; completes once they are written. A failure
  // closes the connection.
  Task<Status> Send(std::string bytes) { return SendParts(std::move(bytes), {}, {}); }
  // The same for prefix, data and suffix in turn; data is not copied.
  virtual Task<Status> SendParts(std::string prefix, std::string_view data, std::string_view suffix) = 0;
  // Closes the connection soon, without waiting.
  virtual void Abort() = 0;
};

class SessionBody final : public BodyReader {
 public:
  SessionBody(std::shared_ptr<SessionIo> io, std::uint64_t serial) : io_(std::move(io)), serial_(serial) {}
  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override {
    if (n == 0) co_return std::size_t{0};
    auto got = co_await io_->ReadBody(serial_, dst, n);
    co_return got;
  }

 private:
  std::shared_ptr<SessionIo> io_;
  std::uint64_t serial_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(SessionIo& io, const Request& req, bool request_close)
      : io_(io), head_(req.Method == "HEAD"), version_(req.Version), close_(request_close) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  Status Write(std::string_view data) override {
    auto st = Accept(data);
    if (!st || data.empty() || head_) return st;
    buf_.append(data);
    return {};
  }

  Task<Status> WriteNow(std::string_view data) override {
    // A small piece is copied and goes out as one record with its framing;
    // a large one is sent from the caller's memory.
    constexpr std::size_t kSentInPlace = 16 << 10;
    if (data.size() < kSentInPlace || head_) {
      auto st = Write(data);
      if (!st) co_return st;
      auto flushed = co_await Flush();
      co_return flushed;
    }
    auto st = Accept(data);
    if (!st) co_return st;
    std::string prefix;
    std::string_view suffix;
    st = Frame(false, data.size(), prefix, suffix);
    if (!st) co_return st;
    auto sent = co_await io_.SendParts(std::move(prefix), data, suffix);
    if (!sent) failed_ = sent.error();
    co_return sent;
  }

  Task<Status> Flush() override {
    if (aborted_) co_return fail(Error(kAborted));
    if (failed_) co_return fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    auto st = co_await Push(false);
    co_return st;
  }

  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    io_.Abort();
  }

  bool HeaderWritten() const override { return committed_; }

  // Completes the response after the handler returned.
  Task<void> Finish() {
    if (aborted_ || failed_) co_return;
    if (status_ == 0) WriteHeader(200);
    auto st = co_await Push(true);
    if (!st) co_return;
    // A body shorter than the length announced leaves the client waiting:
    // the connection cannot be used again.
    if (declared_ >= 0 && body_allowed(status_) && !head_ && written_ != declared_) Abort();
  }

  bool KeepAlive() const { return !aborted_ && !failed_ && !close_; }

 private:
  std::string Head(bool final) {
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      declared_ = (end && *end == '\0' && v >= 0) ? v : -1;
      if (declared_ < 0) header_.Del("Content-Length");
    }
    if (!body_allowed(status_)) {
      header_.Del("Transfer-Encoding");
      if (status_ != 304) header_.Del("Content-Length");
    } else if (declared_ < 0) {
      header_.Del("Transfer-Encoding");
      if (final) {
        if (!(head_ && written_ == 0)) {
          declared_ = written_;
          header_.Set("Content-Length", std::to_string(written_));
        }
      } else if (version_ >= 11) {
        header_.Set("Transfer-Encoding", "chunked");
        chunked_ = !head_;
      } else {
        close_ = true;  // the end of the connection ends the body
      }
    }
    if (close_) header_.Set("Connection", "close");
    if (!header_.Has("Date")) header_.Set("Date", http_date());
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& f : header_) {
      if (!valid_name(f.name)) continue;
      out += f.name;
      out += ": ";
      out += clean_value(f.value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // The checks and the count of body bytes written.
  Status Accept(std::string_view data) {
    if (aborted_) return fail(Error(kAborted));
    if (failed_) return fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return {};
    if (!body_allowed(status_)) return failf("http: request method or response status code does not allow body");
    written_ += static_cast<std::int64_t>(data.size());
    if (committed_ && declared_ >= 0 && written_ > declared_) {
      return failf("http: wrote more than the declared Content-Length");
    }
    return {};
  }

  // Into out: the head when it has not gone yet, then the buffered bytes and
  // (in a chunked answer) the framing of one chunk that holds them and the
  // extra bytes the caller sends after out, then suffix; the last chunk too
  // when final.
  Status Frame(bool final, std::size_t extra, std::string& out, std::string_view& suffix) {
    if (!committed_) {
      out = Head(final);
      committed_ = true;
      if (declared_ >= 0 && written_ > declared_ && body_allowed(status_)) {
        failed_ = Error("http: wrote more than the declared Content-Length");
        io_.Abort();
        return fail(*failed_);
      }
    }
    std::size_t size = buf_.size() + extra;
    if (size > 0) {
      if (chunked_) out += fmt::format("{:x}\r\n", size);
      out += buf_;
      buf_.clear();
      if (chunked_) suffix = "\r\n";
    }
    if (final && chunked_) suffix = size > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    return {};
  }

  Task<Status> Push(bool final) {
    std::string out;
    std::string_view suffix;
    auto framed = Frame(final, 0, out, suffix);
    if (!framed) co_return framed;
    out += suffix;
    if (out.empty()) co_return Status{};
    auto st = co_await io_.Send(std::move(out));
    if (!st) failed_ = st.error();
    co_return st;
  }

  SessionIo& io_;
  Headers header_;
  int status_ = 0;
  bool head_;
  int version_;
  bool close_;
  bool committed_ = false;
  bool chunked_ = false;
  bool aborted_ = false;
  std::optional<Error> failed_;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
};

// One client connection. Everything below runs on the connection's strand
// (the executor of its socket): the main coroutine (Run) and, while a
// handler runs past its request's body, the watch. Only Shutdown comes from
// other threads, and it posts.
template <class Stream>
class Session final : public Closable, public SessionIo, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ServerEnv env, std::unique_ptr<Stream> stream, std::string leftover, std::string remote, ServeOptions opts,
          bool tls)
      : env_(env),
        stream_(std::move(stream)),
        ex_(beast::get_lowest_layer(*stream_).get_executor()),
        leftover_(std::move(leftover)),
        remote_(std::move(remote)),
        opts_(std::move(opts)),
        tls_(tls),
        watch_done_(ex_),
        limit_timer_(ex_) {
    // Beast reads at most the buffer's free capacity (512 bytes at least):
    // room for a whole TLS record keeps request bodies flowing in large pieces.
    buffer_.reserve(kReadBuffer);
  }

  ~Session() override { env_.tracker->Remove(id_); }

  void Begin() {
    auto self = this->shared_from_this();
    Spawn(ex_, self->Run(), "proxy connection", [self] { self->Close(""); });
  }

  void Shutdown(bool force) override {
    net::post(ex_, [self = this->shared_from_this(), force] {
      self->shutdown_requested_ = true;
      if (force || !self->busy_) self->Close("");
    });
  }

  Task<Result<std::size_t>> ReadBody(std::uint64_t serial, char* dst, std::size_t n) override {
    // A body kept past its exchange must not read the next request's bytes.
    if (serial != serial_ || !in_exchange_) co_return fail(Error("read request body: request ended"));
    if (body_done_) co_return std::size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      auto st = co_await Send("HTTP/1.1 100 Continue\r\n\r\n");
      if (!st) co_return fail(st.error());
    }
    for (;;) {
      if (closed_) co_return failf("read request body: {}", error_code(net::error::operation_aborted).message());
      auto& b = parser_->get().body();
      b.data = dst;
      b.size = n;
      b.more = true;
      StartLimit(read_limit_, opts_.read_timeout);
      error_code ec;
      co_await http::async_read_some(*stream_, buffer_, *parser_, on_error(ec));
      EndLimit(read_limit_);
      std::size_t got = n - parser_->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (ec == http::error::partial_message || ec == net::error::eof) co_return failf("unexpected EOF");
        co_return failf("read request body: {}", ec.message());
      }
      if (parser_->is_done()) {
        body_done_ = true;
        StartWatch();
      }
      if (got > 0 || body_done_) co_return got;
    }
  }

  Task<Status> SendParts(std::string prefix, std::string_view data, std::string_view suffix) override {
    if (closed_) co_return failf("write response: {}", error_code(net::error::operation_aborted).message());
    StartLimit(write_limit_, opts_.write_timeout);
    std::array<net::const_buffer, 3> parts{net::buffer(prefix), net::buffer(data), net::buffer(suffix)};
    error_code ec;
    co_await net::async_write(*stream_, parts, on_error(ec));
    EndLimit(write_limit_);
    if (ec) {
      // An agent that cannot take the answer is gone: its request ends at
      // once, so the upstream call behind it is cut instead of running on
      // unread to its end.
      client_gone_ = true;
      Close("");
      co_return failf("write response: {}", ec.message());
    }
    co_return Status{};
  }

  void Abort() override {
    // Posted: the handler that aborts may still be on its way out.
    net::post(ex_, [self = this->shared_from_this()] { self->Close(""); });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*stream_); }

  Task<void> Run() {
    id_ = env_.tracker->Add(this->weak_from_this());
    if (id_ == 0) {
      Close("");
      co_return;
    }
    if (!leftover_.empty()) {
      auto n = net::buffer_copy(buffer_.prepare(leftover_.size()), net::buffer(leftover_));
      buffer_.commit(n);
      leftover_.clear();
      leftover_.shrink_to_fit();
    }
    while (!closed_) {
      parser_.emplace();
      parser_->header_limit(kMaxHeaderBytes);
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      StartLimit(read_limit_, opts_.idle_timeout);
      error_code ec;
      co_await http::async_read_header(*stream_, buffer_, *parser_, on_error(ec));
      EndLimit(read_limit_);
      if (closed_) co_return;
      if (ec) {
        co_await OnHeaderError(ec);
        co_return;
      }
      auto req = ParseHead();
      if (!req) {
        co_await Refuse(req.error().first, req.error().second);
        co_return;
      }
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (opts_.on_connect && req->Method == "CONNECT" && req->Path != kLocalEventPath) {
          TakeOver(std::move(*req));
          co_return;
        }
      }
      bool keep = co_await Exchange(std::move(*req));
      if (!keep) co_return;
    }
  }

  Task<void> OnHeaderError(error_code ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
      Close("");
    } else if (ec == http::error::header_limit) {
      co_await Refuse(431, "431 Request Header Fields Too Large");
    } else if (&ec.category() == &http::make_error_code(http::error::bad_target).category()) {
      co_await Refuse(400, "400 Bad Request");
    } else {
      bool ordinary = ec == net::error::eof || ec == net::error::operation_aborted || ec == beast::error::timeout ||
                      ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated;
      Close(ordinary ? "" : ec.message());
    }
  }

  // The request of the head just read, or the refusal it deserves.
  std::expected<Request, std::pair<int, std::string>> ParseHead() {
    auto& h = parser_->get();
    Request req;
    req.Method = std::string(h.method_string());
    req.Version = static_cast<int>(h.version());
    req.RemoteAddr = remote_;
    req.TLS = tls_;
    for (const auto& f : h) req.Header.Add(f.name_string(), f.value());
    std::string_view target = h.target();
    bool is_connect = req.Method == "CONNECT";
    if (is_connect && !target.empty() && target.front() != '/') {
      req.Target = std::string(target);
      req.Host = req.Target;
    } else if (!req.ParseTarget(target)) {
      return std::unexpected(std::pair<int, std::string>(400, "400 Bad Request"));
    }
    if (!req.AbsoluteForm() && !(is_connect && req.Path.empty())) req.Host = req.Header.Get("Host");
    if (req.Version >= 11 && !req.Header.Has("Host") && !is_connect) {
      return std::unexpected(std::pair<int, std::string>(400, "400 Bad Request: missing required Host header"));
    }
    if (parser_->chunked()) {
      req.ContentLength = -1;
    } else if (auto cl = parser_->content_length()) {
      req.ContentLength = static_cast<std::int64_t>(*cl);
    } else {
      req.ContentLength = 0;
    }
    request_close_ = !h.keep_alive() || req.Version < 11;
    expect_continue_ = req.Version >= 11 && equal_fold_ascii(req.Header.Get("Expect"), "100-continue");
    continue_sent_ = false;
    return req;
  }

  // The connection is no longer this session's: CONNECT hands it over with
  // the bytes read past the head.
  void TakeOver(Request req) {
    TakenConn taken;
    taken.leftover = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    lowest().expires_never();
    taken.stream = std::move(stream_);
    taken.remote = remote_;
    closed_ = true;
    // Its wait holds this session: it ends with the session's part.
    limit_timer_.cancel();
    opts_.on_connect(std::move(taken), std::move(req));
  }

  // Serves one request; whether the connection goes on to the next.
  Task<bool> Exchange(Request req) {
    busy_ = true;
    in_exchange_ = true;
    ++serial_;
    auto ctx_cancel = with_cancel(brelvox::Context::background());
    CancelFunc cancel = ctx_cancel.second;
    cancel_ = cancel;
    req.SetContext(ctx_cancel.first);
    req.SetBody(std::make_shared<SessionBody>(this->shared_from_this(), serial_));
    body_done_ = parser_->is_done();
    handler_running_ = true;
    if (body_done_) StartWatch();
    ConnWriter w(*this, req, request_close_);
    bool threw = false;
    try {
      co_await opts_.handler(w, req);
    } catch (...) {
      report_unhandled("proxy request handler");
      threw = true;
    }
    handler_running_ = false;
    if (threw) {
      w.Abort();
    } else {
      co_await w.Finish();
    }
    bool keep = w.KeepAlive();
    if (keep && !body_done_) {
      bool drained = co_await Drain();
      keep = drained;
    }
    in_exchange_ = false;
    cancel();
    busy_ = false;
    if (closed_) co_return false;
    if (!keep || shutdown_requested_ || client_gone_) {
      Close("");
      co_return false;
    }
    co_await StopWatch();
    co_return !closed_;
  }

  // Reads what is left of an unread body, up to a limit, so the connection
  // can serve the next request; a client still waiting for "100 Continue"
  // never sent it.
  Task<bool> Drain() {
    if (expect_continue_ && !continue_sent_) co_return false;
    auto buf = std::make_unique_for_overwrite<char[]>(kDrainRead);
    std::size_t drained = 0;
    while (!body_done_) {
      auto n = co_await ReadBody(serial_, buf.get(), kDrainRead);
      if (!n || *n == 0) break;
      drained += *n;
      if (drained > kMaxDrainBytes) co_return false;
    }
    co_return body_done_;
  }

  // Watches the client while a handler runs past its request's body.
  void StartWatch() {
    if (watching_ || closed_ || !handler_running_) return;
    watching_ = true;
    auto self = this->shared_from_this();
    Spawn(ex_, self->Watch(), "proxy connection watch", [self] { self->Close(""); });
  }

  Task<void> Watch() {
    for (;;) {
      lowest().expires_never();
      error_code ec;
      std::size_t n = co_await stream_->async_read_some(buffer_.prepare(kWatchRead), on_error(ec));
      if (closed_) break;
      if (!ec) {
        // The client sent its next request already; it waits in the buffer,
        // and the watch goes on so that its leaving still ends this request.
        // Past a head's worth of bytes the rest waits in the socket.
        buffer_.commit(n);
        if (stop_watch_ || buffer_.size() >= kMaxHeaderBytes) break;
        continue;
      }
      if (ec == net::error::operation_aborted && stop_watch_) break;
      client_gone_ = true;
      if (cancel_) cancel_();
      if (!busy_) Close("");
      break;
    }
    watching_ = false;
    watch_done_.cancel();
  }

  // Ends the watch before the next head is read (with the idle time limit).
  Task<void> StopWatch() {
    if (!watching_) co_return;
    stop_watch_ = true;
    error_code ec;
    lowest().socket().cancel(ec);
    watch_done_.expires_at(net::steady_timer::time_point::max());
    co_await watch_done_.async_wait(on_error(ec));
    stop_watch_ = false;
  }

  Task<void> Refuse(int status, std::string_view text) {
    std::string msg = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
        StatusText(status), text);
    busy_ = true;
    StartLimit(write_limit_, std::chrono::seconds(10));
    error_code ec;
    co_await net::async_write(*stream_, net::buffer(msg), on_error(ec));
    EndLimit(write_limit_);
    busy_ = false;
    Close("");
  }

  void Close(const std::string& err) {
    if (closed_) return;
    closed_ = true;
    if (cancel_) cancel_();
    if (stream_) {
      error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest().close();
    }
    watch_done_.cancel();
    limit_timer_.cancel();
    if (opts_.on_end) opts_.on_end(err);
  }

  // Time limits of reads and writes: one timer per connection, seldom armed.
  // An operation only sets its deadline (a clock read) and clears it once
  // done; the timer, when it fires, closes the connection if a deadline has
  // passed, else waits on for the nearest one. A timer armed per operation
  // costs system calls on every event-stream line.
  using Clock = std::chrono::steady_clock;
  void StartLimit(Clock::time_point& limit, Clock::duration d) {
    limit = Clock::now() + d;
    ArmLimit();
  }
  static void EndLimit(Clock::time_point& limit) { limit = Clock::time_point::max(); }
  void ArmLimit() {
    auto next = std::min(read_limit_, write_limit_);
    if (closed_ || next == Clock::time_point::max()) return;
    if (limit_waits_ > 0 && limit_at_ <= next) return;
    limit_at_ = next;
    // Ends a later wait, whose handler then only counts itself out.
    limit_timer_.expires_at(next);
    ++limit_waits_;
    limit_timer_.async_wait([self = this->shared_from_this()](error_code) { self->OnLimit(); });
  }
  void OnLimit() {
    if (--limit_waits_ > 0 || closed_) return;
    auto next = std::min(read_limit_, write_limit_);
    if (next == Clock::time_point::max()) return;
    if (Clock::now() >= next) {
      Close("");
      return;
    }
    ArmLimit();
  }

  ServerEnv env_;
  std::unique_ptr<Stream> stream_;
  net::any_io_executor ex_;
  std::string leftover_;
  std::string remote_;
  ServeOptions opts_;
  bool tls_;
  std::uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  CancelFunc cancel_;
  std::uint64_t serial_ = 0;  // of the current request
  bool busy_ = false;
  bool in_exchange_ = false;
  bool handler_running_ = false;
  bool closed_ = false;
  bool shutdown_requested_ = false;
  bool client_gone_ = false;
  bool request_close_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_done_ = false;
  bool watching_ = false;
  bool stop_watch_ = false;
  // Wakes the main coroutine when the watch ends.
  net::steady_timer watch_done_;
  Clock::time_point read_limit_ = Clock::time_point::max();
  Clock::time_point write_limit_ = Clock::time_point::max();
  Clock::time_point limit_at_;
  int limit_waits_ = 0;
  net::steady_timer limit_timer_;
};

}  // namespace

void ServePlain(ServerEnv env, TakenConn conn, ServeOptions opts) {
  auto s = std::make_shared<Session<beast::tcp_stream>>(env, std::move(conn.stream), std::move(conn.leftover),
                                                        std::move(conn.remote), std::move(opts), false);
  s->Begin();
}

void ServeTLS(ServerEnv env, std::unique_ptr<TlsStream> stream, std::string remote, ServeOptions opts) {
  auto s = std::make_shared<Session<TlsStream>>(env, std::move(stream), std::string(), std::move(remote),
                                                std::move(opts), true);
  s->Begin();
}

}  // namespace brelvox::proxy::detail
