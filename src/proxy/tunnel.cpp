#include "proxy/tunnel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "proxy/host_rules.h"
#include "proxy/proxy_log.h"
#include "proxy/spawn.h"

namespace brelvox::proxy::detail {
namespace {

using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using LeafResult = Result<std::shared_ptr<const LeafCert>>;

constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// Each direction of a blind tunnel moves up to this much at a time: large
// pieces keep bulk transfers near the speed of a direct connection.
constexpr std::size_t kPumpBuffer = 64 << 10;
constexpr std::size_t kPeekBuffer = 4096;
// What a splice pipe holds: several pieces taken at once keep a fast tunnel
// from waking its thread for every 64 KiB.
constexpr std::size_t kPipeSize = 256 << 10;

auto on_error(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// A pipe through which splice moves a tunnel's bytes inside the kernel.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      // Past the system's limit the pipe keeps its default size.
      if (::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kPipeSize)) > 0) size_ = kPipeSize;
    }
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  std::size_t size() const { return size_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::size_t size_ = kPumpBuffer;
};

// Runs on the offload pool: a signing takes milliseconds of CPU.
Task<LeafResult> SignLeaf(std::shared_ptr<LeafCertCache> leaves, std::string host) { co_return leaves->Get(host); }

class Tunnel final : public Closable, public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(const TunnelEnv& env, TakenConn conn, std::string target, ConnectRoute route,
         std::optional<agentmanifest::LocalProxyRoute> local_route, std::string hosts)
      : env_(env),
        client_(std::move(conn.stream)),
        ex_(client_->get_executor()),
        leftover_(std::move(conn.leftover)),
        remote_(std::move(conn.remote)),
        target_(std::move(target)),
        route_(route),
        local_route_(std::move(local_route)),
        hosts_(std::move(hosts)),
        resolver_(ex_) {}

  ~Tunnel() override { env_.server.tracker->Remove(id_); }

  void Start() {
    auto self = shared_from_this();
    Spawn(self->Run(), "proxy tunnel");
  }

  void Shutdown(bool) override {
    net::post(ex_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  const std::string& name() const { return env_.name; }

  // A coroutine of this tunnel on its strand, keeping the tunnel alive.
  void Spawn(Task<void> task, const char* what) {
    proxy::Spawn(ex_, std::move(task), what, [self = shared_from_this()] { self->Close(); });
  }

  Task<void> Run() {
    id_ = env_.server.tracker->Add(weak_from_this());
    if (id_ == 0) {
      Close();
      co_return;
    }
    client_->expires_after(env_.handshake_timeout);
    error_code ec;
    co_await net::async_write(*client_, net::buffer(kConnectEstablished), on_error(ec));
    if (closed_) co_return;
    if (ec) {
      Log().error(name() + ": failed to write CONNECT response", {{"target", target_}, {"error", ec.message()}});
      Close();
      co_return;
    }
    client_->expires_never();
    switch (route_) {
      case ConnectRoute::kBlind:
        Log().debug(name() + ": host not in MITM allowlist, using blind tunnel",
                    {{"target", target_}, {"hosts", hosts_}});
        co_await Blind();
        co_return;
      case ConnectRoute::kMitm:
        co_await Mitm();
        co_return;
      case ConnectRoute::kLoopbackPeek:
        co_await Peek();
        co_return;
    }
  }

  // A loopback target: the client's first byte tells TLS from plain HTTP.
  Task<void> Peek() {
    if (leftover_.empty()) {
      client_->expires_after(env_.inner_timeout);
      leftover_.resize(kPeekBuffer);
      error_code ec;
      std::size_t n = co_await client_->async_read_some(net::buffer(leftover_), on_error(ec));
      if (closed_) co_return;
      if (ec) {
        Log().debug(name() + ": peek failed on localhost CONNECT",
                    {{"target", target_}, {"error", ec == net::error::eof ? "EOF" : ec.message()}});
        Close();
        co_return;
      }
      client_->expires_never();
      leftover_.resize(n);
    }
    if (static_cast<unsigned char>(leftover_[0]) == 0x16) {
      co_await Mitm();
    } else if (local_route_) {
      StartLocal();
    } else {
      Log().debug(name() + ": localhost CONNECT is not TLS, using blind tunnel", {{"target", target_}});
      co_await Blind();
    }
  }

  // Blind tunnel: bytes copied both ways, unread and unchanged.
  Task<void> Blind() {
    Log().debug(name() + ": blind tunnel", {{"target", target_}});
    std::string dial = env_.test ? env_.test->Map(target_) : target_;
    std::string host, port;
    if (!splitHostPort(dial, host, port)) {
      DialFailed("missing port in address");
      co_return;
    }
    error_code ec;
    auto endpoints = co_await resolver_.async_resolve(host, port, on_error(ec));
    if (closed_) co_return;
    if (ec) {
      DialFailed(ec.message());
      co_return;
    }
    upstream_ = std::make_unique<beast::tcp_stream>(ex_);
    upstream_->expires_after(env_.dial_timeout);
    co_await upstream_->async_connect(endpoints, on_error(ec));
    if (closed_) co_return;
    if (ec) {
      DialFailed(ec == beast::error::timeout ? "i/o timeout" : ec.message());
      co_return;
    }
    upstream_->expires_never();
    error_code ignored;
    upstream_->socket().set_option(tcp::no_delay(true), ignored);
    client_->socket().set_option(tcp::no_delay(true), ignored);
    if (!leftover_.empty()) {
      co_await net::async_write(upstream_->socket(), net::buffer(leftover_), on_error(ec));
      if (closed_) co_return;
      if (ec) {
        Close();
        co_return;
      }
      leftover_.clear();
      leftover_.shrink_to_fit();
    }
    // The two directions run at once; this coroutine carries one of them.
    auto self = shared_from_this();
    Spawn(self->Pump(client_->socket(), upstream_->socket()), "proxy blind tunnel");
    co_await Pump(upstream_->socket(), client_->socket());
  }

  // Copies from one end to the other until either side ends, which ends
  // the tunnel. The bytes go through a pipe with splice, never through this
  // process; without a pipe, through a buffer.
  Task<void> Pump(tcp::socket& from, tcp::socket& to) {
    Pipe pipe;
    error_code ec;
    from.native_non_blocking(true, ec);
    if (!ec) to.native_non_blocking(true, ec);
    if (pipe.ok() && !ec) {
      co_await Splice(from, to, pipe);
    } else {
      co_await Copy(from, to);
    }
    Close();
  }

  Task<void> Splice(tcp::socket& from, tcp::socket& to, const Pipe& pipe) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
      error_code ec;
      ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, pipe.size(), kFlags);
      if (n == 0) co_return;  // the end of this direction ends the tunnel
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return;
        co_await from.async_wait(tcp::socket::wait_read, on_error(ec));
        if (ec || closed_) co_return;
        continue;
      }
      // The pipe is emptied before the next read, so it never fills.
      auto left = static_cast<std::size_t>(n);
      while (left > 0) {
        ssize_t m = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, left, kFlags);
        if (m > 0) {
          left -= static_cast<std::size_t>(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m == 0 || errno != EAGAIN) co_return;
        co_await to.async_wait(tcp::socket::wait_write, on_error(ec));
        if (ec || closed_) co_return;
      }
    }
  }

  Task<void> Copy(tcp::socket& from, tcp::socket& to) {
    auto buf = std::make_unique_for_overwrite<char[]>(kPumpBuffer);
    for (;;) {
      error_code ec;
      std::size_t n = co_await from.async_read_some(net::buffer(buf.get(), kPumpBuffer), on_error(ec));
      if (ec || closed_) co_return;
      co_await net::async_write(to, net::buffer(buf.get(), n), on_error(ec));
      if (ec || closed_) co_return;
    }
  }

  void DialFailed(const std::string& err) {
    Log().error(name() + ": blind tunnel dial failed", {{"target", target_}, {"error", err}});
    Close();
  }

  // The client's TLS ends here, with a leaf of the proxy's authority.
  Task<void> Mitm() {
    std::string host = hostOnly(target_);
    LeafResult leaf = env_.leaves->Cached(host);
    if (!*leaf) {
      // A new host needs a signing: off the I/O threads, back on this strand.
      if (net::thread_pool* pool = env_.io ? env_.io->offload() : nullptr) {
        leaf = co_await net::co_spawn(pool->get_executor(), SignLeaf(env_.leaves, host), net::use_awaitable);
      } else {
        leaf = env_.leaves->Get(host);
      }
      if (closed_) co_return;
    }
    if (!leaf) {
      Log().error(name() + ": failed to generate leaf cert", {{"target", target_}, {"error", leaf.error()}});
      Close();
      co_return;
    }
    tls_ = std::make_unique<TlsStream>(std::move(*client_), *env_.tls_server);
    client_.reset();
    SSL* ssl = tls_->native_handle();
    if (SSL_use_certificate(ssl, (*leaf)->cert()) != 1 || SSL_use_PrivateKey(ssl, (*leaf)->key()) != 1 ||
        SSL_add1_chain_cert(ssl, (*leaf)->issuer()) != 1) {
      // The reason OpenSSL gives, when it gives one.
      std::string reason = "cannot use leaf";
      if (unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        reason += ": ";
        reason += buf;
      }
      ERR_clear_error();
      Log().error(name() + ": failed to generate leaf cert", {{"target", target_}, {"error", reason}});
      Close();
      co_return;
    }
    beast::get_lowest_layer(*tls_).expires_after(env_.handshake_timeout);
    error_code ec;
    co_await tls_->async_handshake(net::ssl::stream_base::server, net::buffer(leftover_), on_error(ec));
    if (closed_) co_return;
    if (ec) {
      Log().error(name() + ": TLS handshake failed", {{"target", target_}, {"error", ec.message()}});
      Close();
      co_return;
    }
    beast::get_lowest_layer(*tls_).expires_never();
    Log().debug(name() + ": serving MITM session", {{"target", target_}});
    ServeOptions opts;
    opts.handler = env_.make_handler("https://" + target_, "");
    opts.idle_timeout = opts.read_timeout = opts.write_timeout = env_.inner_timeout;
    opts.on_end = [name = name(), target = target_](const std::string& err) {
      if (!err.empty()) Log().debug(name + ": MITM session ended", {{"target", target}, {"error", err}});
    };
    closed_ = true;  // the session owns the connection now
    ServeTLS(env_.server, std::move(tls_), remote_, std::move(opts));
  }

  void StartLocal() {
    const auto& route = *local_route_;
    Log().debug(name() + ": serving local HTTP CONNECT session", {{"target", target_}, {"format", route.Format}});
    ServeOptions opts;
    opts.handler = env_.make_handler("http://" + target_, route.Format);
    opts.idle_timeout = opts.read_timeout = opts.write_timeout = env_.inner_timeout;
    opts.on_end = [name = name(), target = target_](const std::string& err) {
      if (!err.empty()) Log().debug(name + ": local HTTP CONNECT session ended", {{"target", target}, {"error", err}});
    };
    closed_ = true;
    ServePlain(env_.server, TakenConn{std::move(client_), std::move(leftover_), remote_}, std::move(opts));
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    resolver_.cancel();
    if (client_) {
      client_->socket().shutdown(tcp::socket::shutdown_both, ec);
      client_->close();
    }
    if (upstream_) {
      upstream_->socket().shutdown(tcp::socket::shutdown_both, ec);
      upstream_->close();
    }
    if (tls_) beast::get_lowest_layer(*tls_).close();
  }

  TunnelEnv env_;
  std::unique_ptr<beast::tcp_stream> client_;
  net::any_io_executor ex_;
  std::string leftover_;
  std::string remote_;
  std::string target_;
  ConnectRoute route_;
  std::optional<agentmanifest::LocalProxyRoute> local_route_;
  std::string hosts_;
  tcp::resolver resolver_;
  std::unique_ptr<beast::tcp_stream> upstream_;
  std::unique_ptr<TlsStream> tls_;
  std::uint64_t id_ = 0;
  bool closed_ = false;
};

}  // namespace

void TakeOverConnect(const TunnelEnv& env, TakenConn conn, std::string target, ConnectRoute route,
                     std::optional<agentmanifest::LocalProxyRoute> local_route, std::string hosts_for_log) {
  auto t = std::make_shared<Tunnel>(env, std::move(conn), std::move(target), route, std::move(local_route),
                                    std::move(hosts_for_log));
  t->Start();
}

}  // namespace brelvox::proxy::detail
