#include "client/server_auth.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "client/credentials.h"
#include "support/fake_master.h"
#include "support/scratch_env.h"

namespace brelvox::client {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using test::FakeMaster;
using test::Reply;

class ServerAuthEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("brelvox-serverauth-{}", ::getpid());
    fs::remove_all(dir_);
    saved_.save({"BRELVOX_CONFIG_DIR", "BRELVOX_PROFILE", "SERVER_URL"});
    ::setenv("BRELVOX_CONFIG_DIR", dir_.c_str(), 1);
    ::unsetenv("BRELVOX_PROFILE");
    ::unsetenv("SERVER_URL");
  }
  void TearDown() override {
    saved_.restore();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void login(const std::string& server, std::chrono::hours valid_for = std::chrono::hours(1)) {
    Credentials c;
    c.server_url = server;
    c.token = "stored-token";
    c.username = "ada";
    c.expires_at = Time::now().add(valid_for);
    ASSERT_TRUE(SaveCredentials(c));
  }

  fs::path dir_;
  test::SavedEnvironment saved_;
};

TEST_F(ServerAuthEnv, Resolution) {
  auto none = resolveServerAuth("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "server URL is required (pass --server, set SERVER_URL, or log in first)");
  auto named = resolveServerAuth("https://master.example");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "not authenticated (run brelvox and log in first)");

  login("https://master.example/");
  auto from_login = resolveServerAuth("");
  ASSERT_TRUE(from_login) << from_login.error().text();
  EXPECT_EQ(from_login->server_url, "https://master.example");
  EXPECT_EQ(from_login->token, "stored-token");
  EXPECT_EQ(from_login->username, "ada");

  auto flag = resolveServerAuth("  https://master.example// ");
  ASSERT_TRUE(flag) << flag.error().text();
  EXPECT_EQ(flag->server_url, "https://master.example");

  ::setenv("SERVER_URL", "https://master.example:443/", 1);
  auto env = resolveServerAuth("");
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->server_url, "https://master.example:443");
  EXPECT_EQ(env->token, "stored-token");

  // The stored token never goes to another origin, whichever way it is named.
  ::setenv("SERVER_URL", "https://evil.example", 1);
  auto other_env = resolveServerAuth("");
  ASSERT_FALSE(other_env);
  EXPECT_EQ(other_env.error().text(), "not authenticated (run brelvox and log in first)");
  auto other_flag = resolveServerAuth("http://master.example");
  ASSERT_FALSE(other_flag);
  EXPECT_EQ(other_flag.error().text(), "not authenticated (run brelvox and log in first)");
  // The flag wins over SERVER_URL.
  EXPECT_TRUE(resolveServerAuth("https://master.example"));
}

TEST_F(ServerAuthEnv, ExpiredLoginIsNoLogin) {
  login("https://master.example", std::chrono::hours(-1));
  auto r = resolveServerAuth("https://master.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not authenticated (run brelvox and log in first)");
}

TEST(GetJSONWithAuth, ReadsAndWordsFailures) {
  FakeMaster master;
  master.route("GET", "/api/matches/m1/review-input", [](const test::ReceivedRequest&) {
    return Reply::json(200, R"({"files":[]})");
  });
  master.route("GET", "/api/missing", [](const test::ReceivedRequest&) {
    return Reply::text(404, "  \x1b[1mnot here\x1b[0m " + std::string(5000, 'x'));
  });
  master.route("GET", "/api/garbage", [](const test::ReceivedRequest&) { return Reply::text(200, "<html>"); });
  master.route("GET", "/api/two", [](const test::ReceivedRequest&) {
    return Reply::json(200, R"({"files":[1]} {"files":[2]}<trailer>)");
  });

  auto ok = getJSONWithAuth(Context::background(), master.base_url() + "/", "tok", "/api/matches/m1/review-input?x=1", 10s);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->contains("files"));
  auto reqs = master.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/matches/m1/review-input?x=1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");

  auto missing = getJSONWithAuth(Context::background(), master.base_url(), "tok", "/api/missing", 10s);
  ASSERT_FALSE(missing);
  std::string want = "request /api/missing failed (HTTP 404): not here " + std::string(4096 - 19, 'x');
  EXPECT_EQ(missing.error().text(), want);

  auto garbage = getJSONWithAuth(Context::background(), master.base_url(), "tok", "/api/garbage", 10s);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().text().starts_with("decode /api/garbage: ")) << garbage.error().text();

  // Only the first value counts; what follows it is not read.
  auto two = getJSONWithAuth(Context::background(), master.base_url(), "tok", "/api/two", 10s);
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(json::dump(*two), R"({"files":[1]})");

  auto typed = getJSONWithAuth(Context::background(), master.base_url(), "tok", "/api/matches/m1/review-input", 10s,
                               [](const json::Value&) -> Status { return failf("files: expected object"); });
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text(), "decode /api/matches/m1/review-input: files: expected object");

  std::string gone_url;
  {
    FakeMaster gone;
    gone_url = gone.base_url();
  }
  auto down = getJSONWithAuth(Context::background(), gone_url, "tok", "/api/x", 10s);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("request /api/x: ")) << down.error().text();
}

TEST(GetJSONWithAuth, AServerThatNeverAnswersRunsOutOfTheLimit) {
  FakeMaster master;
  master.route("GET", "/api/slow", [](const test::ReceivedRequest&) { return Reply::never(); });
  // Headers, then a body that stops short of its length.
  master.route("GET", "/api/stalls", [](const test::ReceivedRequest&) {
    Reply r = Reply::json(200, R"({"files":[)");
    r.headers.emplace_back("Content-Length", "100");
    return r;
  });
  for (const char* path : {"/api/slow", "/api/stalls"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto got = getJSONWithAuth(Context::background(), master.base_url(), "tok", path, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              fmt::format("request {}: {} did not answer within 300ms", path, master.base_url()));
    EXPECT_TRUE(is(got.error(), kDeadlineExceeded));
  }
  // The caller's own end is not the server's slowness.
  auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
  auto mine = getJSONWithAuth(ctx, master.base_url(), "tok", "/api/slow", 10s);
  cancel();
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().text().find("did not answer"), std::string::npos) << mine.error().text();
}

}  // namespace
}  // namespace brelvox::client
