// The connector dialling through an HTTP CONNECT proxy taken from its
// environment lookup, to a fake master that only the proxy can reach.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "base/time.h"
#include "client/connector.h"
#include "support/fake_master.h"
#include "support/connect_proxy.h"
#include "support/loopback_listener.h"

namespace brelvox::client {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using test::FakeMaster;
using test::WsPeer;
using test::ConnectProxy;

constexpr std::string_view kCommand = R"({"type":"command","command":{"action":"start_timer"}})";

EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A certificate for "master.test", made with the openssl command.
struct NamedCert {
  std::filesystem::path dir;
  std::string cert, key;
  bool ok = false;
  NamedCert() {
    dir = std::filesystem::temp_directory_path() / fmt::format("brelvox-conn-proxy-tls-{}", ::getpid());
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=master.test "
        "-addext subjectAltName=DNS:master.test -keyout {} -out {} >/dev/null 2>&1",
        key, cert);
    ok = std::system(cmd.c_str()) == 0;
  }
  ~NamedCert() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One exchange over the connection: a frame each way, then the server's close.
void talk(FakeMaster& master, const std::shared_ptr<Connector>& conn) {
  protocol::Message hello{.type = "status"};
  hello.status = protocol::StatusMsg{"ready", Time::now()};
  ASSERT_TRUE(conn->Send(hello));
  auto peer = master.ws_session(0, 5s);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->next_message("status", 5s));
  std::vector<std::string> types;
  std::jthread closer([&] {
    peer->send_text(kCommand);
    peer->close(1000);
  });
  auto st = conn->ReadLoopErr([&](const protocol::Message& m) { types.push_back(m.type); });
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(types, std::vector<std::string>{"command"});
}

TEST(ConnectorProxy, TunnelsToANameOnlyTheProxyKnows) {
  FakeMaster master;
  ConnectProxy proxy(master.port());
  const std::string authority = fmt::format("master.test:{}", master.port());
  // A name the resolver cannot know: only the tunnel reaches the master.
  auto conn = Connector::NewConnectorWithOpts(
      fmt::format("ws://{}/ws/match-1", authority),
      {.token = "secret", .token_origin = fmt::format("http://{}", authority),
       .env_lookup = env_of({{"HTTP_PROXY", fmt::format("http://alice:p%40ss@127.0.0.1:{}", proxy.port())},
                             {"HTTPS_PROXY", "http://127.0.0.1:1"}})});
  ASSERT_TRUE(conn) << conn.error().text();
  talk(master, *conn);

  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, fmt::format("CONNECT {} HTTP/1.1", authority));
  EXPECT_EQ(seen[0].host, authority);
  EXPECT_EQ(seen[0].proxy_authorization, "Basic " + base64::encode("alice:p@ss"));
  // The WebSocket handshake inside the tunnel names the server, not the proxy.
  auto hs = master.ws_handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws/match-1");
  EXPECT_EQ(hs[0].header("Host"), authority);
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(hs[0].header("Proxy-Authorization"), "");
}

TEST(ConnectorProxy, TlsRunsInsideTheTunnelWithTheServersName) {
  NamedCert tc;
  ASSERT_TRUE(tc.ok);
  FakeMaster master({.tls_cert_file = tc.cert, .tls_key_file = tc.key});
  ConnectProxy proxy(master.port());
  // A scheme-less value; no user information, so no Proxy-Authorization.
  auto conn = Connector::NewConnectorWithOpts(
      fmt::format("wss://master.test:{}/ws/match-1", master.port()),
      {.ca_file = tc.cert, .env_lookup = env_of({{"https_proxy", fmt::format("127.0.0.1:{}", proxy.port())}})});
  ASSERT_TRUE(conn) << conn.error().text();
  talk(master, *conn);
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, fmt::format("CONNECT master.test:{} HTTP/1.1", master.port()));
  EXPECT_EQ(seen[0].proxy_authorization, "");
}

TEST(ConnectorProxy, ProxyRefusalsAndLimits) {
  FakeMaster master;
  const std::string url = fmt::format("ws://master.test:{}/ws/match-1", master.port());
  {
    ConnectProxy proxy(master.port(), "HTTP/1.1 407 Proxy Authentication Required");
    auto conn = Connector::NewConnectorWithOpts(
        url, {.env_lookup = env_of({{"HTTP_PROXY", fmt::format("http://bob:hunter2@127.0.0.1:{}", proxy.port())}})});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "failed to connect: proxy: 407 Proxy Authentication Required");
    EXPECT_EQ(proxy.seen().size(), 1u);
  }
  {
    // A proxy that never answers: the handshake limit covers the CONNECT too.
    ConnectProxy proxy(master.port(), "");
    auto start = std::chrono::steady_clock::now();
    auto conn = Connector::NewConnectorWithOpts(
        url, {.handshake_timeout = 300ms,
              .env_lookup = env_of({{"HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port())}})});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(is(conn.error(), kDeadlineExceeded)) << conn.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {
    auto conn = Connector::NewConnectorWithOpts(url, {.env_lookup = env_of({{"HTTP_PROXY", "socks5://u:pw@127.0.0.1:1080"}})});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "failed to connect: proxy: unsupported proxy scheme socks5");
  }
  {
    // Nobody listens where the proxy should be: the error names the proxy.
    net::io_context ioc;
    tcp::acceptor silent(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const auto port = silent.local_endpoint().port();
    silent.close();
    auto conn = Connector::NewConnectorWithOpts(
        url, {.env_lookup = env_of({{"HTTP_PROXY", fmt::format("http://u:pw@127.0.0.1:{}", port)}})});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().text().starts_with(fmt::format("failed to connect: proxy: dial tcp 127.0.0.1:{}: ", port)))
        << conn.error().text();
    EXPECT_EQ(conn.error().text().find("pw"), std::string::npos);
  }
  EXPECT_TRUE(master.ws_handshakes().empty());
}

}  // namespace
}  // namespace brelvox::client
