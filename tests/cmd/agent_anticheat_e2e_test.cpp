// `brelvox agent-anticheat` as a player runs it: the real binary against the
// fake challenge API on loopback, from an id or from the workspace in the
// current directory; and the run itself with a scripted prompter choosing
// among the workspace's submissions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "challenge/workspace.h"
#include "client/credentials.h"
#include "cmd/client/agent_anticheat_command.h"
#include "support/fake_challenge_api.h"
#include "support/scratch_env.h"
#include "support/build_paths.h"
#include "support/tool_skip.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeChallengeAPI;
using test::FakeMaster;
using test::Reply;

constexpr const char* kKind = "challenge_submission";

Reply answer(const std::string& id, const std::string& status) {
  return Reply::json(200, FakeChallengeAPI::assessment_record(id, status).dump());
}

std::string workspaceManifest(const std::string& server) {
  challenge::ChallengeWorkspace ws;
  ws.schema_version = 1;
  ws.server_url = server;
  ws.challenge_id = "ch-1";
  ws.slug = "two-sum";
  ws.version = 3;
  ws.task_checksum = std::string(64, 'a');
  return challenge::encodeChallengeWorkspace(ws);
}

class AgentAnticheatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::path("/tmp"), "brelvox-anticheat-e2e");
    fs::create_directories(dir_ / "home");
    env_ = current_environ();
    env_set(env_, "HOME", (dir_ / "home").string());
    for (const char* n : {"SERVER_URL", "BRELVOX_PROFILE", "BRELVOX_CONFIG_DIR", "DEV_MODE", "HTTPS_PROXY",
                          "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      env_unset(env_, n);
    }
    api_.add_challenge({{"id", "ch-1"}, {"slug", "two-sum"}, {"status", "active"}}, {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void signIn() { test::storeLogin(dir_ / "home", master_.base_url()); }


  void listSubmissions(json list) {
    api_.set_reply("GET", "/api/challenges/ch-1/submissions",
                   Reply::json(200, json{{"submissions", std::move(list)}}.dump()));
  }

  ProcessOutput run(std::vector<std::string> args) {
    args.insert(args.begin(), {brelvox::test::binary_path(), "agent-anticheat"});
    return test::captured_run(std::move(args), env_, dir_);
  }

  // The methods of the requests received, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  fs::path dir_;
  std::vector<std::string> env_;
  FakeMaster master_;
  FakeChallengeAPI api_{master_};
};

TEST_F(AgentAnticheatE2E, FlagsAreCheckedBeforeAnyLogin) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--format", "JSON", "sub-1"}, "--format must be text or json"},
      {{"--poll", "0", "sub-1"}, "--poll must be positive"},
      {{"--poll", "-2s", "sub-1"}, "--poll must be positive"},
      {{"--timeout", "0s", "-w", "sub-1"}, "--timeout must be positive"},
      {{"--poll", "soon", "sub-1"}, "invalid argument \"soon\" for \"--poll\" flag: time: invalid duration \"soon\""},
      {{"sub-1", "sub-2"}, "accepts at most 1 arg(s), received 2"},
      // Only now is the login looked at.
      {{"sub-1"}, "server URL is required (pass --server, set SERVER_URL, or log in first)"},
      {{"--server", master_.base_url(), "sub-1"}, "not authenticated (run brelvox and log in first)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto out = run(c.args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, c.error + "\n");
    EXPECT_EQ(out.out, "");
  }
  EXPECT_TRUE(api_.requests().empty());

  auto help = test::captured_run({brelvox::test::binary_path(), "help", "agent-anticheat"}, env_, dir_);
  EXPECT_EQ(help.exit_code, 0);
  for (const char* flag : {"-w,--watch", "--poll", "--timeout", "--format", "--server", "--profile"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag << "\n" << help.out;
  }
}

TEST_F(AgentAnticheatE2E, AnIdArgumentIsRequestedAndPrintedWithoutTheWorkspace) {
  signIn();
  // A workspace from another server is there, and never looked at.
  std::ofstream(dir_ / ".brelvox-challenge.json") << workspaceManifest("https://other.example");
  api_.script_assessments(kKind, "sub-1", {answer("sub-1", "pending")});

  auto text = run({" sub-1 "});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "Subject: challenge_submission/sub-1\nStatus: pending\nBadge: plain\n");
  EXPECT_EQ(methods(), std::vector<std::string>{"PUT /api/agent-anticheat/assessments/challenge_submission/sub-1"});
  EXPECT_EQ(api_.requests()[0].header("Authorization"), "Bearer tok-e2e");

  auto as_json = run({"--format", "json", "sub-1"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  const auto parsed = json::parse(as_json.out);
  EXPECT_EQ(parsed, FakeChallengeAPI::assessment_record("sub-1", "pending"));
  EXPECT_TRUE(as_json.out.starts_with("{\n  \"subject\": {\n"));

  auto blank = run({"  "});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "submission id is required\n");
}

TEST_F(AgentAnticheatE2E, WatchPollsUntilTheAssessmentEnds) {
  signIn();
  api_.script_assessments(kKind, "sub-1",
                          {answer("sub-1", "pending"), answer("sub-1", "running"), answer("sub-1", "completed")});
  auto out = run({"-w", "--poll", "10ms", "sub-1"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "Subject: challenge_submission/sub-1\nStatus: completed\nBadge: checked\n"
            "Verdict: consistent\nConfidence: high\n"
            "Reasons: edit_sequence_coherent, material_files_accounted_for\n"
            "Summary: The trace explains every material file.\n");
  const std::string path = "/api/agent-anticheat/assessments/challenge_submission/sub-1";
  EXPECT_EQ(methods(), (std::vector<std::string>{"PUT " + path, "GET " + path, "GET " + path}));

  // An answer that is already final needs no further read.
  api_.script_assessments(kKind, "sub-2", {answer("sub-2", "error")});
  out = run({"--watch", "--poll", "10ms", "sub-2"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Subject: challenge_submission/sub-2\nStatus: error\nBadge: plain\n");
  EXPECT_EQ(methods().size(), 4u);

  // A watch that runs out of time ends with the deadline.
  api_.script_assessments(kKind, "sub-3", {answer("sub-3", "running")});
  out = run({"--watch", "--poll", "10ms", "--timeout", "150ms", "sub-3"});
  EXPECT_EQ(out.exit_code, 1);
  // The deadline ends a wait or, on a loaded machine, a read in flight.
  EXPECT_TRUE(out.err.starts_with("watch agent anticheat assessment: ")) << out.err;
  EXPECT_TRUE(out.err.ends_with("context deadline exceeded\n")) << out.err;
  EXPECT_EQ(out.out, "");
}

TEST_F(AgentAnticheatE2E, ServerRefusalsAndInvalidAnswersEndTheRun) {
  signIn();
  api_.script_assessments(kKind, "sub-1",
                          {Reply::json(403, R"({"error":"not your submission \u001b[31m","code":"forbidden"})")});
  auto out = run({"sub-1"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "challenge API failed (HTTP 403, forbidden): not your submission\n");

  json cohort = FakeChallengeAPI::assessment_record("sub-2", "pending");
  cohort["subject"]["cohort_id"] = "cohort-9";
  api_.script_assessments(kKind, "sub-2", {Reply::json(200, cohort.dump())});
  out = run({"sub-2"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "invalid agent anticheat response: subject mismatch\n");
  EXPECT_EQ(out.out, "");
}

TEST_F(AgentAnticheatE2E, WithoutAnIdTheWorkspaceNamesTheSubmissions) {
  signIn();
  auto none = run({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.err.starts_with("resolve submission from current workspace: ")) << none.err;

  // The server is compared as written: a trailing "/" is another server.
  std::ofstream(dir_ / ".brelvox-challenge.json") << workspaceManifest(master_.base_url() + "/");
  auto mismatch = run({});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.err, "workspace server does not match selected server\n");
  EXPECT_TRUE(api_.requests().empty());

  std::ofstream(dir_ / ".brelvox-challenge.json", std::ios::trunc) << workspaceManifest(master_.base_url());
  listSubmissions(json::array());
  auto empty = run({});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "no submissions found for challenge two-sum version 3\n");
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].target, "/api/challenges/ch-1/submissions?version=3");

  // Captured output is no terminal: the choice cannot be asked for.
  listSubmissions(json::array({{{"id", "sub-7"}, {"challenge_id", "ch-1"}, {"status", "evaluated"}}}));
  auto no_tty = run({});
  EXPECT_EQ(no_tty.exit_code, 1);
  EXPECT_EQ(no_tty.err,
            "select submission: run selection UI: an interactive prompt needs a terminal on both its input and its "
            "output\n");
  EXPECT_EQ(api_.requests().size(), 2u);
}

// The choice itself, with the run in this process and a scripted prompter.
class ScriptedPrompter final : public client::challengePrompter {
 public:
  explicit ScriptedPrompter(Result<std::string> choice) : choice_(std::move(choice)) {}
  mutable std::vector<std::string> offered;

  Result<std::string> SelectSubmission(const Context&, int, int,
                                       const std::vector<challenge::ChallengeSubmission>& subs) const override {
    for (const auto& s : subs) offered.push_back(s.id);
    return choice_;
  }
  Result<bool> ConfirmProxyObservation(const Context&, int, int) const override { return unused(); }
  Result<bool> ConfirmSubmission(const Context&, int, int) const override { return unused(); }
  Result<std::vector<std::string>> EnterModels(const Context&, int, int) const override { return unused(); }
  Result<std::string> EnterNote(const Context&, int, int) const override { return unused(); }
  Result<challenge::ArtifactVisibility> SelectArtifactVisibility(const Context&, int, int) const override {
    return unused();
  }
  Result<std::string> SelectChallenge(const Context&, int, int,
                                      const std::vector<challenge::Challenge>&) const override {
    return unused();
  }
  Result<challenge::SolveMode> SelectSolveMode(const Context&, int, int) const override { return unused(); }
  Result<std::int64_t> SelectVersion(const Context&, int, int,
                                     const std::vector<challenge::ChallengeVersionInfo>&) const override {
    return unused();
  }

 private:
  static std::unexpected<Error> unused() { return failf("not asked by agent-anticheat"); }
  Result<std::string> choice_;
};

class AgentAnticheatRun : public AgentAnticheatE2E {
 protected:
  void SetUp() override {
    AgentAnticheatE2E::SetUp();
    saved_.save({"HOME", "BRELVOX_CONFIG_DIR", "BRELVOX_PROFILE", "SERVER_URL"});
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    for (const char* n : {"BRELVOX_CONFIG_DIR", "BRELVOX_PROFILE", "SERVER_URL"}) ::unsetenv(n);
    cwd_ = fs::current_path();
    fs::current_path(dir_);
    signIn();
    std::ofstream(dir_ / ".brelvox-challenge.json") << workspaceManifest(master_.base_url());
    listSubmissions(json::array({{{"id", "sub-7"}, {"challenge_id", "ch-1"}, {"attempt", 1}},
                                 {{"id", "sub-8"}, {"challenge_id", "ch-1"}, {"attempt", 2}}}));
  }
  void TearDown() override {
    fs::current_path(cwd_);
    saved_.restore();
    AgentAnticheatE2E::TearDown();
  }

  // The run's status and what it wrote on its output.
  std::pair<Status, std::string> runWith(const client::challengePrompter& prompter,
                                         cmd::agentAnticheatOptions opts = {}) {
    const fs::path out_path = dir_ / "stdout";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(out, 0);
    auto st = cmd::runAgentAnticheat(Context::background(), opts, prompter, -1, out, -1);
    ::close(out);
    return {st, test::slurp(out_path)};
  }

  test::SavedEnvironment saved_;
  fs::path cwd_;
};

TEST_F(AgentAnticheatRun, TheChosenSubmissionIsAssessed) {
  api_.script_assessments(kKind, "sub-8", {answer("sub-8", "completed")});
  ScriptedPrompter prompter(std::string("sub-8"));
  auto [st, out] = runWith(prompter);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(prompter.offered, (std::vector<std::string>{"sub-7", "sub-8"}));
  EXPECT_TRUE(out.starts_with("Subject: challenge_submission/sub-8\nStatus: completed\n")) << out;
  EXPECT_EQ(methods().back(), "PUT /api/agent-anticheat/assessments/challenge_submission/sub-8");
}

TEST_F(AgentAnticheatRun, ALeftChoiceRequestsNothing) {
  ScriptedPrompter prompter(std::unexpected(Error(client::errChallengeSelectionCanceled)));
  auto [st, out] = runWith(prompter);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "select submission: selection canceled");
  EXPECT_TRUE(is(st.error(), client::errChallengeSelectionCanceled));
  EXPECT_EQ(out, "");
  EXPECT_EQ(methods(), std::vector<std::string>{"GET /api/challenges/ch-1/submissions?version=3"});
}

TEST_F(AgentAnticheatRun, AServerThatNeverAnswersEndsTheRunWithinTheLimit) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::function<void()> hang;
  };
  const std::vector<Case> cases = {
      {"listing the workspace's submissions", std::nullopt,
       [&] { api_.set_reply("GET", "/api/challenges/ch-1/submissions", Reply::never()); }},
      {"requesting the assessment", "sub-8",
       [&] { api_.script_assessments(kKind, "sub-8", {Reply::never()}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.hang();
    cmd::agentAnticheatOptions opts;
    opts.SubmissionID = c.id;
    opts.RequestTimeout = std::chrono::milliseconds(300);
    ScriptedPrompter prompter(std::string("sub-8"));
    const auto start = std::chrono::steady_clock::now();
    auto [st, out] = runWith(prompter, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), master_.base_url() + " did not answer within 300ms");
    EXPECT_EQ(out, "");
  }
}

// The full-screen choice in a real terminal: brelvox runs inside tmux, draws
// the list on standard error (the terminal) and prints the assessment on
// standard output (a file).
TEST_F(AgentAnticheatE2E, TheTerminalPrompterChoosesAmongTheWorkspaceSubmissions) {
  if (!look_path("tmux")) BRELVOX_SKIP_WITHOUT_TOOL("tmux is not installed");
  signIn();
  std::ofstream(dir_ / ".brelvox-challenge.json") << workspaceManifest(master_.base_url());
  listSubmissions(json::array({{{"id", "sub-7"}, {"challenge_id", "ch-1"}, {"attempt", 1}},
                               {{"id", "sub-8"}, {"challenge_id", "ch-1"}, {"attempt", 2}}}));
  api_.script_assessments(kKind, "sub-8", {answer("sub-8", "pending")});

  // Short: a Unix socket path has a small limit.
  const fs::path sock = fs::path("/tmp") / ("bxa-" + std::to_string(::getpid()) + ".sock");
  auto tmux = [&](std::vector<std::string> args) {
    ProcessSpec opts;
    opts.argv = {"tmux", "-u", "-S", sock.string(), "-f", "/dev/null"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto out = run_capture(Context::background(), std::move(opts));
    return out ? out->out : std::string();
  };
  std::string cmd = "cd " + shell_quote(dir_.string()) + " && env -u SERVER_URL -u BRELVOX_PROFILE -u DEV_MODE " +
                    shell_quote("HOME=" + (dir_ / "home").string()) + " TERM=xterm-256color " +
                    shell_quote(brelvox::test::binary_path()) + " agent-anticheat > out.txt; echo $? > exit.tmp; mv exit.tmp exit" +
                    "; sleep 600";
  ProcessSpec start;
  start.argv = {"tmux", "-u", "-S", sock.string(), "-f", "/dev/null", "new-session", "-d", "-s", "e2e",
                "-x", "80", "-y", "24", "sh", "-c", cmd};
  auto started = run_capture(Context::background(), std::move(start));
  ASSERT_TRUE(started && started->exit_code == 0);

  auto wait_for = [&](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  std::string screen;
  const bool shown = wait_for([&] {
    screen = tmux({"capture-pane", "-p", "-t", "e2e"});
    return screen.find("Choose submission") != std::string::npos && screen.find("sub-7") != std::string::npos;
  });
  EXPECT_TRUE(shown) << screen;
  // Newest first: the second attempt heads the list.
  EXPECT_LT(screen.find("sub-8"), screen.find("sub-7")) << screen;
  tmux({"send-keys", "-t", "e2e", "Enter"});
  const bool ended = wait_for([&] { return fs::exists(dir_ / "exit"); });
  const std::string final_screen = tmux({"capture-pane", "-p", "-t", "e2e"});
  tmux({"kill-server"});
  fs::remove(sock);
  ASSERT_TRUE(ended) << final_screen;
  EXPECT_EQ(test::slurp(dir_ / "exit"), "0\n") << final_screen;
  EXPECT_EQ(test::slurp(dir_ / "out.txt"), "Subject: challenge_submission/sub-8\nStatus: pending\nBadge: plain\n");
}

}  // namespace
}  // namespace brelvox
