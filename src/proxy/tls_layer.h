#pragma once
// Internal: TLS over a stream (a socket, or Beast's tcp_stream with its time
// limits), for the proxy's many long-lived connections. OpenSSL reads from
// and writes to two buffers of the layer's own through a BIO of ours: the
// input buffer is sized to what arrives (small while a stream trickles,
// record-sized while bytes pour in, freed once empty), and the output buffer
// holds only what one write produced until the next layer has taken it. An
// idle connection thus holds a few kilobytes, not the fixed record-sized
// buffers of a general TLS stream, and every byte is copied once less.
//
// One read and one write (or one handshake) may be in flight at a time, as
// with any Asio stream; both run on the stream's executor, which must run one
// handler at a time. Errors are those of Asio's TLS stream: eof after the
// peer's close_notify, ssl::error::stream_truncated when the connection ends
// without one, OpenSSL's own otherwise.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio: Boost 1.74's coroutines need it with GCC 12

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace brelvox::proxy::detail {

// The part of the layer that does not depend on the next layer: the SSL
// object, its BIO and the two buffers.
class TlsEngine {
 public:
  explicit TlsEngine(SSL_CTX* ctx);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL* ssl() const { return ssl_; }

  enum class Want { kDone, kInput, kError };
  struct Step {
    Want want = Want::kDone;
    std::size_t n = 0;
    boost::system::error_code ec;
  };
  void SetRole(boost::asio::ssl::stream_base::handshake_type type);
  Step Handshake();
  Step Read(void* dst, std::size_t n);
  Step Write(const void* src, std::size_t n);

  // Whether a read can hand over bytes without waiting for the connection:
  // decrypted bytes are held, or a whole record has arrived.
  bool ReadReady() const;
  bool MoreWaiting() const { return last_read_full_; }

  // Where the next read from the next layer goes, then what it brought.
  boost::asio::mutable_buffer InputSpace();
  void InputCommitted(std::size_t n);
  void InputEnded() { in_eof_ = true; }
  // Bytes read from the connection before the layer took it over.
  void Preload(boost::asio::const_buffer bytes);

  // What OpenSSL wrote, to go to the next layer, one flush at a time.
  bool HasOutput() const { return !out_.empty(); }
  bool Flushing() const { return flushing_; }
  boost::asio::const_buffer BeginFlush();
  void EndFlush();

 private:
  friend struct TlsBio;
  Step Outcome(int r);
  std::size_t InputAvailable() const { return in_end_ - in_begin_; }
  int BioRead(char* dst, int n);
  void BioWrite(const char* src, int n) { out_.append(src, static_cast<std::size_t>(n)); }

  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> in_;
  std::size_t in_cap_ = 0;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::size_t read_size_;
  bool in_eof_ = false;
  bool last_read_full_ = false;
  std::string out_;
  std::string sending_;
  bool flushing_ = false;
};

template <class NextLayer>
class TlsLayer {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  TlsLayer(NextLayer&& next, boost::asio::ssl::context& ctx)
      : next_(std::move(next)), engine_(ctx.native_handle()) {}

  executor_type get_executor() { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  SSL* native_handle() { return engine_.ssl(); }
  // Whether a read would complete without waiting for the connection.
  bool ReadReady() const { return engine_.ReadReady(); }
  // Whether the last read from the connection came back full, so more bytes
  // are likely waiting there.
  bool MoreWaiting() const { return engine_.MoreWaiting(); }

  // Completes with (error_code).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    engine_.SetRole(type);
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(Op<kHandshake>{*this}, token, next_);
  }
  // The same after bytes already read from the connection; completes with
  // (error_code, bytes of them used), all of them on success.
  template <class ConstBuffer, class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, const ConstBuffer& pre_read,
                       Token&& token) {
    engine_.SetRole(type);
    std::size_t n = boost::asio::buffer_size(pre_read);
    engine_.Preload(boost::asio::const_buffer(boost::asio::buffer(pre_read)));
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<kHandshake, true>{*this, {}, std::nullopt, n}, token, next_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = first_buffer(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<kRead>{*this, b}, token, next_);
  }

  // Takes the first few buffers (each its own records) up to a limit, and
  // sends what they became in one write to the next layer.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // What waits to go out stays small; a relayed piece (64 KiB) with its
    // chunk framing goes whole.
    constexpr std::size_t kMaxWrite = 96 << 10;
    Op<kWrite> op{*this};
    std::size_t total = 0;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && op.count < op.parts.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (total >= kMaxWrite) break;
      b = boost::asio::buffer(b, kMaxWrite - total);
      op.parts[op.count++] = b;
      total += b.size();
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(std::move(op), token,
                                                                                          next_);
  }

 private:
  enum Kind { kHandshake, kRead, kWrite };

  template <class Buffers>
  static auto first_buffer(const Buffers& buffers) {
    auto begin = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    using B = std::conditional_t<std::is_convertible_v<decltype(*begin), boost::asio::mutable_buffer>,
                                 boost::asio::mutable_buffer, boost::asio::const_buffer>;
    for (auto it = begin; it != end; ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  // Wakes the operations waiting for a flush that another one started.
  void FlushEnded() {
    if (flush_done_) flush_done_->cancel();
  }

  // Counted: a handshake that reports the pre-read bytes it used.
  template <Kind K, bool Counted = false>
  struct Op {
    TlsLayer& s;
    boost::asio::mutable_buffer buf{};
    // The step's result, once known, while its output is still going out.
    std::optional<TlsEngine::Step> result = std::nullopt;
    std::size_t pre_read = 0;
    // A write's buffers; written counts the bytes taken so far.
    std::array<boost::asio::const_buffer, 4> parts{};
    std::size_t count = 0;
    std::size_t part = 0;
    std::size_t written = 0;
    enum State { kStart, kAfterInput, kAfterFlush, kAfterWait, kPosted } state = kStart;
    bool async = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case kStart:
          break;
        case kAfterInput:
          async = true;
          if (ec == boost::asio::error::eof) {
            s.engine_.InputEnded();
          } else if (ec) {
            return Finish(self, ec, 0);
          } else {
            s.engine_.InputCommitted(n);
          }
          break;
        case kAfterFlush:
          async = true;
          s.engine_.EndFlush();
          s.FlushEnded();
          if (ec) return Finish(self, ec, 0);
          if (result) return Deliver(self);
          break;
        case kAfterWait:
          async = true;
          if (result) return Deliver(self);
          break;
        case kPosted:
          return Complete(self, result->ec, result->n);
      }
      for (;;) {
        TlsEngine::Step st;
        if constexpr (K == kHandshake) {
          st = s.engine_.Handshake();
        } else if constexpr (K == kRead) {
          st = s.engine_.Read(buf.data(), buf.size());
        } else {
          st = WriteParts();
        }
        if (st.want != TlsEngine::Want::kInput) {
          result = st;
          return Deliver(self);
        }
        // The peer answers only what it was sent: a handshake's messages go
        // out before its reply is awaited.
        if (s.engine_.HasOutput()) return Flush(self);
        state = kAfterInput;
        s.next_.async_read_some(s.engine_.InputSpace(), std::move(self));
        return;
      }
    }

    // Hands every part to OpenSSL (the BIO never refuses output, so each is
    // taken whole unless OpenSSL first needs input).
    TlsEngine::Step WriteParts() {
      for (; part < count; ++part) {
        auto st = s.engine_.Write(parts[part].data(), parts[part].size());
        if (st.want != TlsEngine::Want::kDone) {
          if (st.want == TlsEngine::Want::kError && written > 0) break;  // report what went
          return st;
        }
        written += st.n;
        if (st.n < parts[part].size()) {
          parts[part] += st.n;
          return {TlsEngine::Want::kDone, written, {}};
        }
      }
      return {TlsEngine::Want::kDone, written, {}};
    }

    // Completes with the result once what it wrote has gone out.
    template <class Self>
    void Deliver(Self& self) {
      if (s.engine_.HasOutput() || s.engine_.Flushing()) return Flush(self);
      Finish(self, result->ec, result->n);
    }

    template <class Self>
    void Flush(Self& self) {
      if (s.engine_.Flushing()) {
        // Another operation's flush is under way; it ends with a wake-up.
        if (!s.flush_done_) s.flush_done_.emplace(s.next_.get_executor());
        s.flush_done_->expires_at(boost::asio::steady_timer::time_point::max());
        state = kAfterWait;
        s.flush_done_->async_wait(std::move(self));
        return;
      }
      state = kAfterFlush;
      boost::asio::async_write(s.next_, s.engine_.BeginFlush(), std::move(self));
    }

    template <class Self>
    void Finish(Self& self, boost::system::error_code ec, std::size_t n) {
      if (!async) {
        // Never from within the call that started the operation.
        result = TlsEngine::Step{TlsEngine::Want::kDone, n, ec};
        state = kPosted;
        boost::asio::post(std::move(self));
        return;
      }
      Complete(self, ec, n);
    }

    template <class Self>
    void Complete(Self& self, boost::system::error_code ec, std::size_t n) {
      if constexpr (K == kHandshake && Counted) {
        self.complete(ec, ec ? std::size_t{0} : pre_read);
      } else if constexpr (K == kHandshake) {
        self.complete(ec);
      } else {
        self.complete(ec, n);
      }
    }
  };

  NextLayer next_;
  TlsEngine engine_;
  std::optional<boost::asio::steady_timer> flush_done_;
};

}  // namespace brelvox::proxy::detail
