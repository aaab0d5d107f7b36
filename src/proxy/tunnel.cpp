#include "proxy/tunnel.h"

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "proxy/host_rules.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy::detail {
namespace {

using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::size_t kPumpBuffer = 128 << 10;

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
    net::post(ex_, [self = shared_from_this()] {
      self->id_ = self->env_.server.tracker->Add(self->weak_from_this());
      if (self->id_ == 0) {
        self->Close();
        return;
      }
      self->client_->expires_after(self->env_.handshake_timeout);
      net::async_write(*self->client_, net::buffer(kConnectEstablished),
                       [self](error_code ec, std::size_t) { self->OnEstablished(ec); });
    });
  }

  void Shutdown(bool) override {
    net::post(ex_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  const std::string& name() const { return env_.name; }

  void OnEstablished(error_code ec) {
    if (closed_) return;
    if (ec) {
      Log().error(name() + ": failed to write CONNECT response", {{"target", target_}, {"error", ec.message()}});
      Close();
      return;
    }
    client_->expires_never();
    switch (route_) {
      case ConnectRoute::kBlind:
        Log().debug(name() + ": host not in MITM allowlist, using blind tunnel",
                    {{"target", target_}, {"hosts", hosts_}});
        StartBlind();
        return;
      case ConnectRoute::kMitm:
        StartMitm();
        return;
      case ConnectRoute::kLoopbackPeek:
        Peek();
        return;
    }
  }

  void Peek() {
    if (!leftover_.empty()) {
      OnPeeked();
      return;
    }
    client_->expires_after(env_.inner_timeout);
    client_->async_read_some(net::buffer(peek_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) {
        Log().debug(self->name() + ": peek failed on localhost CONNECT",
                    {{"target", self->target_}, {"error", ec == net::error::eof ? "EOF" : ec.message()}});
        self->Close();
        return;
      }
      self->client_->expires_never();
      self->leftover_.assign(self->peek_.data(), n);
      self->OnPeeked();
    });
  }

  void OnPeeked() {
    if (static_cast<unsigned char>(leftover_[0]) == 0x16) {
      StartMitm();
    } else if (local_route_) {
      StartLocal();
    } else {
      Log().debug(name() + ": localhost CONNECT is not TLS, using blind tunnel", {{"target", target_}});
      StartBlind();
    }
  }

  // Blind tunnel: bytes copied both ways, unread and unchanged.
  void StartBlind() {
    Log().debug(name() + ": blind tunnel", {{"target", target_}});
    std::string dial = env_.test ? env_.test->Map(target_) : target_;
    std::string host, port;
    if (!splitHostPort(dial, host, port)) {
      DialFailed("missing port in address");
      return;
    }
    resolver_.async_resolve(host, port, [self = shared_from_this()](error_code ec, tcp::resolver::results_type r) {
      if (self->closed_) return;
      if (ec) {
        self->DialFailed(ec.message());
        return;
      }
      self->upstream_ = std::make_unique<beast::tcp_stream>(self->ex_);
      self->upstream_->expires_after(self->env_.dial_timeout);
      self->upstream_->async_connect(r, [self](error_code ec, const tcp::endpoint&) {
        if (self->closed_) return;
        if (ec) {
          self->DialFailed(ec == beast::error::timeout ? "i/o timeout" : ec.message());
          return;
        }
        self->upstream_->expires_never();
        error_code ignored;
        self->upstream_->socket().set_option(tcp::no_delay(true), ignored);
        self->client_->socket().set_option(tcp::no_delay(true), ignored);
        self->StartPumps();
      });
    });
  }

  void DialFailed(const std::string& err) {
    Log().error(name() + ": blind tunnel dial failed", {{"target", target_}, {"error", err}});
    Close();
  }

  void StartPumps() {
    auto self = shared_from_this();
    if (!leftover_.empty()) {
      auto data = std::make_shared<std::string>(std::move(leftover_));
      net::async_write(*upstream_, net::buffer(*data), [self, data](error_code ec, std::size_t) {
        if (ec) {
          self->Close();
          return;
        }
        self->Pump(*self->client_, *self->upstream_, self->up_buf_);
        self->Pump(*self->upstream_, *self->client_, self->down_buf_);
      });
      return;
    }
    Pump(*client_, *upstream_, up_buf_);
    Pump(*upstream_, *client_, down_buf_);
  }

  void Pump(beast::tcp_stream& from, beast::tcp_stream& to, std::array<char, kPumpBuffer>& buf) {
    from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](error_code ec, std::size_t n) {
      if (ec || self->closed_) {
        // Either side's end ends the tunnel.
        self->Close();
        return;
      }
      net::async_write(to, net::buffer(buf.data(), n), [self, &from, &to, &buf](error_code ec, std::size_t) {
        if (ec || self->closed_) {
          self->Close();
          return;
        }
        self->Pump(from, to, buf);
      });
    });
  }

  void StartMitm() {
    std::string host = hostOnly(target_);
    auto leaf = env_.leaves->Get(host);
    if (!leaf) {
      Log().error(name() + ": failed to generate leaf cert", {{"target", target_}, {"error", leaf.error()}});
      Close();
      return;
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
      return;
    }
    beast::get_lowest_layer(*tls_).expires_after(env_.handshake_timeout);
    tls_->async_handshake(net::ssl::stream_base::server, net::buffer(leftover_),
                          [self = shared_from_this()](error_code ec, std::size_t) { self->OnHandshake(ec); });
  }

  void OnHandshake(error_code ec) {
    if (closed_) return;
    if (ec) {
      Log().error(name() + ": TLS handshake failed", {{"target", target_}, {"error", ec.message()}});
      Close();
      return;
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
  std::array<char, 4096> peek_{};
  std::array<char, kPumpBuffer> up_buf_{};
  std::array<char, kPumpBuffer> down_buf_{};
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
