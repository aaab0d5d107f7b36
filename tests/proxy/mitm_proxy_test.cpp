#include "proxy/mitm_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "log_capture.h"
#include "proxy_fixture.h"
#include "agentmanifest/layer.h"
#include "agentmanifest/registry.h"
#include "support/local_http_server.h"
#include "support/tool_skip.h"

namespace brelvox::proxy::testing {
namespace {

// The last line of curl's output (the -w status) and what came before it.
std::pair<std::string, std::string> split_status(const std::string& out) {
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {"", out};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

TEST_F(ProxyFixture, InterceptedRequestIsRelayedToTheProviderHost) {
  auto r = Curl({"https://api.anthropic.com/v1/models?limit=5"});
  auto [status, body] = split_status(r.output);
  ASSERT_EQ(status, "200") << r.errors;
  EXPECT_EQ(body, "{\"path\":\"/v1/models?limit=5\"}");
  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sni, "api.anthropic.com");
  EXPECT_EQ(reqs[0].header("Host"), "api.anthropic.com");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "");
  EXPECT_EQ(proxy_->HandledRequests(), 1);
}

TEST_F(ProxyFixture, BlindTunnelIsNotRead) {
  // The client's TLS session reaches the upstream itself: the upstream's own
  // certificate is what the client checks.
  auto r = Curl({"https://blind.example/hello"}, /*trust_upstream_ca=*/true);
  auto [status, body] = split_status(r.output);
  ASSERT_EQ(status, "200") << r.errors;
  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sni, "blind.example");
  EXPECT_EQ(proxy_->HandledRequests(), 0);
}

}  // namespace
}  // namespace brelvox::proxy::testing

namespace brelvox::proxy::testing {
namespace {

TEST_F(ProxyFixture, ServedChainPassesStrictVerification) {
  if (!HaveProgram("openssl")) BRELVOX_SKIP_WITHOUT_TOOL("openssl not installed");
  auto r = RunCommand({"openssl", "s_client", "-proxy", addr_, "-connect", "api.openai.com:443", "-servername",
                       "api.openai.com", "-showcerts"},
                      "Q\n", 30);
  std::vector<std::string> certs;
  std::size_t pos = 0;
  for (;;) {
    auto b = r.output.find("-----BEGIN CERTIFICATE-----", pos);
    if (b == std::string::npos) break;
    auto e = r.output.find("-----END CERTIFICATE-----", b);
    ASSERT_NE(e, std::string::npos);
    certs.push_back(r.output.substr(b, e + 25 - b) + "\n");
    pos = e;
  }
  ASSERT_EQ(certs.size(), 2u) << r.output << r.errors;  // the leaf, then the authority
  EXPECT_EQ(certs[1], proxy_->CACertPEM());
  WriteFile(tmp_.file("leaf.pem"), certs[0]);
  WriteFile(tmp_.file("chain.pem"), certs[1]);
  auto v = RunCommand({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-verify_hostname",
                       "api.openai.com", "-CAfile", proxy_ca_file_, "-untrusted", tmp_.file("chain.pem"),
                       tmp_.file("leaf.pem")});
  EXPECT_EQ(v.exit_code, 0) << v.output << v.errors;
}

TEST_F(ProxyFixture, AbsoluteFormRequestsGoToTheHostTheyName) {
  test::LocalHttpServer plain([](const test::ReceivedRequest& r) { return test::Reply::text(200, "plain " + r.target); });
  // Even with a direct handler configured, another host is not sent there.
  StartProxy({"test", "", "https://api.openai.com", ""});
  auto r = RunCommand({"curl", "-sS", "--max-time", "20", "-x", "http://" + addr_, "-w", "\n%{http_code}",
                       plain.url("/hello?a=1")});
  auto [status, body] = split_status(r.output);
  EXPECT_EQ(status, "200") << r.errors;
  EXPECT_EQ(body, "plain /hello?a=1");
  EXPECT_EQ(upstream_->request_count(), 0u);

  // Origin-form requests, and absolute-form ones naming the proxy itself, go
  // to the target.
  auto direct = RunCommand({"curl", "-sS", "--max-time", "20", "--noproxy", "*", "-w", "\n%{http_code}",
                            "http://" + addr_ + "/v1/models"});
  EXPECT_EQ(split_status(direct.output).first, "200") << direct.errors;
  auto self = RunCommand({"curl", "-sS", "--max-time", "20", "-x", "http://" + addr_, "-w", "\n%{http_code}",
                          "http://localhost:" + addr_.substr(addr_.find(':') + 1) + "/v1/models"});
  EXPECT_EQ(split_status(self.output).first, "200") << self.errors;
  ASSERT_TRUE(upstream_->wait_for_requests(2, std::chrono::seconds(5)));
  for (const auto& req : upstream_->requests()) {
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_EQ(req.sni, "api.openai.com");
  }
}

TEST_F(ProxyFixture, OriginFormWithoutTargetIsRefused) {
  auto r = RunCommand({"curl", "-sS", "--noproxy", "*", "-w", "\n%{http_code}", "http://" + addr_ + "/v1/models"});
  EXPECT_EQ(r.output, "only CONNECT method is supported\n\n405");
}

TEST_F(ProxyFixture, StreamedAnswerIsRelayedLineByLine) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    lines.push_back("data: {\"i\":" + std::to_string(i) + "}");
    lines.push_back("");
  }
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    return test::UpstreamReply::sse(lines, std::chrono::milliseconds(5));
  });
  auto r = Curl({"-N", "-X", "POST", "--data", "{}", "https://api.anthropic.com/v1/complete"});
  auto [status, body] = split_status(r.output);
  ASSERT_EQ(status, "200") << r.errors;
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  EXPECT_EQ(body, want);
}

TEST_F(ProxyFixture, CutUpstreamBodyBreaksTheAnswerToTheAgent) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    auto reply = test::UpstreamReply::sse({"data: one", "", "data: two", ""});
    reply.cut_body_after = 20;
    return reply;
  });
  auto r = Curl({"https://api.anthropic.com/v1/complete"});
  EXPECT_NE(r.exit_code, 0) << "a cut stream must not look complete: " << r.output;
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    auto reply = test::UpstreamReply::json(200, std::string(100000, 'x'));
    reply.cut_body_after = 50000;
    return reply;
  });
  auto whole = Curl({"https://api.anthropic.com/v1/models"});
  EXPECT_NE(whole.exit_code, 0) << whole.output.size();
}

TEST_F(ProxyFixture, EncodedBodyKeepsItsContentEncoding) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    // "hello" compressed with gzip.
    static const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd,
                                       0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
    auto reply = test::UpstreamReply::text(200, std::string(reinterpret_cast<const char*>(gz), sizeof gz));
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  });
  auto r = Curl({"--compressed", "https://api.anthropic.com/v1/models"});
  auto [status, body] = split_status(r.output);
  EXPECT_EQ(status, "200") << r.errors;
  EXPECT_EQ(body, "hello");
}

TEST_F(ProxyFixture, KeepAliveRequestsShareTheTunnelAndTheUpstreamConnection) {
  auto r = Curl({"https://api.anthropic.com/v1/a", "https://api.anthropic.com/v1/b", "https://api.anthropic.com/v1/c"});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(proxy_->HandledRequests(), 3);
  EXPECT_EQ(upstream_->request_count(), 3u);
  EXPECT_EQ(upstream_->connection_count(), 1u);
}

TEST_F(ProxyFixture, LargeBodyWithExpectContinue) {
  std::string big(3 << 19, 'b');
  WriteFile(tmp_.file("big"), big);
  upstream_->set_handler([](const test::UpstreamRequestRecord& r) {
    return test::UpstreamReply::text(200, std::to_string(r.body.size()));
  });
  auto r = Curl({"-H", "Expect: 100-continue", "--data-binary", "@" + tmp_.file("big"),
                 "https://api.anthropic.com/v1/files"});
  auto [status, body] = split_status(r.output);
  EXPECT_EQ(status, "200") << r.errors;
  EXPECT_EQ(body, std::to_string(big.size()));
}

TEST_F(ProxyFixture, BytesSentWithTheConnectHeadReachTheTunnel) {
  test::LocalHttpServer plain([](const test::ReceivedRequest& r) { return test::Reply::text(200, "saw " + r.target); });
  // A host outside the allowlist, redirected to the plain server: blind.
  StartProxy();
  RawClient c(addr_);
  ASSERT_TRUE(c.ok());
  std::string target = "127.0.0.1:" + std::to_string(plain.port());
  // Loopback with no local routes: the first byte is looked at; not TLS, so blind.
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                     "\r\n\r\nGET /early HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::string rest = c.ReadUntil("saw /early");
  EXPECT_NE(rest.find("saw /early"), std::string::npos) << rest;
  EXPECT_EQ(proxy_->HandledRequests(), 0);
}

TEST_F(ProxyFixture, LoopbackTLSClientIsIntercepted) {
  // localhost on the fake upstream's port: intercepted with a leaf for
  // "localhost", then relayed to https://localhost:<port>.
  upstream_->set_handler([](const test::UpstreamRequestRecord& r) { return test::UpstreamReply::json(200, "{\"ok\":\"" + r.target + "\"}"); });
  auto r = Curl({"https://localhost:" + std::to_string(upstream_->port()) + "/v1/models"});
  auto [status, body] = split_status(r.output);
  EXPECT_EQ(status, "200") << r.errors;
  EXPECT_EQ(proxy_->HandledRequests(), 1);
}

TEST_F(ProxyFixture, ClientClosingRightAfterConnectOnLoopback) {
  testing::LogCapture logs;
  {
    RawClient c(addr_);
    ASSERT_TRUE(c.Send("CONNECT localhost:9 HTTP/1.1\r\nHost: localhost:9\r\n\r\n"));
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  }
  for (int i = 0; i < 100 && !logs.has("test: peek failed on localhost CONNECT"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(logs.has("test: peek failed on localhost CONNECT"));
}

TEST_F(ProxyFixture, StopClosesTunnelsAndRemovesTemporaryFiles) {
  auto ca = proxy_->CACertPath();
  auto extra = proxy_->ExtraCACertPath();
  ASSERT_TRUE(ca && extra);
  EXPECT_EQ(*proxy_->CACertPath(), *ca);  // made once
  EXPECT_NE(ReadFile(*ca).find(proxy_->CACertPEM()), std::string::npos);
  EXPECT_EQ(ReadFile(*extra), proxy_->CACertPEM());
  EXPECT_EQ(FileMode(*ca), 0600);

  // An idle blind tunnel and an idle intercepted session.
  RawClient blind(addr_);
  ASSERT_TRUE(blind.Send("CONNECT blind.example:443 HTTP/1.1\r\nHost: blind.example:443\r\n\r\n"));
  EXPECT_EQ(blind.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  RawClient half(addr_);  // a handshake that never comes
  ASSERT_TRUE(half.Send("CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n"));
  EXPECT_EQ(half.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(proxy_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(blind.WaitClosed(std::chrono::seconds(5)));
  EXPECT_TRUE(half.WaitClosed(std::chrono::seconds(5)));
  EXPECT_FALSE(std::filesystem::exists(*ca));
  EXPECT_FALSE(std::filesystem::exists(*extra));
  EXPECT_TRUE(proxy_->Stop());  // a second stop does nothing

  // A later start listens again, on a new port, with the same authority.
  auto [ctx, cancel] = with_cancel(brelvox::Context::background());
  auto again = proxy_->Start(ctx);
  ASSERT_TRUE(again);
  addr_ = *again;
  auto r = Curl({"https://api.anthropic.com/v1/models"});
  EXPECT_EQ(split_status(r.output).first, "200") << r.errors;
  cancel();
  // Cancelling the start context stops the proxy by itself.
  for (int i = 0; i < 200 && RawClient(addr_).ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(RawClient(addr_).ok());
}

// A start context that ends while its owner stops and starts again never
// deadlocks the restart, and never stops the new start's listener.
TEST_F(ProxyFixture, RestartRacingTheEndOfTheOldStartContext) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    cancel_();
    (void)proxy_->Stop();
    auto [ctx, cancel] = with_cancel(brelvox::Context::background());
    cancel_ = cancel;
    auto again = proxy_->Start(ctx);
    ASSERT_TRUE(again);
    addr_ = *again;
    RawClient c(addr_);
    ASSERT_TRUE(c.ok());
  }
  // An already ended context stops what it starts, by itself.
  auto [ended, end] = with_cancel(brelvox::Context::background());
  end();
  (void)proxy_->Stop();
  auto addr = proxy_->Start(ended);
  ASSERT_TRUE(addr);
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    closed = !RawClient(*addr).ok();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
}

// A client that asks for an intercepted session and never starts its TLS
// handshake is cut off once the limit passes, without a stop.
TEST_F(ProxyFixture, AHandshakeThatNeverComesIsCutAtItsLimit) {
  handshake_timeout_ = std::chrono::seconds(1);
  StartProxy();
  RawClient half(addr_);
  ASSERT_TRUE(half.Send("CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n"));
  EXPECT_EQ(half.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  // Well before the ten seconds the program itself allows.
  EXPECT_TRUE(half.WaitClosed(std::chrono::seconds(8)));
  // The proxy still serves others.
  auto r = Curl({"https://api.anthropic.com/v1/models"});
  EXPECT_EQ(split_status(r.output).first, "200") << r.errors;
}

// An agent (TLS through CONNECT, certificate not checked) that sends a
// streamed model request and leaves after its first line, in one of three
// ways.
enum class Leave { kClose, kCloseAfterMoreBytes, kReset };

void StreamThenLeave(const std::string& proxy_addr, Leave how) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  net::io_context ioc;
  tcp::socket sock(ioc);
  auto colon = proxy_addr.rfind(':');
  sock.connect(tcp::endpoint(net::ip::make_address(proxy_addr.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(proxy_addr.substr(colon + 1)))));
  std::string connect = "CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anthropic.com:443\r\n\r\n";
  net::write(sock, net::buffer(connect));
  std::string head;
  net::read_until(sock, net::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<tcp::socket&> stream(sock, tls);
  SSL_set_tlsext_host_name(stream.native_handle(), "api.anthropic.com");
  stream.handshake(net::ssl::stream_base::client);
  std::string body = R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  std::string req = "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  net::write(stream, net::buffer(req));
  std::string got;
  net::read_until(stream, net::dynamic_buffer(got), "data: ");
  if (how != Leave::kClose) {
    // The agent's next request, pipelined while the answer still streams.
    net::write(stream, net::buffer(std::string("GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (how == Leave::kReset) sock.set_option(net::socket_base::linger(true, 0));
  boost::system::error_code ec;
  sock.close(ec);
}

// An agent that leaves in the middle of a stream ends the upstream call
// behind it at once (no generation runs on unread), and its leaving is no
// error.
TEST_F(ProxyFixture, AgentLeavingMidStreamEndsTheUpstreamCall) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    lines.push_back(R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})");
    lines.push_back("");
  }
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    // Thirty seconds of answer, unless the proxy lets go of it.
    return test::UpstreamReply::sse(lines, std::chrono::milliseconds(50));
  });
  std::size_t n = 0;
  for (Leave how : {Leave::kClose, Leave::kCloseAfterMoreBytes, Leave::kReset}) {
    SCOPED_TRACE(static_cast<int>(how));
    StreamThenLeave(addr_, how);
    ++n;
    EXPECT_TRUE(upstream_->wait_for_answers_cut_by_client(n, std::chrono::seconds(10)));
  }
  AIEvent ev;
  while (proxy_->Events()->TryRecv(ev) == RecvStatus::kEvent) {
    EXPECT_NE(ev.EventKind, kEventError) << ev.Content;
  }
}

TEST_F(ProxyFixture, StopWaitsForARequestInProgressThenCutsIt) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) { return test::UpstreamReply::never(); });
  std::thread client([&] { Curl({"https://api.anthropic.com/v1/slow"}); });
  ASSERT_TRUE(upstream_->wait_for_requests(1, std::chrono::seconds(10)));
  auto started = std::chrono::steady_clock::now();
  auto st = proxy_->Stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(st);
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(9));
  client.join();
}

}  // namespace
}  // namespace brelvox::proxy::testing

namespace brelvox::proxy::testing {
namespace {

// The active registry with one more agent whose loopback port is a local
// route; restored afterwards.
class LocalRouteFixture : public ProxyFixture {
 protected:
  void SetUp() override {
    plain_ = std::make_unique<test::LocalHttpServer>(
        [](const test::ReceivedRequest& r) { return test::Reply::text(200, "local " + r.method + " " + r.target); });
    std::string layer_json = R"({"agents":[{"name":"localagent","format":"cursor","hosts":["local.invalid"],"local_proxy_ports":[)" +
                             std::to_string(plain_->port()) + "]}]}";
    auto local = agentmanifest::ParseLayer("local", layer_json);
    ASSERT_TRUE(local) << local.error().text();
    agentmanifest::SetActive(agentmanifest::Merge({agentmanifest::BuiltinLayer(), *local}));
    ProxyFixture::SetUp();
  }
  void TearDown() override {
    ProxyFixture::TearDown();
    agentmanifest::SetActive(agentmanifest::Default());
  }
  std::unique_ptr<test::LocalHttpServer> plain_;
};

TEST_F(LocalRouteFixture, PlainConnectToALocalRoutePortIsServedAndRouted) {
  std::string target = "127.0.0.1:" + std::to_string(plain_->port());
  RawClient c(addr_);
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(c.Send("GET /v1/models HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  std::string answer = c.ReadUntil("local GET /v1/models");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("local GET /v1/models"), std::string::npos) << answer;
  EXPECT_EQ(proxy_->HandledRequests(), 1);  // read by the proxy, unlike a blind tunnel

  // Absolute-form requests for the route's port take the route's handler.
  auto r = RunCommand({"curl", "-sS", "-x", "http://" + addr_, "http://localhost:" + std::to_string(plain_->port()) + "/x"});
  EXPECT_EQ(r.output, "local GET /x") << r.errors;
  EXPECT_EQ(proxy_->HandledRequests(), 2);
}

TEST_F(LocalRouteFixture, OtherLoopbackPortsAreTunnelledWithoutPeeking) {
  // Local routes exist, this port is none of them: blind at once, so a
  // client that speaks first is not needed for the decision.
  test::LocalHttpServer other([](const test::ReceivedRequest&) { return test::Reply::text(200, "other"); });
  std::string target = "127.0.0.1:" + std::to_string(other.port());
  RawClient c(addr_);
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("other").find("other"), std::string::npos);
  EXPECT_EQ(proxy_->HandledRequests(), 0);
}

}  // namespace
}  // namespace brelvox::proxy::testing
