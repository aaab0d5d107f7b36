#include "proxy/tls_layer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace brelvox::proxy::detail {
namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// A read from the next layer: small while a stream trickles (an idle
// connection holds little), a whole record's worth once a read came back
// full (bytes are pouring in).
constexpr std::size_t kSmallRead = 4 << 10;
constexpr std::size_t kLargeRead = 64 << 10;
// Output buffers larger than this are let go once flushed.
constexpr std::size_t kKeptOutput = 32 << 10;

}  // namespace

// The BIO between OpenSSL and the engine's buffers: reads take from the input
// buffer (a retry when it is empty, the end once the connection ended), writes
// always succeed into the output buffer.
struct TlsBio {
  static TlsEngine* engine(BIO* b) { return static_cast<TlsEngine*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* src, int n) {
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    engine(b)->BioWrite(src, n);
    return n;
  }

  static int Read(BIO* b, char* dst, int n) {
    BIO_clear_retry_flags(b);
    int got = engine(b)->BioRead(dst, n);
    if (got < 0) BIO_set_retry_read(b);
    return got;
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {
    TlsEngine* e = engine(b);
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return e ? static_cast<long>(e->InputAvailable()) : 0;
      case BIO_CTRL_WPENDING:
        return e ? static_cast<long>(e->out_.size()) : 0;
      case BIO_CTRL_EOF:
        return e && e->in_eof_ && e->InputAvailable() == 0 ? 1 : 0;
      default:
        return 0;
    }
  }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brelvox tls layer");
      BIO_meth_set_write(m, &TlsBio::Write);
      BIO_meth_set_read(m, &TlsBio::Read);
      BIO_meth_set_ctrl(m, &TlsBio::Ctrl);
      BIO_meth_set_create(m, &TlsBio::Create);
      return m;
    }();
    return method;
  }
};

TlsEngine::TlsEngine(SSL_CTX* ctx) : read_size_(kSmallRead) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(TlsBio::Method());
  if (!bio) {
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  // One BIO for both directions: SSL_set_bio takes the one reference.
  SSL_set_bio(ssl_, bio, bio);
}

TlsEngine::~TlsEngine() { SSL_free(ssl_); }

void TlsEngine::SetRole(net::ssl::stream_base::handshake_type type) {
  if (type == net::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TlsEngine::Step TlsEngine::Handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return {};
  return Outcome(r);
}

TlsEngine::Step TlsEngine::Read(void* dst, std::size_t n) {
  if (n == 0) return {};
  ERR_clear_error();
  auto* out = static_cast<char*>(dst);
  int r = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
  if (r <= 0) return Outcome(r);
  // Every record already here is taken in the same read: a peer that writes
  // each event of a stream as a record of its own then costs one read for
  // what arrived together, not one trip through the event loop per record.
  std::size_t got = static_cast<std::size_t>(r);
  while (got < n && ReadReady()) {
    r = SSL_read(ssl_, out + got, static_cast<int>(std::min<std::size_t>(n - got, INT_MAX)));
    if (r <= 0) {
      // The end or a failure is reported by the next read, after these bytes.
      ERR_clear_error();
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return {Want::kDone, got, {}};
}

TlsEngine::Step TlsEngine::Write(const void* src, std::size_t n) {
  if (n == 0) return {};
  ERR_clear_error();
  int r = SSL_write(ssl_, src, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
  if (r > 0) return {Want::kDone, static_cast<std::size_t>(r), {}};
  return Outcome(r);
}

TlsEngine::Step TlsEngine::Outcome(int r) {
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ && !in_eof_) return {Want::kInput, 0, {}};
  Step st{Want::kError, 0, {}};
  if (err == SSL_ERROR_ZERO_RETURN) {
    st.ec = net::error::eof;
  } else if (err == SSL_ERROR_SSL) {
    unsigned long e = ERR_peek_error();
    if (in_eof_ && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      st.ec = net::ssl::error::stream_truncated;
    } else {
      st.ec = error_code(static_cast<int>(e), net::error::get_ssl_category());
    }
  } else {
    // The BIO fails only at the connection's end.
    st.ec = net::ssl::error::stream_truncated;
  }
  ERR_clear_error();
  return st;
}

bool TlsEngine::ReadReady() const {
  if (SSL_pending(ssl_) > 0) return true;
  std::size_t avail = InputAvailable();
  if (avail < 5) return false;
  // A record: type, version, length (two bytes), then that many bytes.
  auto* h = reinterpret_cast<const unsigned char*>(in_.get() + in_begin_);
  return avail >= 5 + ((std::size_t{h[3]} << 8) | h[4]);
}

net::mutable_buffer TlsEngine::InputSpace() {
  std::size_t held = InputAvailable();
  if (held == 0) in_begin_ = in_end_ = 0;
  std::size_t need = held + read_size_;
  if (!in_ || in_cap_ < need || (held == 0 && in_cap_ > need)) {
    auto fresh = std::make_unique_for_overwrite<char[]>(need);
    if (held > 0) std::memcpy(fresh.get(), in_.get() + in_begin_, held);
    in_ = std::move(fresh);
    in_cap_ = need;
    in_begin_ = 0;
    in_end_ = held;
  } else if (in_begin_ > 0 && in_cap_ - in_end_ < read_size_) {
    std::memmove(in_.get(), in_.get() + in_begin_, held);
    in_begin_ = 0;
    in_end_ = held;
  }
  return net::buffer(in_.get() + in_end_, read_size_);
}

void TlsEngine::InputCommitted(std::size_t n) {
  last_read_full_ = n == read_size_;
  read_size_ = n >= kSmallRead ? kLargeRead : kSmallRead;
  in_end_ += n;
}

void TlsEngine::Preload(net::const_buffer bytes) {
  if (bytes.size() == 0) return;
  std::size_t held = InputAvailable();
  auto fresh = std::make_unique_for_overwrite<char[]>(held + bytes.size());
  if (held > 0) std::memcpy(fresh.get(), in_.get() + in_begin_, held);
  std::memcpy(fresh.get() + held, bytes.data(), bytes.size());
  in_ = std::move(fresh);
  in_cap_ = held + bytes.size();
  in_begin_ = 0;
  in_end_ = in_cap_;
}

int TlsEngine::BioRead(char* dst, int n) {
  std::size_t avail = InputAvailable();
  if (avail == 0) return in_eof_ ? 0 : -1;
  std::size_t k = std::min(avail, static_cast<std::size_t>(n));
  std::memcpy(dst, in_.get() + in_begin_, k);
  in_begin_ += k;
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
    // A record-sized buffer is not kept for a connection that goes quiet.
    if (in_cap_ > kSmallRead) {
      in_.reset();
      in_cap_ = 0;
    }
  }
  return static_cast<int>(k);
}

net::const_buffer TlsEngine::BeginFlush() {
  flushing_ = true;
  sending_.clear();
  sending_.swap(out_);
  return net::buffer(sending_);
}

void TlsEngine::EndFlush() {
  flushing_ = false;
  if (sending_.capacity() > kKeptOutput) {
    std::string().swap(sending_);
  } else {
    sending_.clear();
  }
}

}  // namespace brelvox::proxy::detail
