#include "proxy/http_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <ctime>
#include <optional>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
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
#include "proxy/blocking.h"

namespace brelvox::proxy::detail {
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kFlushThreshold = 4096;
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxDrainBytes = 256 << 10;
constexpr std::size_t kReadBuffer = 64 << 10;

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

// What a worker needs from its connection.
class SessionIo {
 public:
  virtual ~SessionIo() = default;
  virtual Result<std::size_t> ReadBody(char* dst, std::size_t n) = 0;
  // Queues bytes for the client and returns once the previous write has
  // completed (one write in flight at a time); an earlier failure is
  // returned here.
  virtual Status Send(std::string bytes) = 0;
  // Waits for the write in flight; its failure, if any.
  virtual Status WaitWrites() = 0;
  virtual void Abort() = 0;
  virtual bool BodyDone() const = 0;
};

class SessionBody final : public BodyReader {
 public:
  explicit SessionBody(std::shared_ptr<SessionIo> io) : io_(std::move(io)) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    return io_->ReadBody(dst, n);
  }

 private:
  std::shared_ptr<SessionIo> io_;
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
    if (aborted_) return fail(Error(kAborted));
    if (failed_) return fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return {};
    if (!body_allowed(status_)) return failf("http: request method or response status code does not allow body");
    written_ += static_cast<std::int64_t>(data.size());
    if (committed_ && declared_ >= 0 && written_ > declared_) {
      return failf("http: wrote more than the declared Content-Length");
    }
    if (head_) return {};
    buf_.append(data);
    if (buf_.size() >= kFlushThreshold) return Push(false);
    return {};
  }

  Status Flush() override {
    if (aborted_) return fail(Error(kAborted));
    if (failed_) return fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    return Push(false);
  }

  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    io_.Abort();
  }

  bool HeaderWritten() const override { return committed_; }

  // Completes the response after the handler returned.
  void Finish() {
    if (aborted_ || failed_) return;
    if (status_ == 0) WriteHeader(200);
    if (!Push(true)) return;
    if (auto st = io_.WaitWrites(); !st) {
      failed_ = st.error();
      return;
    }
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

  Status Push(bool final) {
    std::string out;
    if (!committed_) {
      out = Head(final);
      committed_ = true;
      if (declared_ >= 0 && written_ > declared_ && body_allowed(status_)) {
        failed_ = Error("http: wrote more than the declared Content-Length");
        io_.Abort();
        return fail(*failed_);
      }
    }
    if (!buf_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", buf_.size());
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
      buf_.clear();
    }
    if (final && chunked_) out += "0\r\n\r\n";
    if (out.empty()) return {};
    auto st = io_.Send(std::move(out));
    if (!st) failed_ = st.error();
    return st;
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
        tls_(tls) {
    // Beast reads at most the buffer's free capacity (512 bytes at least):
    // room for whole TLS records keeps request bodies flowing in large pieces.
    buffer_.reserve(kReadBuffer);
  }

  ~Session() override { env_.tracker->Remove(id_); }

  void Begin() {
    net::post(ex_, [self = this->shared_from_this()] {
      self->id_ = self->env_.tracker->Add(self->weak_from_this());
      if (self->id_ == 0) {
        self->Close("");
        return;
      }
      if (!self->leftover_.empty()) {
        auto n = net::buffer_copy(self->buffer_.prepare(self->leftover_.size()), net::buffer(self->leftover_));
        self->buffer_.commit(n);
        self->leftover_.clear();
      }
      self->ReadHeader();
    });
  }

  void Shutdown(bool force) override {
    net::post(ex_, [self = this->shared_from_this(), force] {
      self->shutdown_requested_ = true;
      if (force || !self->busy_) self->Close("");
    });
  }

  // Worker side.
  Result<std::size_t> ReadBody(char* dst, std::size_t n) override {
    if (body_done_) return std::size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (auto st = Send("HTTP/1.1 100 Continue\r\n\r\n"); !st) return fail(st.error());
    }
    auto self = this->shared_from_this();
    for (;;) {
      auto r = RunBlocking(ex_, [self, dst, n](auto done) {
        if (self->closed_) return done(net::error::operation_aborted, 0);
        auto& b = self->parser_->get().body();
        b.data = dst;
        b.size = n;
        b.more = true;
        beast::get_lowest_layer(*self->stream_).expires_after(self->opts_.read_timeout);
        http::async_read_some(*self->stream_, self->buffer_, *self->parser_,
                              [self, n, done](error_code ec, std::size_t) {
                                std::size_t got = n - self->parser_->get().body().size;
                                if (ec == http::error::need_buffer) ec = {};
                                if (!ec && self->parser_->is_done()) {
                                  self->body_done_ = true;
                                  self->StartBackgroundRead();
                                }
                                done(ec, got);
                              });
      });
      if (r.ec) {
        if (r.ec == http::error::partial_message || r.ec == net::error::eof) return failf("unexpected EOF");
        return failf("read request body: {}", r.ec.message());
      }
      if (r.n > 0 || body_done_) return r.n;
    }
  }

  // Writes are pipelined: the handler goes on (reading the next piece of
  // an upstream stream, say) while its last piece is on its way, which
  // spares a hand-over between threads for every piece relayed.
  Status Send(std::string bytes) override {
    if (auto st = WaitWrites(); !st) return st;
    {
      std::lock_guard lock(write_mu_);
      write_busy_ = true;
    }
    auto data = std::make_shared<std::string>(std::move(bytes));
    net::post(ex_, [self = this->shared_from_this(), data] {
      if (self->closed_) {
        self->WriteDone(net::error::operation_aborted);
        return;
      }
      beast::get_lowest_layer(*self->stream_).expires_after(self->opts_.write_timeout);
      net::async_write(*self->stream_, net::buffer(*data),
                       [self, data](error_code ec, std::size_t) { self->WriteDone(ec); });
    });
    return {};
  }

  Status WaitWrites() override {
    std::unique_lock lock(write_mu_);
    write_cv_.wait(lock, [&] { return !write_busy_; });
    if (write_ec_) return failf("write response: {}", write_ec_.message());
    return {};
  }

  void Abort() override {
    net::post(ex_, [self = this->shared_from_this()] { self->Close(""); });
  }

  // On the strand.
  void WriteDone(error_code ec) {
    {
      std::lock_guard lock(write_mu_);
      write_busy_ = false;
      if (ec && !write_ec_) write_ec_ = ec;
    }
    write_cv_.notify_all();
    // An agent that cannot take the answer is gone: its request ends at
    // once, so the upstream call behind it is cut instead of running on
    // unread to its end.
    if (ec && !closed_) {
      client_gone_ = true;
      Close("");
    }
  }

  bool BodyDone() const override { return body_done_; }

 private:
  using tcp_lowest = beast::tcp_stream;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*stream_); }

  void ReadHeader() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_after(opts_.idle_timeout);
    http::async_read_header(*stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
        Close("");
      } else if (ec == http::error::header_limit) {
        Refuse(431, "431 Request Header Fields Too Large");
      } else if (&ec.category() == &http::make_error_code(http::error::bad_target).category()) {
        Refuse(400, "400 Bad Request");
      } else {
        bool ordinary = ec == net::error::eof || ec == net::error::operation_aborted ||
                        ec == beast::error::timeout || ec == net::error::connection_reset ||
                        ec == net::ssl::error::stream_truncated;
        Close(ordinary ? "" : ec.message());
      }
      return;
    }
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
      Refuse(400, "400 Bad Request");
      return;
    }
    if (!req.AbsoluteForm() && !(is_connect && req.Path.empty())) req.Host = req.Header.Get("Host");
    if (req.Version >= 11 && !req.Header.Has("Host") && !is_connect) {
      Refuse(400, "400 Bad Request: missing required Host header");
      return;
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

    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (opts_.on_connect && is_connect && req.Path != kLocalEventPath) {
        TakenConn taken;
        taken.leftover = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        lowest().expires_never();
        taken.stream = std::move(stream_);
        taken.remote = remote_;
        closed_ = true;  // the connection is no longer this session's
        opts_.on_connect(std::move(taken), std::move(req));
        return;
      }
    }
    Dispatch(std::move(req));
  }

  void Dispatch(Request req) {
    busy_ = true;
    auto [ctx, cancel] = with_cancel(brelvox::Context::background());
    cancel_ = cancel;
    req.SetContext(ctx);
    body_done_ = parser_->is_done();
    if (body_done_) StartBackgroundRead();
    auto shared_req = std::make_shared<Request>(std::move(req));
    env_.workers->Submit([self = this->shared_from_this(), shared_req, cancel] {
      self->RunHandler(*shared_req, cancel);
    });
  }

  // On the worker.
  void RunHandler(Request& req, const CancelFunc& cancel) {
    req.SetBody(std::make_shared<SessionBody>(this->shared_from_this()));
    ConnWriter w(*this, req, request_close_);
    try {
      opts_.handler(w, req);
      w.Finish();
    } catch (...) {
      report_unhandled("proxy request handler");
      w.Abort();
    }
    bool keep = w.KeepAlive();
    if (keep && !body_done_) {
      // Read what is left of an unread body, up to a limit, so the
      // connection can serve the next request; a client still waiting for
      // "100 Continue" never sent it.
      if (expect_continue_ && !continue_sent_) {
        keep = false;
      } else {
        std::size_t drained = 0;
        char buf[16384];
        while (keep && !body_done_) {
          auto n = ReadBody(buf, sizeof buf);
          if (!n || *n == 0) break;
          drained += *n;
          if (drained > kMaxDrainBytes) keep = false;
        }
        if (!body_done_) keep = false;
      }
    }
    cancel();
    net::post(ex_, [self = this->shared_from_this(), keep] { self->AfterHandler(keep); });
  }

  void AfterHandler(bool keep) {
    busy_ = false;
    if (closed_) return;
    if (!keep || shutdown_requested_ || client_gone_) {
      Close("");
      return;
    }
    if (bg_pending_) {
      // Stop waiting for the client in the background; the next head is
      // read with the idle time limit.
      resume_after_bg_ = true;
      error_code ec;
      lowest().socket().cancel(ec);
      return;
    }
    ReadHeader();
  }

  // Watches the client while a handler runs: its end cancels the request.
  void StartBackgroundRead() {
    if (bg_pending_ || closed_) return;
    bg_pending_ = true;
    lowest().expires_never();
    stream_->async_read_some(buffer_.prepare(8192), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->OnBackground(ec, n);
    });
  }

  void OnBackground(error_code ec, std::size_t n) {
    bg_pending_ = false;
    if (closed_) return;
    if (!ec) {
      // The client sent its next request already; it waits in the buffer,
      // and the watch goes on so that its leaving still ends this request.
      // Past a head's worth of bytes the rest waits in the socket.
      buffer_.commit(n);
      if (resume_after_bg_) {
        resume_after_bg_ = false;
        ReadHeader();
      } else if (buffer_.size() < kMaxHeaderBytes) {
        StartBackgroundRead();
      }
      return;
    }
    if (ec == net::error::operation_aborted && resume_after_bg_) {
      resume_after_bg_ = false;
      ReadHeader();
      return;
    }
    client_gone_ = true;
    if (cancel_) cancel_();
    if (!busy_) Close("");
  }

  void Refuse(int status, std::string_view text) {
    auto msg = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
        StatusText(status), text));
    busy_ = true;
    lowest().expires_after(std::chrono::seconds(10));
    net::async_write(*stream_, net::buffer(*msg), [self = this->shared_from_this(), msg](error_code, std::size_t) {
      self->busy_ = false;
      self->Close("");
    });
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
    if (opts_.on_end) opts_.on_end(err);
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
  // Strand state.
  bool busy_ = false;
  bool closed_ = false;
  bool shutdown_requested_ = false;
  bool client_gone_ = false;
  bool bg_pending_ = false;
  bool resume_after_bg_ = false;
  // Set on the strand before the worker starts, read by the worker.
  bool request_close_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::atomic<bool> body_done_{false};
  // The write in flight (worker and strand).
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool write_busy_ = false;
  error_code write_ec_;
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
