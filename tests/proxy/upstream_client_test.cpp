#include "proxy/upstream_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "proxy/io_pool.h"
#include "proxy/run_sync.h"
#include "support/fake_upstream.h"
#include "test_util.h"

namespace brelvox::proxy {
namespace {

using namespace std::chrono_literals;

class UpstreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeUpstream::Options opts;
    opts.hosts = {"api.example.com", "127.0.0.1"};
    upstream_ = std::make_unique<test::FakeUpstream>(
        [](const test::UpstreamRequestRecord& r) { return test::UpstreamReply::json(200, "{\"t\":\"" + r.target + "\"}"); },
        opts);
  }

  UpstreamOptions Trusting() {
    UpstreamOptions o;
    o.test.address_map["api.example.com:443"] = upstream_->address();
    o.test.address_map["other.example.com:443"] = upstream_->address();
    o.test.extra_trust_pem = {upstream_->ca_pem()};
    return o;
  }

  static UpstreamRequest Get(std::string url) {
    UpstreamRequest r;
    r.URL = std::move(url);
    return r;
  }

  std::unique_ptr<test::FakeUpstream> upstream_;
};

TEST_F(UpstreamClientTest, VerifiesPeersByTrustAndName) {
  UpstreamOptions untrusting;
  untrusting.test.address_map["api.example.com:443"] = upstream_->address();
  UpstreamClient plain(untrusting);
  auto r = RunSync(plain.Do(Get("https://api.example.com/v1/models")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("tls: failed to verify certificate"), std::string::npos) << r.error().text();

  UpstreamClient trusting(Trusting());
  auto ok = RunSync(trusting.Do(Get("https://api.example.com/v1/models")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->StatusCode, 200);
  auto wrong_name = RunSync(trusting.Do(Get("https://other.example.com/v1/models")));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().text().find("tls: failed to verify certificate"), std::string::npos);
  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sni, "api.example.com");
  EXPECT_EQ(reqs[0].header("Host"), "api.example.com");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "");
}

TEST_F(UpstreamClientTest, SSLCertFileIsHonoured) {
  std::string ca = upstream_->ca_file();
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  UpstreamOptions o;
  o.test.address_map["api.example.com:443"] = upstream_->address();
  UpstreamClient client(o);  // the default paths are read when the client is made
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  auto r = RunSync(client.Do(Get("https://api.example.com/v1/models")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->StatusCode, 200);
}

TEST_F(UpstreamClientTest, ReusesConnectionsAndReplacesStaleOnes) {
  UpstreamClient client(Trusting());
  for (int i = 0; i < 3; ++i) {
    auto r = RunSync(client.Do(Get("https://api.example.com/v1/x" + std::to_string(i))));
    ASSERT_TRUE(r) << r.error().text();
    auto body = RunSync((*r)->ReadBody());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{\"t\":\"/v1/x" + std::to_string(i) + "\"}");
  }
  EXPECT_EQ(upstream_->connection_count(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // The server closes its side after this answer; the next request opens a
  // new connection instead of failing on the dead one.
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    auto reply = test::UpstreamReply::json(200, "{}");
    reply.close = true;
    return reply;
  });
  ASSERT_TRUE(RunSync(client.Do(Get("https://api.example.com/a"))));
  std::this_thread::sleep_for(50ms);
  auto again = RunSync(client.Do(Get("https://api.example.com/b")));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->StatusCode, 200);
}

// A model request that reached the server is never sent a second time,
// even when the reused connection it went on ends without an answer; a
// bodiless GET may be.
TEST_F(UpstreamClientTest, PostOnReusedConnectionIsNeverResent) {
  UpstreamClient client(Trusting());
  auto warm = RunSync(client.Do(Get("https://api.example.com/warm")));
  ASSERT_TRUE(warm) << warm.error().text();
  ASSERT_TRUE(RunSync((*warm)->ReadBody()));
  warm->reset();
  ASSERT_EQ(client.IdleConnections(), 1u);

  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    test::UpstreamReply reply;
    reply.close_notify = true;
    return reply;
  });
  UpstreamRequest post;
  post.Method = "POST";
  post.URL = "https://api.example.com/v1/messages";
  post.Body = "{\"model\":\"m\"}";
  auto r = RunSync(client.Do(std::move(post)));
  ASSERT_FALSE(r);
  std::size_t posts = 0;
  for (const auto& q : upstream_->requests()) posts += q.method == "POST";
  EXPECT_EQ(posts, 1u);

  auto first_again = std::make_shared<std::atomic<bool>>(true);
  upstream_->set_handler([first_again](const test::UpstreamRequestRecord& q) {
    if (q.target == "/again" && first_again->exchange(false)) {
      test::UpstreamReply reply;
      reply.reset = true;
      return reply;
    }
    return test::UpstreamReply::json(200, "{}");
  });
  auto warm2 = RunSync(client.Do(Get("https://api.example.com/warm")));
  ASSERT_TRUE(warm2) << warm2.error().text();
  ASSERT_TRUE(RunSync((*warm2)->ReadBody()));
  warm2->reset();
  auto get = RunSync(client.Do(Get("https://api.example.com/again")));
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ((*get)->StatusCode, 200);
}

TEST_F(UpstreamClientTest, StreamedBodiesBothWays) {
  upstream_->set_handler([](const test::UpstreamRequestRecord& r) {
    return test::UpstreamReply::sse({"data: " + r.header("Transfer-Encoding") + " " + std::to_string(r.body.size()), ""},
                                    5ms);
  });
  UpstreamClient client(Trusting());
  StringBody body(std::string(100000, 'q'));
  UpstreamRequest req;
  req.Method = "POST";
  req.URL = "https://api.example.com/v1/stream";
  req.BodyStream = &body;
  req.ContentLength = -1;
  auto r = RunSync(client.Do(std::move(req)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->ContentLength, -1);
  LineReader lines((*r)->Body());
  std::string line;
  ASSERT_TRUE(*RunSync(lines.Next(line)));
  EXPECT_EQ(line, "data: chunked 100000");
}

TEST_F(UpstreamClientTest, CutBodyIsAnError) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    auto reply = test::UpstreamReply::json(200, std::string(5000, 'x'));
    reply.cut_body_after = 100;
    return reply;
  });
  UpstreamClient client(Trusting());
  auto r = RunSync(client.Do(Get("https://api.example.com/v1/models")));
  ASSERT_TRUE(r);
  auto body = RunSync((*r)->ReadBody());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "unexpected EOF");
}

TEST_F(UpstreamClientTest, CancellationAndTimeLimit) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) { return test::UpstreamReply::never(); });
  UpstreamClient client(Trusting());
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto started = std::chrono::steady_clock::now();
  UpstreamRequest req = Get("https://api.example.com/v1/slow?key=secret");
  req.Method = "POST";
  req.Ctx = ctx;
  auto r = RunSync(client.Do(std::move(req)));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(is(r.error(), kCanceled)) << r.error().text();
  EXPECT_EQ(r.error().text(), "Post \"https://api.example.com/v1/slow?key=REDACTED\": context canceled");

  UpstreamOptions limited = Trusting();
  limited.timeout = 1s;
  UpstreamClient short_client(limited);
  auto t = RunSync(short_client.Do(Get("https://api.example.com/v1/slow")));
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), kDeadlineExceeded)) << t.error().text();
  EXPECT_NE(t.error().text().find("Client.Timeout exceeded while awaiting headers"), std::string::npos);

  // The limit covers the body too.
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    return test::UpstreamReply::sse({"data: first", "", "data: late", ""}, 3000ms);
  });
  auto s = RunSync(short_client.Do(Get("https://api.example.com/v1/stream")));
  ASSERT_TRUE(s) << s.error().text();
  auto all = RunSync((*s)->ReadBody());
  ASSERT_FALSE(all);
  EXPECT_TRUE(is(all.error(), kDeadlineExceeded)) << all.error().text();
}

// A request cancelled while its answer streams in ends at once, and the
// upstream sees its connection closed rather than the answer run on; an
// answer let go before its end closes its connection too.
TEST_F(UpstreamClientTest, CancelDuringTheBodyClosesTheConnection) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    std::vector<std::string> lines(40, "data: x");
    return test::UpstreamReply::sse(lines, 100ms);
  });
  UpstreamClient client(Trusting());
  auto [ctx, cancel] = with_cancel(Context::background());
  UpstreamRequest req = Get("https://api.example.com/v1/stream");
  req.Ctx = ctx;
  auto r = RunSync(client.Do(std::move(req)));
  ASSERT_TRUE(r) << r.error().text();
  LineReader lines((*r)->Body());
  std::string line;
  ASSERT_TRUE(*RunSync(lines.Next(line)));
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto started = std::chrono::steady_clock::now();
  Result<bool> more = true;
  while (more && *more) more = RunSync(lines.Next(line));
  canceller.join();
  ASSERT_FALSE(more);
  EXPECT_TRUE(is(more.error(), kCanceled)) << more.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(upstream_->wait_for_answers_cut_by_client(1, 10s));
  EXPECT_EQ(client.IdleConnections(), 0u);

  auto dropped = RunSync(client.Do(Get("https://api.example.com/v1/stream")));
  ASSERT_TRUE(dropped) << dropped.error().text();
  dropped->reset();
  EXPECT_TRUE(upstream_->wait_for_answers_cut_by_client(2, 10s));
  EXPECT_EQ(client.IdleConnections(), 0u);
}

// A server that takes the connection but never answers the TLS handshake:
// the handshake's own limit ends the request.
TEST_F(UpstreamClientTest, HandshakeLimit) {
  boost::asio::io_context ioc;
  // Never accepted: the kernel still completes the connection.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  UpstreamOptions o = Trusting();
  o.tls_handshake_timeout = 1s;
  o.test.address_map["api.example.com:443"] = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
  UpstreamClient client(o);
  // Only so that a missing limit fails instead of hanging.
  auto [ctx, cancel] = with_timeout(Context::background(), 30s);
  UpstreamRequest req = Get("https://api.example.com/v1/models");
  req.Ctx = ctx;
  auto started = std::chrono::steady_clock::now();
  auto r = RunSync(client.Do(std::move(req)));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"https://api.example.com/v1/models\": net/http: TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(client.IdleConnections(), 0u);
}

// Exchanges run on their callers' strands of a context with several
// threads, as the proxy's connections do, and idle connections pass from
// one strand to another.
TEST_F(UpstreamClientTest, ExchangesOnStrandsShareConnections) {
  UpstreamClient client(Trusting());
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  constexpr int kStrands = 6;
  constexpr int kEach = 5;
  std::atomic<int> good{0};
  auto exchanges = [](UpstreamClient& c, int strand, std::atomic<int>& good) -> Task<void> {
    for (int i = 0; i < kEach; ++i) {
      std::string target = fmt::format("/v1/s{}/{}", strand, i);
      UpstreamRequest req = Get("https://api.example.com" + target);
      auto r = co_await c.Do(std::move(req));
      if (!r) continue;
      auto body = co_await (*r)->ReadBody();
      if (body && *body == "{\"t\":\"" + target + "\"}") ++good;
    }
  };
  std::vector<std::future<void>> done;
  for (int s = 0; s < kStrands; ++s) {
    done.push_back(boost::asio::co_spawn(boost::asio::make_strand(ioc), exchanges(client, s, good),
                                         boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  guard.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStrands * kEach);
  EXPECT_LE(upstream_->connection_count(), static_cast<std::size_t>(kStrands));
  EXPECT_GE(client.IdleConnections(), 1u);
}

// An idle connection taken by an exchange on another of the proxy's threads
// moves there with its TLS session and keeps serving, back and forth.
TEST_F(UpstreamClientTest, ConnectionsMoveBetweenThreads) {
  auto io = detail::IoPool::Make(2);
  UpstreamClient client(Trusting(), io);
  auto exchange = [](UpstreamClient& c, std::string target) -> Task<bool> {
    auto r = co_await c.Do(Get("https://api.example.com" + target));
    if (!r) co_return false;
    auto body = co_await (*r)->ReadBody();
    co_return body && *body == "{\"t\":\"" + target + "\"}";
  };
  for (int i = 0; i < 6; ++i) {
    auto& lane = io->next_context();
    auto done = boost::asio::co_spawn(lane, exchange(client, fmt::format("/v1/m{}", i)), boost::asio::use_future);
    EXPECT_TRUE(done.get()) << i;
  }
  EXPECT_EQ(upstream_->connection_count(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);
}

// A body read ahead on another thread: the same bytes in order, the
// connection reused after a whole one; one left half read, or cut by its
// context, is closed instead (and a cut reads as an error).
TEST_F(UpstreamClientTest, ReadAheadOnAnotherThread) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  test::UpstreamReply reply = test::UpstreamReply::text(200, big, "application/octet-stream");
  upstream_->set_handler([&](const test::UpstreamRequestRecord&) { return reply; });
  auto io = detail::IoPool::Make(2);
  UpstreamClient client(Trusting(), io);
  enum class Then { kReadAll, kLeave, kCancel };
  auto fetch = [](UpstreamClient& c, Then then, std::string& got) -> Task<std::optional<Error>> {
    auto [ctx, cancel] = with_cancel(Context::background());
    UpstreamRequest req = Get("https://api.example.com/big");
    req.Ctx = ctx;
    auto r = co_await c.Do(std::move(req));
    if (!r) co_return r.error();
    auto buf = std::make_unique<char[]>(64 << 10);
    auto first = co_await (*r)->Body().Read(buf.get(), 64 << 10);
    if (!first) co_return first.error();
    got.append(buf.get(), *first);
    co_await (*r)->ReadAhead();
    if (then == Then::kLeave) co_return std::nullopt;
    if (then == Then::kCancel) cancel();
    for (;;) {
      auto n = co_await (*r)->Body().Read(buf.get(), 64 << 10);
      if (!n) co_return n.error();
      if (*n == 0) co_return std::nullopt;
      got.append(buf.get(), *n);
    }
  };
  std::string got;
  auto whole = boost::asio::co_spawn(io->next_context(), fetch(client, Then::kReadAll, got), boost::asio::use_future);
  auto err = whole.get();
  EXPECT_FALSE(err) << err->text();
  EXPECT_TRUE(got == big) << got.size();
  EXPECT_EQ(client.IdleConnections(), 1u);

  for (Then then : {Then::kLeave, Then::kCancel}) {
    std::string part;
    auto done = boost::asio::co_spawn(io->next_context(), fetch(client, then, part), boost::asio::use_future);
    auto e = done.get();
    EXPECT_EQ(e.has_value(), then == Then::kCancel);
    EXPECT_LT(part.size(), big.size());
  }
  // Neither connection went back to be reused.
  for (int i = 0; i < 100 && client.IdleConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.IdleConnections(), 0u);
}

TEST_F(UpstreamClientTest, DialFailureNamesTheRequest) {
  UpstreamClient client;
  UpstreamRequest req = Get("http://127.0.0.1:1/v1/x?api_key=k");
  req.Method = "POST";
  auto r = RunSync(client.Do(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Post \"http://127.0.0.1:1/v1/x?api_key=REDACTED\": dial tcp 127.0.0.1:1: connect:", 0),
            0u)
      << r.error().text();
  auto bad = RunSync(client.Do(Get("ftp://host/x")));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

}  // namespace
}  // namespace brelvox::proxy
