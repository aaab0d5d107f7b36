// `brelvox challenge proxy` end to end: the real binary observes a pulled
// workspace against the fake challenge API and observation server, curl
// sends an AI request through the local proxy with the environment script's
// variables, and the proxy is stopped by signals or keys while events still
// wait for their acknowledgement.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/time.h"
#include "challenge/api_client.h"
#include "challenge/pull.h"
#include "client/credentials.h"
#include "client/env_launcher.h"
#include "support/fake_challenge_api.h"
#include "support/fake_master.h"
#include "support/fake_observation_server.h"
#include "support/scratch_env.h"
#include "tmux_terminal.h"
#include "support/build_paths.h"
#include "support/tool_skip.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::slurp;

constexpr auto kWait = 90s;

class ChallengeProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the live view shows the environment script's path.
    static int counter = 0;
    dir_ = fs::path("/tmp") / ("bxc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    for (const char* sub : {"home", "tmp", "config"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "config", fs::perms::owner_all, fs::perm_options::replace);

    version_ = test::FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 1, {{"task/README.md", "# Two sum\n"}});
    test::ObservationIdentity id;
    id.task_checksum = version_.info.value("task_checksum", "");
    obs_ = std::make_unique<test::FakeObservationServer>(master_, id);
    api_.add_challenge(
        {{"id", "ch-1"}, {"slug", "two-sum"}, {"title", "Two Sum"}, {"status", "active"}, {"current_version", 1}},
        {version_});
    master_.route("POST", "/api/auth/ws-ticket",
                  [](const test::ReceivedRequest&) { return test::Reply::json(200, R"({"ticket":"t-1"})"); });

    // The player's stored login, where the child will look for it.
    test::SavedEnvironment saved;
    saved.save({"BRELVOX_CONFIG_DIR", "BRELVOX_PROFILE"});
    ::setenv("BRELVOX_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    ::unsetenv("BRELVOX_PROFILE");
    client::Credentials creds;
    creds.server_url = master_.base_url();
    creds.token = "tok";
    creds.username = "player";
    creds.expires_at = Time::now().add(std::chrono::hours(1));
    ASSERT_TRUE(client::SaveCredentials(creds));
    saved.restore();

    // Acknowledgements wait while the test holds them.
    obs_->on_event([this](test::WsPeer& peer, int, int, const std::string& event_id) {
      {
        std::unique_lock l(hold_mu_);
        hold_cv_.wait_for(l, kWait, [this] { return !holding_; });
      }
      obs_->send_ack(peer, event_id);
    });
  }
  void TearDown() override {
    release();
    obs_.reset();
    fs::remove_all(dir_);
  }

  void hold() {
    std::lock_guard l(hold_mu_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard l(hold_mu_);
      holding_ = false;
    }
    hold_cv_.notify_all();
  }

  // The workspace, pulled in this process.
  void pull() {
    auto client = challenge::NewChallengeClient(master_.base_url(), "tok", master_.base_url());
    ASSERT_TRUE(client) << client.error().text();
    challenge::ChallengePullOptions opts;
    opts.Challenge = "two-sum";
    opts.Version = 1;
    opts.Directory = (dir_ / "ws").string();
    auto ws = client->Pull(Context::background(), opts);
    ASSERT_TRUE(ws) << ws.error().text();
    solve(dir_ / "ws");
  }

  // The player's solution in the workspace's src/.
  static void solve(const fs::path& workspace) {
    std::ofstream(workspace / "src" / "solution.py") << "print(sum([1, 2]))\n";
  }

  std::vector<std::string> env() const {
    return {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + (dir_ / "home").string(),
            "TMPDIR=" + (dir_ / "tmp").string(),
            "BRELVOX_CONFIG_DIR=" + (dir_ / "config").string(),
            "TERM=xterm-256color",
            "ASAN_OPTIONS=detect_leaks=1"};
  }

  // curl through the local proxy, with the variables of the environment
  // script the proxy wrote.
  ProcessOutput curl_through_proxy() {
    auto vars = client::parseEnvExports(slurp(dir_ / "tmp" / "brelvox-env.bat"));
    ProcessSpec opts;
    opts.argv = {"curl",
                 "-sS",
                 "-m",
                 "60",
                 "https://api.anthropic.com/v1/messages",
                 "-H",
                 "content-type: application/json",
                 "-d",
                 R"({"model":"claude-sonnet-4","max_tokens":16,"messages":[{"role":"user","content":"hello"}]})"};
    std::vector<std::string> e = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    for (const char* name : {"HTTPS_PROXY", "CURL_CA_BUNDLE", "NO_PROXY"}) {
      if (vars.count(name)) e.push_back(std::string(name) + "=" + vars[name]);
    }
    opts.env = e;
    auto out = run_capture(Context::background(), std::move(opts));
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? *out : ProcessOutput{};
  }

  // The binary to its end, with input from /dev/null.
  ProcessOutput brelvox(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv = {brelvox::test::binary_path()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env();
    spec.dir = dir_.string();
    auto out = run_capture(Context::background(), std::move(spec));
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? *out : ProcessOutput{};
  }

  // The server's verdict on the sealed session, asked for by the submission.
  void seal_session() {
    api_.set_preflight("ses-1", {{"session_id", "ses-1"},
                                 {"status", "sealed"},
                                 {"qualification_status", "qualified"},
                                 {"qualifies", true},
                                 {"capture_completeness", "complete"},
                                 {"event_cutoff", 10},
                                 {"event_count", 2},
                                 {"qualifying_assistant_events", 1},
                                 {"observed", {{"models", {"claude-sonnet-4"}}, {"primary_model", "claude-sonnet-4"}}}});
  }

  // The one upload's form part of that name ("" when absent).
  std::string uploaded(const std::string& name) const {
    auto ups = api_.uploads();
    EXPECT_EQ(ups.size(), 1u);
    if (ups.empty()) return "";
    for (const auto& part : ups.front().parts) {
      if (part.name == name) return part.data;
    }
    return "";
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  fs::path dir_;
  test::FakeMaster master_;
  test::FakeChallengeAPI api_{master_};
  test::FakeVersion version_;
  std::unique_ptr<test::FakeObservationServer> obs_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool holding_ = false;
};

// The last status written so far: its state line and its counters line,
// joined by a line feed.
std::string last_status(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto counters = text.rfind('\n', end);
  if (counters == std::string::npos) return "";
  auto start = text.rfind('\n', counters - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end + 1 - start);
}

// Output redirected to a file: the ready report, status lines as the event
// is acknowledged, and after an interrupt the drain, which a second
// interrupt does not cut short.
TEST_F(ChallengeProxyE2E, StatusLinesAndASecondInterruptDuringTheDrain) {
  pull();
  const fs::path out_path = dir_ / "out";
  ProcessSpec spec;
  spec.argv = {brelvox::test::binary_path(), "challenge",  "proxy", "--server",
               master_.base_url(),  "--interval", "200ms", (dir_ / "ws").string()};
  spec.env = env();
  spec.dir = dir_.string();
  spec.out = Stdio::file(out_path.string());
  spec.err = Stdio::file((dir_ / "err").string());
  auto proc = Process::start(Context::background(), std::move(spec));
  ASSERT_TRUE(proc) << proc.error().text();
  auto out = [&] { return slurp(out_path); };
  auto context = [&] { return "stdout:\n" + out() + "\nstderr:\n" + slurp(dir_ / "err"); };

  ASSERT_TRUE(wait_until([&] { return out().find("Challenge proxy ready") != std::string::npos; })) << context();
  EXPECT_NE(out().find("call \"" + (dir_ / "tmp" / "brelvox-env.bat").string() + "\""), std::string::npos) << out();

  auto curl = curl_through_proxy();
  ASSERT_TRUE(obs_->wait_distinct_events(1, kWait)) << curl.err << context();
  ASSERT_TRUE(wait_until([&] {
    auto status = last_status(out());
    return status.starts_with("    running") && status.find("acknowledged 0") == std::string::npos &&
           status.find("pending 0") != std::string::npos;
  })) << context();

  // A second request whose events stay unacknowledged until after both
  // interrupts.
  hold();
  const std::size_t before = obs_->distinct_events();
  curl = curl_through_proxy();
  ASSERT_TRUE(obs_->wait_distinct_events(before + 1, kWait)) << curl.err << context();
  ASSERT_EQ(::kill(proc->pid(), SIGINT), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(proc->pid(), SIGINT), 0);
  std::this_thread::sleep_for(500ms);
  release();

  auto code = proc->wait();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0) << context();
  const std::string final_line = last_status(out());
  EXPECT_TRUE(final_line.starts_with("    stopped · disconnected · capture complete\n    events ")) << context();
  EXPECT_NE(final_line.find("pending 0"), std::string::npos) << context();
  EXPECT_NE(final_line.find("capture complete"), std::string::npos) << context();
  EXPECT_TRUE(obs_->messages("challenge_capture_status").empty());

  // Then the submission of the observed workspace, and its status watched
  // until it is evaluated.
  seal_session();
  api_.script_statuses("sub-1", {"queued", "evaluating", "evaluated"});
  auto submitted = brelvox({"challenge", "submit", "--server", master_.base_url(), "--mode", "ai_assisted", "--note",
                            "solved with an agent", (dir_ / "ws").string()});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.out << submitted.err;
  EXPECT_NE(submitted.out.find("brelvox challenge status sub-1 --watch"), std::string::npos) << submitted.out;
  EXPECT_EQ(uploaded("solve_mode"), "ai_assisted");
  EXPECT_EQ(uploaded("observation_session_id"), "ses-1");
  EXPECT_EQ(uploaded("note"), "solved with an agent");
  auto status = brelvox({"challenge", "status", "--server", master_.base_url(), "--watch", "--poll", "100ms", "sub-1"});
  ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("Evaluated"), std::string::npos) << status.out;
}

// In a terminal: the live view counts the event and its acknowledgement;
// ctrl+c leaves the view and starts the drain, and a second ctrl+c, now a
// signal, does not end the program before the drain has finished.
TEST_F(ChallengeProxyE2E, TheLiveViewThenCtrlCTwice) {
  if (!test::TmuxTerminal::available()) BRELVOX_SKIP_WITHOUT_TOOL("tmux is not installed");
  pull();
  test::TmuxTerminal term(dir_);
  term.start({brelvox::test::binary_path(), "challenge", "proxy", "--server", master_.base_url(), "ws"}, env(), dir_.string());
  ASSERT_TRUE(term.wait_screen("Live observation"));
  ASSERT_TRUE(term.wait_screen("events 0 · acknowledged 0"));

  auto curl = curl_through_proxy();
  ASSERT_TRUE(obs_->wait_distinct_events(1, kWait)) << curl.err;
  ASSERT_TRUE(term.wait_screen("Recent events"));
  ASSERT_TRUE(wait_until([&] {
    auto s = term.screen();
    return s.find("events 0") == std::string::npos && s.find("pending 0") != std::string::npos &&
           s.find("acknowledged 0") == std::string::npos;
  })) << term.screen();

  hold();
  const std::size_t before = obs_->distinct_events();
  curl = curl_through_proxy();
  ASSERT_TRUE(obs_->wait_distinct_events(before + 1, kWait)) << curl.err;
  term.key("C-c");
  // The view has gone and the drain says what it waits for.
  ASSERT_TRUE(wait_until([&] { return term.screen().find("Live observation") == std::string::npos; })) << term.screen();
  ASSERT_TRUE(term.wait_screen("draining: ")) << term.screen();
  EXPECT_EQ(term.screen().find("draining: 0 pending"), std::string::npos) << term.screen();
  term.key("C-c");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(term.exited()) << term.screen();
  release();

  auto code = term.wait_exit();
  ASSERT_TRUE(code.has_value()) << term.screen();
  EXPECT_EQ(*code, 0) << term.stderr_text();
  EXPECT_TRUE(term.wait_screen("stopped · disconnected"));
  EXPECT_NE(term.screen().find("pending 0"), std::string::npos) << term.screen();
}

// The same road from the interface's activity menu: the challenge pulled
// under the current directory, observed in the live view, drained with
// ctrl+c and submitted through the prompts. Leaving the challenge list first
// brings the menu back.
TEST_F(ChallengeProxyE2E, FromTheActivityMenu) {
  if (!test::TmuxTerminal::available()) BRELVOX_SKIP_WITHOUT_TOOL("tmux is not installed");
  seal_session();
  test::TmuxTerminal term(dir_);
  // Prompts draw on standard error, so it stays on the terminal.
  term.start({brelvox::test::binary_path(), "--server", master_.base_url(), "--dir", (dir_ / "elsewhere").string()}, env(),
             dir_.string(), 100, 40, /*stderr_to_file=*/false);
  auto open_challenge = [&] {
    ASSERT_TRUE(term.wait_screen("What would you like to do?"));
    term.key("Down");
    term.key("Down");
    ASSERT_TRUE(term.wait_screen("▸ Open Challenge"));
    term.key("Enter");
    ASSERT_TRUE(term.wait_screen("Choose challenge"));
  };
  open_challenge();
  term.key("Escape");
  open_challenge();
  term.key("Enter");
  ASSERT_TRUE(term.wait_screen("Choose challenge version"));
  term.key("Enter");
  ASSERT_TRUE(term.wait_screen("How will you solve this challenge?"));
  term.key("Enter");
  ASSERT_TRUE(term.wait_screen("Live observation"));
  EXPECT_TRUE(fs::exists(dir_ / "two-sum" / "task" / "README.md"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "two-sum"));
  solve(dir_ / "two-sum");

  auto curl = curl_through_proxy();
  ASSERT_TRUE(obs_->wait_distinct_events(1, kWait)) << curl.err;
  ASSERT_TRUE(wait_until([&] {
    auto s = term.screen();
    return s.find("events 0") == std::string::npos && s.find("pending 0") != std::string::npos &&
           s.find("acknowledged 0") == std::string::npos;
  })) << term.screen();

  term.key("C-c");
  ASSERT_TRUE(term.wait_screen("Proxy events sent. Submit solution now?"));
  term.key("Enter");
  ASSERT_TRUE(term.wait_screen("How was this solution created?"));
  term.key("Down");
  term.key("Enter");
  ASSERT_TRUE(term.wait_screen("Add a public participant note?"));
  term.type("from the menu");
  term.key("C-s");
  ASSERT_TRUE(term.wait_screen("Challenge submitted"));
  auto code = term.wait_exit();
  ASSERT_TRUE(code.has_value()) << term.screen();
  EXPECT_EQ(*code, 0) << term.screen();
  EXPECT_EQ(uploaded("solve_mode"), "ai_assisted");
  EXPECT_EQ(uploaded("observation_session_id"), "ses-1");
  EXPECT_EQ(uploaded("note"), "from the menu");
}

}  // namespace
}  // namespace brelvox
