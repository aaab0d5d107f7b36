// `brelvox agent-check` as the player runs it: the arguments, the stored login
// (used only towards its own server), the profile, run metadata and the
// development log, against the fake master with a fake agent on PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/time.h"
#include "captured_run.h"
#include "stored_login.h"
#include "client/credentials.h"
#include "support/fake_diag_api.h"
#include "support/fake_master.h"
#include "support/scratch_env.h"
#include "support/build_paths.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;

class AgentCheckE2E : public ::testing::Test {
 protected:
  AgentCheckE2E() : diag_(master_) {}

  void SetUp() override {
    dir_ = test::test_dir_path(fs::path("/tmp"), "brelvox-agent-check-e2e");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    env_ = current_environ();
    env_set(env_, "HOME", (dir_ / "home").string());
    env_set(env_, "TMPDIR", (dir_ / "tmp").string());
    env_set(env_, "PATH", (dir_ / "bin").string() + ":" + env_get(env_, "PATH").value_or("/usr/bin:/bin"));
    for (const char* n : {"SERVER_URL", "BRELVOX_PROFILE", "BRELVOX_CONFIG_DIR", "DEV_MODE", "BRELVOX_RUN_METADATA",
                          "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      env_unset(env_, n);
    }
    // A "claude" that fails the way an agent without a login does.
    const fs::path agent = dir_ / "bin" / "claude";
    std::ofstream(agent) << "#!/bin/sh\necho 'Invalid API key · Please run /login' >&2\nexit 1\n";
    ::chmod(agent.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stored login of a profile, issued by `server`.
  void signIn(const std::string& server, const std::string& profile = "") {
    test::storeLogin(dir_ / "home", server, profile);
  }


  ProcessOutput run(std::vector<std::string> args) {
    args.insert(args.begin(), brelvox::test::binary_path());
    return test::captured_run(std::move(args), env_, dir_);
  }

  test::FakeMaster master_;
  test::FakeDiagAPI diag_;
  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(AgentCheckE2E, RefusalsBeforeAnyNetworkActivity) {
  fs::create_directories(dir_ / "bad");
  std::ofstream(dir_ / "bad" / "meta.json") << R"({"schema_version":1,"surprise":true})";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the error line (set-up notes of the agent configuration may come first)
    bool header;      // the report started
  };
  const std::vector<Case> cases = {
      {{"agent-check"}, "agent is required", false},
      {{"agent-check", "claude", "codex"}, "The following argument was not expected: codex", false},
      {{"agent-check", "  "}, "agent name is required\n", false},
      {{"agent-check", "claude", "--timeout", "soon"}, "invalid argument \"soon\" for \"--timeout\" flag: ", false},
      {{"agent-check", "claude", "--run-metadata", (dir_ / "bad" / "meta.json").string(), "--server",
        master_.base_url()},
       "invalid run metadata configuration: ", false},
      // Without a login the manifest is still checked, then the auth stage fails.
      {{"agent-check", " claude "}, "agent-check: not authenticated (run brelvox and log in, or pass --server)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto out = run(c.args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
    EXPECT_EQ(out.out.find("◆ brelvox agent-check: claude\n") != std::string::npos, c.header) << out.out;
  }
  auto out = run({"agent-check", "claude"});
  EXPECT_NE(out.out.find("✓ manifest    agent=claude format=anthropic binary=" + (dir_ / "bin" / "claude").string()),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("✗ auth        missing server URL or credentials — log in first\n"), std::string::npos);
  EXPECT_TRUE(master_.requests().empty());
}

TEST_F(AgentCheckE2E, ALoginCountsOnlyTowardsTheServerThatIssuedIt) {
  signIn("https://elsewhere.example");
  env_set(env_, "SERVER_URL", master_.base_url() + "/ ");
  auto out = run({"agent-check", "claude"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err.ends_with("\nagent-check: not authenticated (run brelvox and log in, or pass --server)\n"))
      << out.err;
  EXPECT_TRUE(master_.requests().empty());
}

TEST_F(AgentCheckE2E, AProfilesLoginRunsTheWholeCheckAndReportsTheAgentsOutput) {
  signIn(master_.base_url(), "work");
  env_set(env_, "DEV_MODE", "TRUE");
  auto out = run({"agent-check", "claude", "--profile", "work", "--timeout", "0"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err.ends_with("agent-check failed: 0 events intercepted\n")) << out.err;
  for (const char* line : {"✓ diag-match  match=diag-1\n", "✓ connect     websocket connected, client_hello sent\n",
                           "✓ launch      claude (2 argument(s))\n", "✓ launch      agent process finished\n",
                           "▲ agent-out   last output from the agent (stdout+stderr):\n",
                           "      Invalid API key · Please run /login\n",
                           " FAIL   no events intercepted — agent likely bypassed the proxy"}) {
    EXPECT_NE(out.out.find(line), std::string::npos) << line << "\n" << out.out;
  }
  auto reqs = master_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-e2e");
  EXPECT_EQ(reqs[0].body, R"({"agent":"claude"})");
  auto peer = master_.ws_session(0, std::chrono::seconds(10));
  ASSERT_TRUE(peer);
  auto hello = peer->next_message("client_hello", std::chrono::seconds(10));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["client_hello"]["agent_type"], "claude");
  // Development mode logs into the current directory; the workspace is gone.
  EXPECT_NE(test::slurp(dir_ / ".brelvox.log").find("manifest validated"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << fs::begin(fs::directory_iterator(dir_ / "tmp"))->path();
}

}  // namespace
}  // namespace brelvox
