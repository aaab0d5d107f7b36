#include "proxy/upstream_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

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
  auto r = plain.Do(Get("https://api.example.com/v1/models"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("tls: failed to verify certificate"), std::string::npos) << r.error().text();

  UpstreamClient trusting(Trusting());
  auto ok = trusting.Do(Get("https://api.example.com/v1/models"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->StatusCode, 200);
  auto wrong_name = trusting.Do(Get("https://other.example.com/v1/models"));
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
  auto r = client.Do(Get("https://api.example.com/v1/models"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->StatusCode, 200);
}

TEST_F(UpstreamClientTest, ReusesConnectionsAndReplacesStaleOnes) {
  UpstreamClient client(Trusting());
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do(Get("https://api.example.com/v1/x" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().text();
    auto body = (*r)->ReadBody();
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
  ASSERT_TRUE(client.Do(Get("https://api.example.com/a")));
  std::this_thread::sleep_for(50ms);
  auto again = client.Do(Get("https://api.example.com/b"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->StatusCode, 200);
}

// A model request that reached the server is never sent a second time,
// even when the reused connection it went on ends without an answer; a
// bodiless GET may be.
TEST_F(UpstreamClientTest, PostOnReusedConnectionIsNeverResent) {
  UpstreamClient client(Trusting());
  auto warm = client.Do(Get("https://api.example.com/warm"));
  ASSERT_TRUE(warm) << warm.error().text();
  ASSERT_TRUE((*warm)->ReadBody());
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
  auto r = client.Do(std::move(post));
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
  auto warm2 = client.Do(Get("https://api.example.com/warm"));
  ASSERT_TRUE(warm2) << warm2.error().text();
  ASSERT_TRUE((*warm2)->ReadBody());
  warm2->reset();
  auto get = client.Do(Get("https://api.example.com/again"));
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
  auto r = client.Do(std::move(req));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->ContentLength, -1);
  LineReader lines((*r)->Body());
  std::string line;
  ASSERT_TRUE(*lines.Next(line));
  EXPECT_EQ(line, "data: chunked 100000");
}

TEST_F(UpstreamClientTest, CutBodyIsAnError) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    auto reply = test::UpstreamReply::json(200, std::string(5000, 'x'));
    reply.cut_body_after = 100;
    return reply;
  });
  UpstreamClient client(Trusting());
  auto r = client.Do(Get("https://api.example.com/v1/models"));
  ASSERT_TRUE(r);
  auto body = (*r)->ReadBody();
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
  auto r = client.Do(std::move(req));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(is(r.error(), kCanceled)) << r.error().text();
  EXPECT_EQ(r.error().text(), "Post \"https://api.example.com/v1/slow?key=REDACTED\": context canceled");

  UpstreamOptions limited = Trusting();
  limited.timeout = 1s;
  UpstreamClient short_client(limited);
  auto t = short_client.Do(Get("https://api.example.com/v1/slow"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), kDeadlineExceeded)) << t.error().text();
  EXPECT_NE(t.error().text().find("Client.Timeout exceeded while awaiting headers"), std::string::npos);

  // The limit covers the body too.
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    return test::UpstreamReply::sse({"data: first", "", "data: late", ""}, 3000ms);
  });
  auto s = short_client.Do(Get("https://api.example.com/v1/stream"));
  ASSERT_TRUE(s) << s.error().text();
  auto all = (*s)->ReadBody();
  ASSERT_FALSE(all);
  EXPECT_TRUE(is(all.error(), kDeadlineExceeded)) << all.error().text();
}

TEST_F(UpstreamClientTest, DialFailureNamesTheRequest) {
  UpstreamClient client;
  UpstreamRequest req = Get("http://127.0.0.1:1/v1/x?api_key=k");
  req.Method = "POST";
  auto r = client.Do(std::move(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Post \"http://127.0.0.1:1/v1/x?api_key=REDACTED\": dial tcp 127.0.0.1:1: connect:", 0),
            0u)
      << r.error().text();
  auto bad = client.Do(Get("ftp://host/x"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

}  // namespace
}  // namespace brelvox::proxy
