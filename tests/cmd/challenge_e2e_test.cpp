// `brelvox challenge pull|submit|status` as a player runs them without a
// terminal (every choice given as a flag): the real binary against the fake
// challenge API on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/process.h"
#include "base/time.h"
#include "captured_run.h"
#include "stored_login.h"
#include "client/credentials.h"
#include "support/fake_challenge_api.h"
#include "support/scratch_env.h"
#include "support/build_paths.h"
#include "support/tool_skip.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeChallengeAPI;
using test::FakeVersion;

class ChallengeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::path("/tmp"), "brelvox-challenge-e2e");
    fs::create_directories(dir_ / "home");
    env_ = current_environ();
    env_set(env_, "HOME", (dir_ / "home").string());
    for (const char* n : {"SERVER_URL", "BRELVOX_PROFILE", "BRELVOX_CONFIG_DIR", "DEV_MODE", "HTTPS_PROXY",
                          "https_proxy", "HTTP_PROXY", "http_proxy", "NO_COLOR"}) {
      env_unset(env_, n);
    }
    env_set(env_, "NO_COLOR", "1");
    FakeVersion v2 = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 2, {{"task/README.md", "# task\n"}});
    FakeVersion v3 = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 3, {{"task/README.md", "# task 3\n"}});
    api_.add_challenge({{"id", "ch-1"}, {"slug", "two-sum"}, {"status", "active"}, {"current_version", 3}}, {v2, v3});
    signIn();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void signIn() { test::storeLogin(dir_ / "home", master_.base_url()); }


  ProcessOutput run(std::vector<std::string> args, const fs::path& where = {}) {
    args.insert(args.begin(), brelvox::test::binary_path());
    return test::captured_run(std::move(args), env_, where.empty() ? dir_ : where);
  }

  fs::path dir_;
  std::vector<std::string> env_;
  test::FakeMaster master_;
  FakeChallengeAPI api_{master_};
};

TEST_F(ChallengeE2E, PullSubmitAndWatchTheStatus) {
  // Without a directory the pull lands in the slug under the current directory.
  auto out = run({"challenge", "pull", "two-sum", "--version", "2"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(fs::exists(dir_ / "two-sum" / "task" / "README.md"));
  EXPECT_TRUE(fs::is_directory(dir_ / "two-sum" / "src"));
  EXPECT_NE(out.out.find("two-sum"), std::string::npos) << out.out;

  // The group's flags are taken after the sub-command's name too.
  out = run({"challenge", "pull", "two-sum", "again", "--version", "3", "--format", "json", "--server",
             master_.base_url()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto pulled = json::parse(out.out);
  EXPECT_EQ(pulled["directory"], "again");
  EXPECT_EQ(pulled["version"], 3);
  EXPECT_EQ(pulled["slug"], "two-sum");

  std::ofstream(dir_ / "two-sum" / "src" / "main.py") << "print('hi')\n";
  out = run({"challenge", "--server", master_.base_url(), "submit", "--mode", "ai_assisted", "--model", "o3,GPT-5",
             "--model", "gpt-5", "--note", "first try", "--public=false"},
            dir_ / "two-sum");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_NE(out.out.find("sub-1"), std::string::npos) << out.out;
  auto uploads = api_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::map<std::string, std::string> parts;
  for (const auto& p : uploads[0].parts) parts[p.name] = p.data;
  EXPECT_EQ(parts["solve_mode"], "ai_assisted");
  EXPECT_EQ(parts["note"], "first try");
  EXPECT_EQ(parts["public_artifact"], "false");
  EXPECT_EQ(json::parse(parts["declared"])["models"], json({"GPT-5", "o3"}));

  // Without a terminal, a question the flags left open names the flags
  // that answer it (and those after it).
  out = run({"challenge", "--server", master_.base_url(), "submit"}, dir_ / "two-sum");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "select solve mode: no terminal to ask in; pass --mode manual|ai_assisted|autonomous and --model NAME\n");
  out = run({"challenge", "--server", master_.base_url(), "submit", "--mode", "autonomous", "--public=false"},
            dir_ / "two-sum");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "enter AI models: no terminal to ask in; pass --model NAME\n");
  EXPECT_EQ(api_.uploads().size(), 1u);

  api_.script_statuses("sub-1", {"queued", "evaluating", "evaluated"});
  out = run({"challenge", "status", "sub-1", "-w", "--poll", "20ms", "--timeout", "1m"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("Evaluated"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("87.5"), std::string::npos) << out.out;

  // Without an id the workspace's submissions are listed; a single one still
  // needs the list, which needs a terminal.
  out = run({"challenge", "status"}, dir_ / "two-sum");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err.starts_with("select submission: ")) << out.err;
  EXPECT_EQ(out.out, "");
}

TEST_F(ChallengeE2E, FailuresAreOneLineOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // its start
  };
  for (const auto& c : std::vector<Case>{
           {{"challenge", "status"}, "resolve submission from current workspace: "},
           {{"challenge", "status", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
           {{"challenge", "status", "--poll", "0s"}, "--poll must be positive\n"},
           {{"challenge", "pull", "missing", "--version", "1"}, "challenge API failed (HTTP 404"},
           {{"challenge", "submit", "--mode", "manual", "--public=false"}, "read challenge workspace manifest"},
           {{"challenge", "proxy", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
           {{"challenge", "pull", "--dir", "x"}, "The following argument"},
       }) {
    auto out = run(c.args);
    EXPECT_EQ(out.exit_code, 1) << c.args[1];
    EXPECT_TRUE(out.err.starts_with(c.error)) << out.err;
    EXPECT_EQ(out.out, "");
  }

  // Help knows the commands and the group's flags on each.
  auto out = run({"help", "challenge", "pull"});
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_NE(out.out.find("pull [OPTIONS] [challenge-id-or-slug] [directory]\n"), std::string::npos) << out.out;
  for (const char* flag : {"--version", "--force", "--format", "--server", "--profile"}) {
    EXPECT_NE(out.out.find(flag), std::string::npos) << flag;
  }
  out = run({"challenge", "status", "--help"});
  ASSERT_EQ(out.exit_code, 0);
  for (const char* flag : {"-w,--watch", "--poll", "--timeout", "10m0s"}) {
    EXPECT_NE(out.out.find(flag), std::string::npos) << flag << out.out;
  }
}

// `challenge pull` without arguments in a real terminal: the lists are drawn
// on standard error and answered with keys.
TEST_F(ChallengeE2E, PullChoosesFromTheFullScreenLists) {
  using namespace std::chrono_literals;
  if (!look_path("tmux")) BRELVOX_SKIP_WITHOUT_TOOL("tmux is not installed");
  // Short: a tmux socket path has a length limit.
  const fs::path sock = fs::path("/tmp") / ("bxc-" + std::to_string(::getpid()) + ".sock");
  auto tmux = [&](std::vector<std::string> args) {
    ProcessSpec opts;
    opts.argv = {"tmux", "-u", "-S", sock.string(), "-f", "/dev/null"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto out = run_capture(Context::background(), std::move(opts));
    if (out) return *out;
    ProcessOutput failed;
    failed.exit_code = -1;
    return failed;
  };
  std::string cmd = "cd " + shell_quote(dir_.string()) + " && env -u SERVER_URL -u BRELVOX_PROFILE -u DEV_MODE " +
                    shell_quote("HOME=" + (dir_ / "home").string()) + " TERM=xterm-256color " +
                    shell_quote(brelvox::test::binary_path()) + " challenge pull > " + shell_quote((dir_ / "out").string()) +
                    "; echo $? > " + shell_quote((dir_ / "exit.tmp").string()) + "; mv " +
                    shell_quote((dir_ / "exit.tmp").string()) + " " + shell_quote((dir_ / "exit").string()) + "; sleep 600";
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "pull", "-x", "100", "-y", "30", "sh", "-c", cmd}).exit_code, 0);
  struct killServer {
    std::function<void()> f;
    ~killServer() { f(); }
  } cleanup{[&] {
    (void)tmux({"kill-server"});
    fs::remove(sock);
  }};
  auto waitScreen = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = tmux({"capture-pane", "-p", "-t", "pull"}).out;
      if (last.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "screen never showed \"" << text << "\":\n" << last;
    return false;
  };

  ASSERT_TRUE(waitScreen("Choose challenge"));
  ASSERT_TRUE(waitScreen("two-sum"));
  (void)tmux({"send-keys", "-t", "pull", "Enter"});
  ASSERT_TRUE(waitScreen("Version 3"));
  ASSERT_TRUE(waitScreen("Version 2"));
  // The second row of the version list.
  (void)tmux({"send-keys", "-t", "pull", "Down"});
  (void)tmux({"send-keys", "-t", "pull", "Enter"});
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!fs::exists(dir_ / "exit") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fs::exists(dir_ / "exit")) << tmux({"capture-pane", "-p", "-t", "pull"}).out;
  EXPECT_EQ(test::slurp(dir_ / "exit"), "0\n") << tmux({"capture-pane", "-p", "-t", "pull"}).out;
  auto manifest = json::parse(test::slurp(dir_ / "two-sum" / ".brelvox-challenge.json"));
  // Newest first: the second row is version 2.
  EXPECT_EQ(manifest["version"], 2) << manifest.dump();
  EXPECT_NE(test::slurp(dir_ / "out").find("two-sum"), std::string::npos);
}

}  // namespace
}  // namespace brelvox
