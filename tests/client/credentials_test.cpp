#include "client/credentials.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/connect_proxy.h"
#include "support/fake_master.h"
#include "support/scratch_env.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;
using test::FakeMaster;
using test::Reply;

// A scratch HOME and config directory; the variables are restored afterwards.
class CredentialsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("brelvox-creds-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    saved_.save({"HOME", "BRELVOX_CONFIG_DIR", "BRELVOX_PROFILE"});
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("BRELVOX_CONFIG_DIR");
    ::unsetenv("BRELVOX_PROFILE");
  }
  void TearDown() override {
    saved_.restore();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  test::SavedEnvironment saved_;
  static inline int counter_ = 0;
};

Credentials sample() {
  Credentials c;
  c.server_url = "https://master.example";
  c.token = "tok";
  c.expires_at = Time::now().add(std::chrono::hours(1));
  c.username = "ada";
  return c;
}

TEST_F(CredentialsEnv, PathFollowsProfileAndConfigDir) {
  EXPECT_EQ(CredentialsPath(), (root_ / "home/.brelvox/credentials.json").string());
  ::setenv("BRELVOX_PROFILE", "team-a", 1);
  EXPECT_EQ(Profile(), "team-a");
  EXPECT_EQ(CredentialsPath(), (root_ / "home/.brelvox/credentials-team-a.json").string());
  for (const char* bad : {"a/b", "a b", "../x", "ü"}) {
    ::setenv("BRELVOX_PROFILE", bad, 1);
    EXPECT_EQ(Profile(), "") << bad;
    EXPECT_EQ(CredentialsPath(), (root_ / "home/.brelvox/credentials.json").string()) << bad;
  }
  ::setenv("BRELVOX_PROFILE", "p.1_x", 1);
  ::setenv("BRELVOX_CONFIG_DIR", (root_ / "cfg/").c_str(), 1);
  EXPECT_EQ(CredentialsPath(), (root_ / "cfg/credentials-p.1_x.json").string());

  SetProfile("bad name");
  EXPECT_EQ(Profile(), "p.1_x");
  SetProfile("");
  EXPECT_EQ(std::getenv("BRELVOX_PROFILE"), nullptr);
  SetProfile("next");
  EXPECT_STREQ(std::getenv("BRELVOX_PROFILE"), "next");
}

TEST_F(CredentialsEnv, SaveLoadClearWithPrivateModes) {
  EXPECT_FALSE(LoadCredentials());
  EXPECT_TRUE(ClearCredentials());  // never saved

  auto c = sample();
  ASSERT_TRUE(SaveCredentials(c));
  fs::path file = CredentialsPath();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  std::string text = read(file);
  EXPECT_TRUE(text.starts_with("{\n  \"server_url\": \"https://master.example\",\n  \"token\": \"tok\",\n"));
  EXPECT_EQ(text.find("last_master_url"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  auto back = LoadCredentials();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(back->Valid());

  c.last_master_url = "wss://master.example/ws/m1";
  ASSERT_TRUE(SaveCredentials(c));
  EXPECT_EQ(LoadCredentials(), c);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(ClearCredentials());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(LoadCredentials());
}

TEST_F(CredentialsEnv, ExistingDirectoryIsTightened) {
  fs::path dir = root_ / "cfg";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ::setenv("BRELVOX_CONFIG_DIR", dir.c_str(), 1);
  ASSERT_TRUE(SaveCredentials(sample()));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(CredentialsEnv, SymlinkedFileIsRefusedAndIgnored) {
  fs::path dir = root_ / "cfg";
  fs::create_directories(dir);
  ::setenv("BRELVOX_CONFIG_DIR", dir.c_str(), 1);
  fs::path elsewhere = root_ / "elsewhere.json";
  {
    std::ofstream(elsewhere) << R"({"server_url":"https://evil.example","token":"planted","expires_at":"2999-01-01T00:00:00Z"})";
  }
  fs::create_symlink(elsewhere, dir / "credentials.json");

  EXPECT_FALSE(LoadCredentials());
  auto st = SaveCredentials(sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write credentials file: refusing to replace ")) << st.error().text();
  EXPECT_TRUE(fs::is_symlink(dir / "credentials.json"));
  EXPECT_NE(read(elsewhere).find("planted"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A login file or folder that another user owns could have been planted or
// read by them: it is neither trusted nor written through.
TEST_F(CredentialsEnv, FilesAndFoldersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  fs::path dir = root_ / "cfg";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  ::setenv("BRELVOX_CONFIG_DIR", dir.c_str(), 1);
  const std::string planted = R"({"server_url":"https://evil.example","token":"planted","expires_at":"2999-01-01T00:00:00Z"})";
  std::ofstream(dir / "credentials.json") << planted;
  ASSERT_EQ(::chown((dir / "credentials.json").c_str(), 65534, 65534), 0);

  EXPECT_FALSE(LoadCredentials());
  auto st = SaveCredentials(sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write credentials file: refusing to replace ")) << st.error().text();
  EXPECT_EQ(read(dir / "credentials.json"), planted);

  fs::path foreign = root_ / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ::setenv("BRELVOX_CONFIG_DIR", foreign.c_str(), 1);
  auto in_foreign = SaveCredentials(sample());
  ASSERT_FALSE(in_foreign);
  EXPECT_NE(in_foreign.error().text().find("is not owned by the current user"), std::string::npos) << in_foreign.error().text();
  EXPECT_TRUE(fs::is_empty(foreign));
}

TEST_F(CredentialsEnv, UnreadableOrBrokenFilesCountAsNoLogin) {
  fs::path dir = root_ / "cfg";
  fs::create_directories(dir);
  ::setenv("BRELVOX_CONFIG_DIR", dir.c_str(), 1);
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"({"token":5})", false},
      {R"({"expires_at":"tomorrow"})", false},
      {R"({"token":"t","unknown":{"x":1},"Server_URL":"https://a.example"})", true},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "credentials.json", std::ios::trunc) << c.text;
    EXPECT_EQ(LoadCredentials().has_value(), c.loads) << c.text;
  }
  auto last = LoadCredentials();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->server_url, "https://a.example");
  EXPECT_FALSE(last->Valid());  // no expiry
}

TEST(Credentials, Validity) {
  Credentials c = sample();
  EXPECT_TRUE(c.Valid());
  c.expires_at = Time::now();
  EXPECT_FALSE(c.Valid());
  c.expires_at = Time{};
  EXPECT_FALSE(c.Valid());
  c = sample();
  c.token.clear();
  EXPECT_FALSE(c.Valid());
}

TEST(Credentials, TokenStaysWithItsOrigin) {
  Credentials c = sample();
  c.server_url = "https://master.example/";
  EXPECT_TRUE(TokenAllowedFor(c, "https://master.example"));
  EXPECT_TRUE(TokenAllowedFor(c, "https://MASTER.example:443/api"));
  EXPECT_TRUE(TokenAllowedFor(c, "wss://master.example/ws/m1"));
  EXPECT_FALSE(TokenAllowedFor(c, "http://master.example"));
  EXPECT_FALSE(TokenAllowedFor(c, "ws://master.example/ws/m1"));
  EXPECT_FALSE(TokenAllowedFor(c, "https://master.example:8443"));
  EXPECT_FALSE(TokenAllowedFor(c, "https://evil.example"));
  c.server_url.clear();
  EXPECT_FALSE(TokenAllowedFor(c, "https://master.example"));
}

TEST(Login, AnswersAndRefusals) {
  FakeMaster master;
  struct Case {
    Reply reply;
    std::string want_error;  // empty: success
  } cases[] = {
      {Reply::json(200, R"({"token":"t1","expires_at":"2030-01-02T03:04:05+01:00","username":"Ada","role":"player"})"), ""},
      {Reply::json(200, R"({"expires_at":"2030-01-02T03:04:05Z","username":"Ada"})"),
       "decode login response: missing token"},
      {Reply::json(200, "not json"), "decode login response: "},
      {Reply::json(200, R"({"token":"t","expires_at":"soon"})"), "decode login response: "},
      {Reply::json(401, R"({"error":"invalid username or password"})"), "invalid username or password"},
      {Reply::text(401, ""), "login failed (HTTP 401)"},
      {[] {
         auto r = Reply::text(429, "");
         r.headers.emplace_back("Retry-After", "30");
         return r;
       }(),
       "rate limited, try again in 30 seconds"},
      {Reply::text(429, ""), "too many login attempts, try again later"},
      {Reply::json(429, R"({"error":"slow down"})"), "slow down"},
      {Reply::json(201, R"({"token":"t"})"), "login failed (HTTP 201)"},
      {Reply::json(403, "{\"error\":\"\\u001b[31mbanned\\u001b[0m\\n\"}"), "banned"},
  };
  for (const auto& c : cases) {
    master.route("POST", "/api/auth/login", [=](const test::ReceivedRequest&) { return c.reply; });
    auto r = Login(master.base_url(), "ada", "p\"w");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->server_url, master.base_url());
      EXPECT_EQ(r->token, "t1");
      EXPECT_EQ(r->username, "Ada");
      EXPECT_EQ(format_rfc3339(r->expires_at), "2030-01-02T03:04:05+01:00");
      EXPECT_EQ(r->last_master_url, "");
    } else {
      ASSERT_FALSE(r) << c.reply.status << " " << c.reply.body;
      if (c.want_error.ends_with(": ")) {
        EXPECT_TRUE(r.error().text().starts_with(c.want_error)) << r.error().text();
      } else {
        EXPECT_EQ(r.error().text(), c.want_error);
      }
    }
  }
  auto reqs = master.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/login");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"password":"p\"w","username":"ada"})");
}

TEST(Login, GoesThroughTheEnvironmentProxy) {
  // "master.test" resolves only through the proxy, which tunnels to the
  // fake master; a socks or https proxy fails before anything is sent.
  test::SavedEnvironment saved;
  saved.save({"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"});
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                        "REQUEST_METHOD"}) {
    ::unsetenv(n);
  }
  FakeMaster master;
  master.route("POST", "/api/auth/login", [](const test::ReceivedRequest&) {
    return Reply::json(200, R"({"token":"t1","expires_at":"2030-01-02T03:04:05Z","username":"Ada"})");
  });
  test::ConnectProxy proxy(master.port());
  const std::string named = "http://master.test:" + std::to_string(master.port());
  ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  auto r = Login(named, "ada", "pw");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->token, "t1");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].request_line, "CONNECT master.test:" + std::to_string(master.port()) + " HTTP/1.1");

  // Loopback goes direct.
  ASSERT_TRUE(Login(master.base_url(), "ada", "pw"));
  EXPECT_EQ(proxy.seen().size(), 1u);

  for (const char* value : {"socks5://127.0.0.1:1", "https://127.0.0.1:1"}) {
    ::setenv("HTTP_PROXY", value, 1);
    auto refused = Login(named, "ada", "pw");
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error().text(),
              std::string("login request: proxy: unsupported proxy scheme ") + (value[0] == 's' ? "socks5" : "https"));
  }
  EXPECT_EQ(proxy.seen().size(), 1u);
  saved.restore();
}

TEST(Login, TransportFailure) {
  std::string url;
  {
    FakeMaster gone;
    url = gone.base_url();
  }
  auto r = Login(url, "a", "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("login request: ")) << r.error().text();
}

}  // namespace
}  // namespace brelvox::client
