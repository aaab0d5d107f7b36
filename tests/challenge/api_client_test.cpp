#include "challenge/api_client.h"

#include <gtest/gtest.h>

#include "support/fake_challenge_api.h"
#include "support/local_http_server.h"

namespace brelvox::challenge {
namespace {

using test::FakeChallengeAPI;
using test::FakeMaster;
using test::LocalHttpServer;
using test::ReceivedRequest;
using test::Reply;

ChallengeClient client_for(const std::string& url) {
  auto c = NewChallengeClient(url, "tok-1", url);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : ChallengeClient{};
}

TEST(ChallengeClient, ServerURLTable) {
  const std::string origin_error = "server URL must be an HTTP(S) origin";
  const struct {
    const char* url;
    const char* origin;  // the login's origin
    std::string result;  // the stored URL, or the error
  } cases[] = {
      {"  https://example.com//  ", "https://example.com", "https://example.com"},
      {"HTTPS://Example.com/base/", "https://example.com", "HTTPS://Example.com/base"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:9", "http://LOCALHOST:9", "http://localhost:9"},
      {"", "https://example.com", "server URL is required"},
      {" // ", "https://example.com", "server URL is required"},
      {"https://example.com/?x=1", "https://example.com", origin_error},
      {"https://example.com/?", "https://example.com", origin_error},
      {"https://example.com/#top", "https://example.com", origin_error},
      {"https:///path", "https://example.com", origin_error},
      {"ftp://example.com", "ftp://example.com", origin_error},
      {"https://user:pw@example.com", "https://example.com", origin_error},
      {"example.com", "https://example.com", origin_error},
      // The login belongs to another origin: not signed in there.
      {"https://example.com", "https://example.org", "not authenticated (run brelvox and log in first)"},
      {"https://example.com:8443", "https://example.com", "not authenticated (run brelvox and log in first)"},
      {"https://example.com", "", "not authenticated (run brelvox and log in first)"},
      // The token crosses the network only encrypted.
      {"http://example.com", "http://example.com",
       "refusing to send the login token over plain http to example.com; use an https server URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = NewChallengeClient(c.url, " tok ", c.origin);
    if (client) {
      EXPECT_EQ(client->ServerURL, c.result);
      EXPECT_EQ(client->Token, " tok ");
    } else {
      EXPECT_EQ(client.error().text(), c.result);
    }
  }
  auto blank = NewChallengeClient("https://example.com", " \t", "https://example.com");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "authentication token is required");
}

TEST(ChallengeClient, TokenGoesOnlyToItsOrigin) {
  FakeMaster master;
  FakeChallengeAPI api(master);
  api.add_challenge({{"id", "ch-1"}, {"slug", "two-sum"}, {"status", "active"}}, {});
  api.add_challenge({{"id", "ch-2"}, {"slug", "old-one"}, {"status", "closed"}}, {});
  ChallengeClient client = client_for(master.base_url());

  auto all = client.ListChallenges(Context::background());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].slug, "old-one");
  auto active = client.ListActiveChallenges(Context::background());
  ASSERT_TRUE(active) << active.error().text();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].id, "ch-1");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/challenges");
  EXPECT_EQ(reqs[1].target, "/api/challenges?active=true");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");

  // Fields changed after construction are checked again on the call.
  ChallengeClient moved = client;
  moved.ServerURL = "http://127.0.0.2:1";
  auto refused = moved.ListChallenges(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not authenticated (run brelvox and log in first)");
  EXPECT_EQ(api.requests().size(), 2u);

  // A redirect to another origin is followed without the token.
  LocalHttpServer elsewhere([](const ReceivedRequest&) { return Reply::json(200, R"({"challenges":[]})"); });
  Reply away = Reply::text(302, "");
  away.headers.emplace_back("Location", elsewhere.url("/api/challenges"));
  api.set_reply("GET", "/api/challenges", away);
  auto redirected = client.ListChallenges(Context::background());
  ASSERT_TRUE(redirected) << redirected.error().text();
  EXPECT_TRUE(redirected->empty());
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), "");
}

const ChallengeHTTPError& http_error(const Error& e) {
  static const ChallengeHTTPError none;
  const auto* d = e.as<ChallengeHTTPError>();
  EXPECT_NE(d, nullptr) << e.text();
  return d ? *d : none;
}

TEST(ChallengeClient, ErrorAnswers) {
  FakeMaster master;
  FakeChallengeAPI api(master);
  ChallengeClient client = client_for(master.base_url());
  auto list_error = [&](Reply reply) {
    api.set_reply("GET", "/api/challenges", std::move(reply));
    auto r = client.ListChallenges(Context::background());
    EXPECT_FALSE(r);
    return r ? Error("no error") : r.error();
  };

  Reply slow = Reply::json(429, R"({"error":"slow down","code":"cooldown","retry_after_seconds":5,)"
                                R"("next_allowed_at":"2026-01-02T03:04:05Z"})");
  slow.headers.emplace_back("Retry-After", "90");
  Error e = list_error(slow);
  EXPECT_EQ(e.text(), "challenge API failed (HTTP 429, cooldown): slow down; retry in 1m30s");
  EXPECT_EQ(http_error(e).StatusCode, 429);
  EXPECT_EQ(http_error(e).Code, "cooldown");
  EXPECT_EQ(http_error(e).Message, "slow down");
  EXPECT_EQ(http_error(e).RetryAfter, std::chrono::seconds(90));
  EXPECT_EQ(format_rfc3339(http_error(e).NextAllowedAt), "2026-01-02T03:04:05Z");

  // A date in Retry-After is no number of seconds: the body's value counts.
  Reply dated = Reply::json(503, R"({"error":"maintenance","retry_after_seconds":7200})");
  dated.headers.emplace_back("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT");
  e = list_error(dated);
  EXPECT_EQ(e.text(), "challenge API failed (HTTP 503): maintenance; retry in 2h0m0s");

  // Plain text is shown trimmed and cut to 4096 bytes; the rest is not read.
  e = list_error(Reply::text(500, "  \n" + std::string(5000, 'x') + "\n"));
  EXPECT_EQ(http_error(e).Message, std::string(4093, 'x'));
  EXPECT_EQ(http_error(e).RetryAfter.count(), 0);
  e = list_error(Reply::text(500, "  database on fire \n"));
  EXPECT_EQ(e.text(), "challenge API failed (HTTP 500): database on fire");

  // Server text reaches the terminal filtered; the record keeps it as sent.
  e = list_error(Reply::json(400, R"({"error":"bad\u001b[31m red","code":"x\u0007y"})"));
  EXPECT_EQ(e.text(), "challenge API failed (HTTP 400, xy): bad red");
  EXPECT_EQ(http_error(e).Message, "bad\x1b[31m red");

  // A success whose body is not JSON.
  api.set_reply("GET", "/api/challenges", Reply::text(200, "<html>"));
  auto bad = client.ListChallenges(Context::background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode challenge API response: ")) << bad.error().text();
}

}  // namespace
}  // namespace brelvox::challenge
