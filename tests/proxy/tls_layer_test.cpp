#include "proxy/tls_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "proxy/cert_authority.h"
#include "proxy/task.h"

namespace brelvox::proxy::detail {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

auto on_error(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// The layer against Asio's own TLS stream on loopback: the layer is the
// server or the client, the peer the other end, both on one io_context.
class TlsLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = CertAuthority::Generate();
    ASSERT_TRUE(ca);
    ca_ = *ca;
    auto leaf = ca_->GenerateLeaf("tls.test");
    ASSERT_TRUE(leaf);
    leaf_ = *leaf;
    SSL_CTX_use_certificate(server_ctx_.native_handle(), leaf_->cert());
    SSL_CTX_use_PrivateKey(server_ctx_.native_handle(), leaf_->key());
    SSL_CTX_set_mode(server_ctx_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx_.native_handle()), ca_->cert());
    client_ctx_.set_verify_mode(ssl::verify_peer);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
  }

  // A connected pair of plain sockets.
  std::pair<tcp::socket, tcp::socket> Pair() {
    tcp::socket a(ioc_), b(ioc_);
    a.connect(acceptor_.local_endpoint());
    acceptor_.accept(b);
    return {std::move(a), std::move(b)};
  }

  void Run(Task<void> a, Task<void> b) {
    net::co_spawn(ioc_, std::move(a), net::detached);
    net::co_spawn(ioc_, std::move(b), net::detached);
    ioc_.run();
  }

  static std::string Pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return s;
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  ssl::context server_ctx_{ssl::context::tls_server};
  ssl::context client_ctx_{ssl::context::tls_client};
  std::shared_ptr<CertAuthority> ca_;
  std::shared_ptr<const LeafCert> leaf_;
};

// Both directions at once, each several megabytes, with a read and a write
// in flight together on each end; the layer is the server and has the first
// bytes of the client's hello already read.
TEST_F(TlsLayerTest, FullDuplexAfterPreReadBytes) {
  auto [c, s] = Pair();
  ssl::stream<tcp::socket> peer(std::move(c), client_ctx_);
  SSL_set_tlsext_host_name(peer.native_handle(), "tls.test");
  TlsLayer<tcp::socket> layer(std::move(s), server_ctx_);
  const std::string up = Pattern(3 << 20, 'a');
  const std::string down = Pattern(5 << 20, 'k');
  std::string got_up, got_down;
  error_code layer_ec, peer_ec;
  std::size_t used = 0;

  auto layer_side = [&]() -> Task<void> {
    std::string first(5, '\0');
    co_await net::async_read(layer.next_layer(), net::buffer(first), on_error(layer_ec));
    if (layer_ec) co_return;
    used = co_await layer.async_handshake(ssl::stream_base::server, net::buffer(first), on_error(layer_ec));
    if (layer_ec) co_return;
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, [&]() -> Task<void> {
      error_code ec;
      co_await net::async_write(layer, net::buffer(down), on_error(ec));
      if (ec) layer_ec = ec;
    }, net::detached);
    got_up.resize(up.size());
    co_await net::async_read(layer, net::buffer(got_up), on_error(layer_ec));
  };
  auto peer_side = [&]() -> Task<void> {
    co_await peer.async_handshake(ssl::stream_base::client, on_error(peer_ec));
    if (peer_ec) co_return;
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, [&]() -> Task<void> {
      error_code ec;
      co_await net::async_write(peer, net::buffer(up), on_error(ec));
      if (ec) peer_ec = ec;
    }, net::detached);
    got_down.resize(down.size());
    co_await net::async_read(peer, net::buffer(got_down), on_error(peer_ec));
  };
  Run(layer_side(), peer_side());
  EXPECT_FALSE(layer_ec) << layer_ec.message();
  EXPECT_FALSE(peer_ec) << peer_ec.message();
  EXPECT_EQ(used, 5u);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// How a read ends: eof after the peer's close_notify, stream_truncated when
// the connection just closes.
TEST_F(TlsLayerTest, EndsOfTheConnection) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "plain close");
    ioc_.restart();
    auto [c, s] = Pair();
    TlsLayer<tcp::socket> layer(std::move(c), client_ctx_);
    SSL_set_tlsext_host_name(layer.native_handle(), "tls.test");
    ssl::stream<tcp::socket> peer(std::move(s), server_ctx_);
    error_code read_ec;
    std::string got;
    auto layer_side = [&]() -> Task<void> {
      error_code ec;
      co_await layer.async_handshake(ssl::stream_base::client, on_error(ec));
      if (ec) {
        read_ec = ec;
        co_return;
      }
      char buf[64];
      for (;;) {
        std::size_t n = co_await layer.async_read_some(net::buffer(buf), on_error(read_ec));
        got.append(buf, n);
        if (read_ec) break;
      }
      // The layer never answers a close_notify: the peer's shutdown, waiting
      // for one, ends with the connection.
      layer.next_layer().close();
    };
    auto peer_side = [&]() -> Task<void> {
      error_code ec;
      co_await peer.async_handshake(ssl::stream_base::server, on_error(ec));
      if (ec) co_return;
      co_await net::async_write(peer, net::buffer(std::string_view("last words")), on_error(ec));
      if (notify) {
        co_await peer.async_shutdown(on_error(ec));
      } else {
        peer.next_layer().close();
      }
    };
    Run(layer_side(), peer_side());
    EXPECT_EQ(got, "last words");
    if (notify) {
      EXPECT_EQ(read_ec, net::error::eof) << read_ec.message();
    } else {
      EXPECT_EQ(read_ec, ssl::error::stream_truncated) << read_ec.message();
    }
  }
}

// A client layer that does not trust the server fails its handshake with
// OpenSSL's reason.
TEST_F(TlsLayerTest, UntrustedServerFailsTheHandshake) {
  auto [c, s] = Pair();
  ssl::context strict{ssl::context::tls_client};
  strict.set_verify_mode(ssl::verify_peer);
  TlsLayer<tcp::socket> layer(std::move(c), strict);
  ssl::stream<tcp::socket> peer(std::move(s), server_ctx_);
  error_code layer_ec, peer_ec;
  auto layer_side = [&]() -> Task<void> {
    co_await layer.async_handshake(ssl::stream_base::client, on_error(layer_ec));
  };
  auto peer_side = [&]() -> Task<void> {
    co_await peer.async_handshake(ssl::stream_base::server, on_error(peer_ec));
  };
  Run(layer_side(), peer_side());
  ASSERT_TRUE(layer_ec);
  EXPECT_NE(layer_ec.message().find("certificate verify failed"), std::string::npos) << layer_ec.message();
  EXPECT_TRUE(peer_ec);
}

}  // namespace
}  // namespace brelvox::proxy::detail
