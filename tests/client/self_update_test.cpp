#include "client/self_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/self_replace.h"
#include "support/local_http_server.h"
#include "support/release_signing.h"
#include "support/scratch_env.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;
using test::LocalHttpServer;
using test::Reply;
using test::sha256_hex;
using test::SigningKey;
using test::slurp;

constexpr const char* kFile = "brelvox-linux-amd64";

// A release server: paths to replies, every request recorded by the server.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "self-update");
    fs::create_directories(dir_ / "tmp");
    exe_ = dir_ / "brelvox";
    std::ofstream(exe_) << "old program";
    ::chmod(exe_.c_str(), 0755);
    server_ = std::make_unique<LocalHttpServer>([this](const test::ReceivedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = routes_.find(r.target);
      return it == routes_.end() ? Reply::text(404, "not found") : it->second;
    });
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  // The release file with its published digest (and signature when given).
  void publish(const std::string& body, const SigningKey* signer = nullptr, const std::string& prefix = "") {
    route(prefix + "/download/" + kFile, Reply::text(200, body, "application/octet-stream"));
    route(prefix + "/download/" + kFile + ".sha256", Reply::text(200, sha256_hex(body) + "  " + kFile + "\n"));
    if (signer) route(prefix + "/download/" + kFile + ".sig", Reply::text(200, signer->sign(body)));
  }

  SelfUpdateOptions options() {
    SelfUpdateOptions o;
    o.server_url = server_->url();
    o.target_os = "linux";
    o.target_arch = "amd64";
    o.temp_dir = (dir_ / "tmp").string();
    o.executable_path = [this]() -> Result<std::string> { return exe_.string(); };
    o.release_public_key = "";
    o.progress = [this](std::string_view s) { progress_ += s; };
    return o;
  }

  Result<SelfUpdateResult> run(SelfUpdateOptions o) { return SelfUpdate(Context::background(), std::move(o)); }

  bool tmp_empty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  fs::path exe_;
  std::unique_ptr<LocalHttpServer> server_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::string progress_;
};

TEST_F(SelfUpdateTest, AppliesAVerifiedReleaseAndReportsIt) {
  const std::string body(300000, 'n');
  publish(body);
  auto r = run(options());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->filename, kFile);
  EXPECT_EQ(r->bytes, 300000);
  EXPECT_EQ(r->executable_path, exe_.string());
  EXPECT_EQ(slurp(exe_), body);
  EXPECT_TRUE(tmp_empty());

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, std::string("/download/") + kFile);
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[1].target, std::string("/download/") + kFile + ".sha256");

  EXPECT_EQ(progress_.rfind("\rDownloading brelvox-linux-amd64: 0 B [timeout 5m0s]", 0), 0u) << progress_;
  EXPECT_NE(progress_.find("\rDownloading brelvox-linux-amd64: 293.0 KiB / 293.0 KiB (100%) [timeout 5m0s]\n"),
            std::string::npos)
      << progress_;
}

TEST_F(SelfUpdateTest, KeepsAPathPrefixAndDropsTrailingSlashes) {
  publish("new", nullptr, "/mirror");
  auto o = options();
  o.server_url = server_->url("/mirror//");
  ASSERT_TRUE(run(o).has_value());
  EXPECT_EQ(server_->requests().at(0).target, std::string("/mirror/download/") + kFile);
}

TEST_F(SelfUpdateTest, SignedReleasesAreCheckedAgainstTheReleaseKey) {
  SigningKey release;
  SigningKey other;
  const std::string body = "signed program";

  // A good signature, key given in either encoding, signature raw or base64.
  publish(body, &release);
  auto o = options();
  o.release_public_key = release.public_raw_b64();
  ASSERT_TRUE(run(o).has_value());
  EXPECT_EQ(slurp(exe_), body);

  std::ofstream(exe_) << "old program";
  route(std::string("/download/") + kFile + ".sig", Reply::text(200, base64::encode(release.sign(body)) + "\n"));
  o.release_public_key = release.public_der_b64();
  auto r = run(o);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(slurp(exe_), body);

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string key;
    std::string error;
  };
  const std::string prefix = std::string("verify ") + kFile + ": ";
  std::vector<Case> cases = {
      {"signed by another key", [&] { publish(body, &other); }, release.public_raw_b64(),
       prefix + "signature does not match the release public key"},
      {"signature of other bytes",
       [&] {
         publish(body);
         route(std::string("/download/") + kFile + ".sig", Reply::text(200, release.sign("other")));
       },
       release.public_raw_b64(), prefix + "signature does not match the release public key"},
      {"no signature published", [&] { publish(body); }, release.public_raw_b64(),
       prefix + "download " + kFile + ".sig failed (HTTP 404)"},
      {"garbage signature",
       [&] {
         publish(body);
         route(std::string("/download/") + kFile + ".sig", Reply::text(200, "not a signature"));
       },
       release.public_raw_b64(), prefix + "published signature is malformed"},
      {"unusable configured key", [&] { publish(body, &release); }, "AAAA",
       prefix + "release public key is not an Ed25519 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(exe_) << "old program";
    {
      std::lock_guard lock(mu_);
      routes_.clear();
    }
    c.setup();
    o.release_public_key = c.key;
    auto res = run(o);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().text(), c.error);
    EXPECT_EQ(slurp(exe_), "old program");
    EXPECT_TRUE(tmp_empty());
  }
}

TEST_F(SelfUpdateTest, FailuresLeaveTheExecutableAndNoTemporaryFile) {
  const std::string body = "new program";
  const std::string f = kFile;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::int64_t max_bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"missing release", [] {}, 0, "download " + f + " failed (HTTP 404)"},
      {"empty release", [&] { publish(""); }, 0, "download " + f + " returned an empty binary"},
      {"declared length over the limit", [&] { publish(std::string(11, 'x')); }, 10,
       "download " + f + " exceeds 10 bytes"},
      {"streamed body one byte over the limit",
       [&] {
         Reply r;
         r.chunks = {{"12345", {}}, {"678901", {}}};
         route("/download/" + f, r);
       },
       10, "download " + f + " exceeds 10 bytes"},
      {"wrong digest",
       [&] {
         publish(body);
         route("/download/" + f + ".sha256", Reply::text(200, sha256_hex("other") + "\n"));
       },
       0, "verify " + f + ": SHA-256 digest mismatch (published " + sha256_hex("other") + ", downloaded " +
              sha256_hex(body) + ")"},
      {"no digest published",
       [&] {
         publish(body);
         route("/download/" + f + ".sha256", Reply::text(404, "gone"));
       },
       0, "verify " + f + ": download " + f + ".sha256 failed (HTTP 404)"},
      {"malformed digest",
       [&] {
         publish(body);
         route("/download/" + f + ".sha256", Reply::text(200, "abc " + f));
       },
       0, "verify " + f + ": published SHA-256 digest is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      routes_.clear();
    }
    c.setup();
    auto o = options();
    o.max_bytes = c.max_bytes;
    auto r = run(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(slurp(exe_), "old program");
    EXPECT_TRUE(tmp_empty());
  }
}

TEST_F(SelfUpdateTest, ABodyOfExactlyTheLimitIsAccepted) {
  Reply r;
  r.chunks = {{"12345", {}}, {"67890", {}}};  // no declared length
  route(std::string("/download/") + kFile, r);
  route(std::string("/download/") + kFile + ".sha256", Reply::text(200, sha256_hex("1234567890")));
  auto o = options();
  o.max_bytes = 10;
  auto res = run(o);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(slurp(exe_), "1234567890");
  // Without a declared length the line has no total.
  EXPECT_NE(progress_.find("\rDownloading brelvox-linux-amd64: 10 B [timeout 5m0s]\n"), std::string::npos)
      << progress_;
}

TEST_F(SelfUpdateTest, ASlowServerTimesOut) {
  Reply r;
  r.chunks = {{"12345", {}}, {"67890", std::chrono::milliseconds(5000)}};
  route(std::string("/download/") + kFile, r);
  auto o = options();
  o.timeout = std::chrono::seconds(1);
  auto res = run(o);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), std::string("download ") + kFile + " timed out after 1s");
  EXPECT_EQ(slurp(exe_), "old program");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(SelfUpdateTest, ReplacementErrorsNameTheExecutable) {
  publish("new");
  auto o = options();
  o.apply = [](int) -> Status { return fail(Error::with_sentinel("open: permission denied", kPermissionDenied)); };
  auto r = run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "replace executable " + exe_.string() +
                                  ": permission denied; rerun with appropriate privileges or install to a "
                                  "user-writable PREFIX: open: permission denied");
  o.apply = [](int) -> Status { return fail(Error("disk full")); };
  r = run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "replace executable " + exe_.string() + ": disk full");
  o.apply = {};
  o.executable_path = []() -> Result<std::string> { return fail(Error("no /proc")); };
  r = run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "resolve current executable: no /proc");
  EXPECT_TRUE(tmp_empty());
}

TEST_F(SelfUpdateTest, RefusesPlainHttpBeyondLoopbackAndUnknownPlatforms) {
  auto o = options();
  o.server_url = "http://updates.example.com";
  auto r = run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "self-update requires an https server URL (plain http is accepted only for loopback hosts)");
  o = options();
  o.target_os = "plan9";
  r = run(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unsupported platform for self-update: plan9/amd64");
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST(SelfUpdateServerURL, NormalisesOrRefuses) {
  EXPECT_EQ(normalizeSelfUpdateServerURL("  https://h.example/base/// ").value(), "https://h.example/base");
  EXPECT_EQ(normalizeSelfUpdateServerURL("HTTP://127.0.0.1:8080").value(), "HTTP://127.0.0.1:8080");
  EXPECT_EQ(normalizeSelfUpdateServerURL(" / ").error().text(),
            "server URL is required (pass --server, set SERVER_URL, or log in first)");
  for (const char* bad : {"https://h.example/?a=b", "https://h.example/#x", "https://u:p@h.example",
                          "https://", "ftp://h.example", "h.example", "mailto:x@y"}) {
    auto r = normalizeSelfUpdateServerURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "server URL must be an HTTP(S) origin") << bad;
  }
}

TEST(SelfUpdateServerURL, ResolvesFlagThenEnvironmentThenStoredLogin) {
  const char* saved = std::getenv("SERVER_URL");
  std::string saved_value = saved ? saved : "";
  auto stored = []() -> std::optional<std::string> { return std::string(" https://stored.example/ "); };

  ::setenv("SERVER_URL", "https://env.example", 1);
  auto r = ResolveSelfUpdateServerURL(" https://flag.example ", stored);
  EXPECT_EQ(r->url, "https://flag.example");
  EXPECT_EQ(r->source, "--server");
  r = ResolveSelfUpdateServerURL("", stored);
  EXPECT_EQ(r->url, "https://env.example");
  EXPECT_EQ(r->source, "SERVER_URL");
  ::setenv("SERVER_URL", "   ", 1);
  r = ResolveSelfUpdateServerURL("", stored);
  EXPECT_EQ(r->url, "https://stored.example");
  EXPECT_EQ(r->source, "credentials");
  r = ResolveSelfUpdateServerURL("", [] { return std::optional<std::string>(); });
  EXPECT_EQ(r.error().text(), "server URL is required (pass --server, set SERVER_URL, or log in first)");

  if (saved) {
    ::setenv("SERVER_URL", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SERVER_URL");
  }
}

TEST(SelfUpdateFilenames, NameEachReleasePlatform) {
  EXPECT_EQ(SelfUpdateFilename("linux", "amd64").value(), "brelvox-linux-amd64");
  EXPECT_EQ(SelfUpdateFilename("linux", "arm64").value(), "brelvox-linux-arm64");
  EXPECT_EQ(SelfUpdateFilename("darwin", "amd64").value(), "brelvox-darwin-amd64");
  EXPECT_EQ(SelfUpdateFilename("darwin", "arm64").value(), "brelvox-darwin-arm64");
  EXPECT_EQ(SelfUpdateFilename("windows", "amd64").value(), "brelvox-windows-amd64.exe");
  EXPECT_EQ(SelfUpdateFilename("windows", "arm64").error().text(), "unsupported platform for self-update: windows/arm64");
}

TEST(SelfUpdateBytes, FormatsInBinaryUnits) {
  EXPECT_EQ(formatSelfUpdateBytes(0), "0 B");
  EXPECT_EQ(formatSelfUpdateBytes(1023), "1023 B");
  EXPECT_EQ(formatSelfUpdateBytes(1024), "1.0 KiB");
  EXPECT_EQ(formatSelfUpdateBytes(1048576), "1.0 MiB");
  EXPECT_EQ(formatSelfUpdateBytes(1610612736), "1.5 GiB");
}

TEST(SelfUpdateProgressLine, ThrottlesWritesAndFinishesOnce) {
  std::vector<std::string> out;
  SelfUpdateProgress p([&](std::string_view s) { out.emplace_back(s); }, "f", std::chrono::seconds(90));
  p.start();
  p.set_total(2048);
  p.write(1024);  // within 250 ms of the forced draw: skipped
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "\rDownloading f: 0 B [timeout 1m30s]");
  EXPECT_EQ(out[1], "\rDownloading f: 0 B / 2.0 KiB (0%) [timeout 1m30s]");
  p.write(4096);  // more than announced: the percentage stops at 100
  p.finish();
  p.finish();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2], "\rDownloading f: 5.0 KiB / 2.0 KiB (100%) [timeout 1m30s]");
  EXPECT_EQ(out[3], "\n");

  SelfUpdateProgress silent({}, "f", std::chrono::seconds(1));
  silent.start();
  silent.write(10);
  silent.finish();
  EXPECT_EQ(silent.written(), 10);
}

}  // namespace
}  // namespace brelvox::client
