#include "challenge/pull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_challenge_api.h"
#include "support/scratch_env.h"

namespace brelvox::challenge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeBundleFile;
using test::FakeChallengeAPI;
using test::FakeMaster;
using test::FakeVersion;
using test::Reply;
using test::slurp;

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

const std::vector<FakeBundleFile> kTask = {{"task/README.md", "# Two sum\n"}, {"task/tests/cases.json", "[1,2]"}};

class Pull : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "pull");
    fs::create_directories(dir_);
    v1_ = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 1, {{"task/old.txt", "v1"}});
    v2_ = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 2, kTask);
    auto c = NewChallengeClient(master_.base_url(), "tok", master_.base_url());
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void serve(std::vector<FakeVersion> versions, std::string slug = "two-sum") {
    api_.add_challenge({{"id", "ch-1"}, {"slug", slug}, {"current_version", 2}, {"status", "active"}},
                       std::move(versions));
  }
  Result<ChallengeWorkspace> pull(ChallengePullOptions opts) {
    if (opts.Challenge.empty()) opts.Challenge = "two-sum";
    if (opts.Directory.empty()) opts.Directory = (dir_ / "ws").string();
    return client_.Pull(Context::background(), opts);
  }
  std::string error_of(ChallengePullOptions opts) {
    auto r = pull(std::move(opts));
    return r ? "ok" : r.error().text();
  }
  bool bundle_requested() const {
    for (const auto& r : api_.requests()) {
      if (r.target.ends_with("/bundle")) return true;
    }
    return false;
  }

  fs::path dir_;
  FakeMaster master_;
  FakeChallengeAPI api_{master_};
  ChallengeClient client_;
  FakeVersion v1_, v2_;
};

TEST_F(Pull, WritesTaskFilesSrcAndManifest) {
  serve({v1_, v2_});
  auto ws = pull({});
  ASSERT_TRUE(ws) << ws.error().text();
  const fs::path root = dir_ / "ws";
  EXPECT_EQ(slurp(root / "task/README.md"), "# Two sum\n");
  EXPECT_EQ(slurp(root / "task/tests/cases.json"), "[1,2]");
  EXPECT_TRUE(fs::is_directory(root / "src"));
  EXPECT_TRUE(fs::is_empty(root / "src"));
  // Nothing else is written.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".brelvox-challenge.json", "src", "task"}));
  EXPECT_EQ((fs::status(root / ".brelvox-challenge.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  EXPECT_EQ(ws->version, 2);
  EXPECT_EQ(ws->challenge_id, "ch-1");
  EXPECT_EQ(ws->server_url, master_.base_url());
  EXPECT_EQ(ws->bundle_checksum, v2_.info["public_bundle_checksum"]);
  auto loaded = LoadChallengeWorkspace(root.string());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, *ws);
  const std::string text = slurp(root / ".brelvox-challenge.json");
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"server_url\": ")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  // The bundle was fetched by the challenge's id, not the slug asked for.
  EXPECT_EQ(api_.requests().back().target, "/api/challenges/ch-1/versions/2/bundle");
}

TEST_F(Pull, VersionChoice) {
  serve({v1_, v2_});
  std::vector<std::int64_t> offered;
  ChallengePullOptions chooser;
  chooser.SelectVersion = [&](const std::vector<ChallengeVersionInfo>& list) -> Result<std::int64_t> {
    for (const auto& v : list) offered.push_back(v.version);
    return 1;
  };
  auto ws = pull(chooser);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->version, 1);
  EXPECT_EQ(offered, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(slurp(dir_ / "ws/task/old.txt"), "v1");

  chooser.SelectVersion = [](const std::vector<ChallengeVersionInfo>&) -> Result<std::int64_t> {
    return fail(Error("selection canceled"));
  };
  EXPECT_EQ(error_of(chooser), "select challenge version: selection canceled");
  chooser.SelectVersion = [](const std::vector<ChallengeVersionInfo>&) -> Result<std::int64_t> { return 0; };
  EXPECT_EQ(error_of(chooser), "selected challenge version must be positive");

  ChallengePullOptions missing;
  missing.Version = 7;
  missing.Directory = (dir_ / "none").string();
  EXPECT_EQ(error_of(missing), "challenge version 7 is not available");
  EXPECT_FALSE(fs::exists(dir_ / "none"));

  ChallengePullOptions negative;
  negative.Version = -1;
  EXPECT_EQ(error_of(negative), "version must be positive");
  ChallengePullOptions blank;
  blank.Challenge = "  ";
  EXPECT_EQ(error_of(blank), "challenge id or slug is required");
}

TEST_F(Pull, CompressedLimitIsExactAndChecksumsAreChecked) {
  const auto size = static_cast<std::int64_t>(v2_.bundle.size());
  FakeVersion exact = v2_, over = v2_, no_header = v2_, wrong_header = v2_, unpublished = v2_;
  exact.info["submission"]["archive"]["max_compressed_bytes"] = size;
  over.info["version"] = 3;
  over.info["submission"]["archive"]["max_compressed_bytes"] = size - 1;
  no_header.info["version"] = 4;
  no_header.checksum_header.reset();
  wrong_header.info["version"] = 5;
  wrong_header.checksum_header = std::string(64, '0');
  // Nothing published and no header: the manifest checks still hold.
  unpublished.info["version"] = 6;
  unpublished.info["public_bundle_checksum"] = "";
  unpublished.checksum_header.reset();
  serve({exact, over, no_header, wrong_header, unpublished});

  const struct {
    std::int64_t version;
    std::string result;
  } cases[] = {
      {2, "ok"},
      {3, "downloaded challenge bundle exceeds declared limit"},
      {4, "bundle checksum header does not match challenge version"},
      {5, "bundle checksum header does not match challenge version"},
      // The bundle's own manifest names version 2.
      {6, "bundle manifest does not match requested challenge version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ChallengePullOptions o;
    o.Version = c.version;
    o.Directory = (dir_ / ("v" + std::to_string(c.version))).string();
    EXPECT_EQ(error_of(o), c.result);
    EXPECT_EQ(fs::exists(o.Directory), c.result == "ok");
  }
}

TEST_F(Pull, StreamedBundleOverTheLimitIsCutShort) {
  serve({v2_});
  // No declared length: the download stops once a byte more than the limit is in.
  Reply chunked;
  chunked.headers.emplace_back("X-Checksum-SHA256", v2_.info["public_bundle_checksum"].get<std::string>());
  chunked.chunks = {{std::string(600 << 10, 'a')}, {std::string(600 << 10, 'b')}};
  api_.set_reply("GET", "/api/challenges/ch-1/versions/2/bundle", chunked);
  EXPECT_EQ(error_of({}), "downloaded challenge bundle exceeds declared limit");
}

TEST_F(Pull, VersionWithoutLimitsIsCheckedWithDefaultsAndRecordedAsIs) {
  FakeVersion bare = v2_;
  bare.info["submission"]["archive"] = nlohmann::json::object();
  serve({bare});
  auto ws = pull({});
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->submission.archive, ArchiveLimits{});
  EXPECT_EQ(effectiveArchiveLimits(ws->submission), DefaultArchiveLimits());
}

TEST_F(Pull, BadBundleIsRefusedBeforeAnythingIsWritten) {
  FakeVersion corrupt = v2_;
  corrupt.bundle[corrupt.bundle.size() / 2] ^= 0x55;
  serve({corrupt});
  const std::string err = error_of({});
  EXPECT_TRUE(err.starts_with("verify challenge bundle: challenge archive rejected: ")) << err;
  EXPECT_FALSE(fs::exists(dir_ / "ws"));
}

TEST_F(Pull, DestinationRules) {
  serve({v2_});
  const fs::path ws = dir_ / "ws";
  write_file(ws / "src/main.py", "mine");
  write_file(ws / "notes.txt", "keep");
  EXPECT_EQ(error_of({}), "pull destination is not empty (use --force to overwrite challenge files)");
  EXPECT_FALSE(fs::exists(ws / "task"));

  write_file(ws / "task/README.md", "stale");
  ChallengePullOptions force;
  force.Force = true;
  EXPECT_EQ(error_of(force), "ok");
  EXPECT_EQ(slurp(ws / "task/README.md"), "# Two sum\n");
  EXPECT_EQ(slurp(ws / "src/main.py"), "mine");
  EXPECT_EQ(slurp(ws / "notes.txt"), "keep");

  write_file(dir_ / "plain-file", "x");
  ChallengePullOptions onto_file;
  onto_file.Directory = (dir_ / "plain-file").string();
  EXPECT_EQ(error_of(onto_file), "pull destination is not a directory");
}

TEST_F(Pull, ForceNeverWritesThroughALink) {
  serve({v2_});
  const fs::path ws = dir_ / "ws";
  const fs::path outside = dir_ / "outside";
  write_file(outside / "README.md", "precious");
  write_file(outside / "cases.json", "precious too");
  ChallengePullOptions force;
  force.Force = true;

  // task/ itself a link to a directory elsewhere.
  fs::create_directories(ws);
  fs::create_directory_symlink(outside, ws / "task");
  EXPECT_EQ(error_of(force), "pull destination contains a symlink parent");
  EXPECT_EQ(slurp(outside / "README.md"), "precious");
  ChallengePullOptions plain;
  EXPECT_EQ(error_of(plain), "pull destination is not empty (use --force to overwrite challenge files)");

  // A link planted at a task file's own name, and one deeper down.
  fs::remove(ws / "task");
  fs::create_directories(ws / "task");
  fs::create_symlink(outside / "README.md", ws / "task/README.md");
  EXPECT_EQ(error_of(force), "pull destination contains a symlink");
  fs::remove(ws / "task/README.md");
  fs::create_directory_symlink(outside, ws / "task/tests");
  EXPECT_EQ(error_of(force), "pull destination contains a symlink parent");
  fs::remove(ws / "task/tests");
  fs::create_directories(ws / "task/tests");
  fs::create_symlink(outside / "cases.json", ws / "task/tests/cases.json");
  EXPECT_EQ(error_of(force), "pull destination contains a symlink");
  EXPECT_EQ(slurp(outside / "README.md"), "precious");
  EXPECT_EQ(slurp(outside / "cases.json"), "precious too");

  // A pipe at a task file's name neither blocks nor is written, and is
  // named for what it is.
  fs::remove(ws / "task/tests/cases.json");
  ASSERT_EQ(::mkfifo((ws / "task/tests/cases.json").c_str(), 0644), 0);
  EXPECT_EQ(error_of(force), "pull destination contains a non-regular file at task/tests/cases.json");

  // A hard link to a file outside: the task file is replaced beside it,
  // and the outside file keeps its bytes.
  fs::remove(ws / "task/tests/cases.json");
  fs::remove(ws / "task/README.md");
  fs::create_hard_link(outside / "README.md", ws / "task/README.md");
  EXPECT_EQ(error_of(force), "ok");
  EXPECT_EQ(slurp(ws / "task/README.md"), "# Two sum\n");
  EXPECT_EQ(slurp(outside / "README.md"), "precious");
  EXPECT_EQ(fs::hard_link_count(outside / "README.md"), 1u);
  // Nothing of the replacement is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws / "task")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "tests"}));
}

TEST_F(Pull, DirectoryFromTheSlug) {
  serve({v2_}, "Bad/../slug");
  test::SavedEnvironment none;
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  ChallengePullOptions o;
  o.Challenge = "ch-1";
  auto r = client_.Pull(Context::background(), o);
  fs::current_path(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "challenge slug \"Bad/../slug\" cannot name a directory (give the pull a directory argument)");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Pull, IntoTheCurrentDirectory) {
  serve({v2_});
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  ChallengePullOptions o;
  o.Challenge = "two-sum";
  o.Directory = ".";
  auto r = client_.Pull(Context::background(), o);
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(fs::exists(dir_ / "task/README.md"));
  EXPECT_TRUE(fs::exists(dir_ / "src"));
  EXPECT_TRUE(fs::exists(dir_ / ".brelvox-challenge.json"));
}

TEST_F(Pull, ExtractionRefusesNamesOutsideTask) {
  const fs::path ws = dir_ / "ws";
  for (const char* name : {"src/x.py", "task/../../x", "README.md"}) {
    SCOPED_TRACE(name);
    auto st = extractChallengeWorkspace(ws.string(), {{name, "x"}}, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "bundle contains unsafe task path");
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  // Without force an existing file is never replaced.
  ASSERT_TRUE(extractChallengeWorkspace((dir_ / "fresh").string(), {{"task/a", "1"}}, false));
  write_file(dir_ / "other/task/a", "mine");
  auto st = extractChallengeWorkspace((dir_ / "other").string(), {{"task/a", "2"}}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pull destination is not empty (use --force to overwrite challenge files)");
}

std::string load_error(const fs::path& dir) {
  auto r = LoadChallengeWorkspace(dir.string());
  return r ? std::string("ok") : r.error().text();
}

TEST(ChallengeWorkspaceManifest, LoadIsStrict) {
  const fs::path dir = test::test_dir_path(fs::temp_directory_path(), "wsload");
  fs::create_directories(dir);
  const std::string sum(64, 'a');
  auto load = [&](const std::string& text) {
    write_file(dir / ".brelvox-challenge.json", text);
    auto r = LoadChallengeWorkspace(dir.string());
    return r ? std::string("ok") : r.error().text();
  };
  const std::string good = R"({"schema_version":1,"server_url":"https://x","challenge_id":"ch-1","version":2,)"
                           R"("task_checksum":")" + sum + R"(","runtimes":null})";
  EXPECT_EQ(load(good), "ok");
  EXPECT_EQ(load(good + " trailing bytes are not looked at"), "ok");
  EXPECT_TRUE(load(R"({"schema_version":1,"extra":true})").starts_with("decode challenge workspace manifest: "));
  EXPECT_EQ(load(R"({"schema_version":1,"server_url":"https://x","challenge_id":"ch-1","version":2,)"
                 R"("task_checksum":")" + sum.substr(1) + R"("})"),
            "challenge workspace manifest is incomplete");
  EXPECT_EQ(load(R"({"schema_version":2,"server_url":"https://x","challenge_id":"ch-1","version":2,)"
                 R"("task_checksum":")" + sum + R"("})"),
            "challenge workspace manifest is incomplete");
  fs::remove(dir / ".brelvox-challenge.json");
  auto missing = LoadChallengeWorkspace(dir.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("read challenge workspace manifest: ")) << missing.error().text();

  // A FIFO or a link at the manifest's name is refused at once, never
  // waited on. Should the open block, a writer's open and close release it.
  const fs::path path = dir / ".brelvox-challenge.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto pending = std::async(std::launch::async, [&] { return LoadChallengeWorkspace(dir.string()); });
  if (pending.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the load waits on a FIFO";
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  auto fifo = pending.get();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "read challenge workspace manifest: open " + path.string() + ": not a regular file");
  fs::remove(path);
  write_file(dir / "elsewhere.json", good);
  fs::create_symlink(dir / "elsewhere.json", path);
  EXPECT_EQ(load_error(dir), "read challenge workspace manifest: open " + path.string() + ": not a regular file");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brelvox::challenge
