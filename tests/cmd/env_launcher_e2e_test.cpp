// `brelvox --env` run as a real process.

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "agentmanifest/registry.h"
#include "base/context.h"
#include "base/process.h"
#include "client/proxy_env_scripts.h"
#include "captured_run.h"
#include "client/proxy_event_session.h"
#include "support/scratch_env.h"
#include "support/build_paths.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;

class EnvFlagE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-env-e2e");
    fs::create_directories(dir_ / "home");
    env_ = current_environ();
    env_set(env_, "TMPDIR", dir_.string());
    env_set(env_, "HOME", (dir_ / "home").string());
    env_unset(env_, "BRELVOX_PROFILE");
    env_unset(env_, "BRELVOX_EVENT_URL");
    env_unset(env_, "BRELVOX_EVENT_TOKEN");
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessOutput run(std::vector<std::string> args) {
    args.insert(args.begin(), brelvox::test::binary_path());
    return test::captured_run(std::move(args), env_, dir_);
  }
  void write_script(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(EnvFlagE2E, WithoutAScriptTheHintNamesTheProfile) {
  auto out = run({"--env"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  // Log records of the registry's set-up may come first on standard error.
  EXPECT_TRUE(out.err.ends_with("\nenv file not found at " + (dir_ / "brelvox-env.bat").string() +
                                " \u2014 start a session first\n"))
      << out.err;

  env_set(env_, "BRELVOX_PROFILE", "acc1");
  out = run({"--env", "claude"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err.ends_with("env file not found at " + (dir_ / "brelvox-env-acc1.bat").string() +
                                " \u2014 start a session with --profile acc1 first\n"))
      << out.err;
}

TEST_F(EnvFlagE2E, PrintsTheScriptAndRunsCommandsWithIt) {
  const std::string script =
      "@echo off\r\nset HTTPS_PROXY=http://127.0.0.1:4\r\nset BRELVOX_EVENT_URL=http://127.0.0.1:4/e\r\n"
      "set BRELVOX_EVENT_TOKEN=secret\r\n";
  write_script("brelvox-env.bat", script);

  auto out = run({"--env"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, script);

  out = run({"--env", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(out.exit_code, 3) << out.err;
  out = run({"--env", "--", "sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(out.exit_code, 128 + SIGKILL) << out.err;

  env_set(env_, "BRELVOX_EVENT_TOKEN", "inherited");
  out = run({"--env", "env"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("\nHTTPS_PROXY=http://127.0.0.1:4\n"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("BRELVOX_EVENT_"), std::string::npos) << out.out;

  // The agent's own flags must follow "--"; otherwise the parser refuses them.
  out = run({"--env", "sh", "-c", "exit 0"});
  EXPECT_EQ(out.exit_code, 1);
}

TEST_F(EnvFlagE2E, AnUnknownCommandFails) {
  write_script("brelvox-env.bat", "set A=1\r\n");
  auto out = run({"--env", "no-such-command-e2e"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err.ends_with("\ncommand not found: no-such-command-e2e\n")) << out.err;
}

// A live session in this process; the real binary launches a fake Cursor
// agent under --env, and the session's handler receives what the launcher
// posted to the proxy's event bridge.
TEST_F(EnvFlagE2E, ALiveSessionReceivesTheSelectionAndTheCursorEvents) {
  // Put back exactly what was there (unset stays unset), even when an
  // assertion ends the test early: later suites in this binary use TMPDIR.
  struct RestoreEnv {
    std::string name;
    std::optional<std::string> old;
    explicit RestoreEnv(std::string n) : name(std::move(n)) {
      if (const char* v = getenv(name.c_str())) old = v;
    }
    ~RestoreEnv() {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  };
  RestoreEnv restore_tmp("TMPDIR"), restore_home("HOME");
  setenv("TMPDIR", dir_.c_str(), 1);
  setenv("HOME", (dir_ / "home").c_str(), 1);
  agentmanifest::SetActive(agentmanifest::Default());

  fs::create_directories(dir_ / "bin");
  const std::string stream =
      R"({"type":"system","subtype":"init","model":"Claude 4 Opus","session_id":"s1"})" "\n"
      R"({"type":"user","message":{"content":"hello"}})" "\n"
      R"({"type":"assistant","message":{"content":"hi there"}})" "\n"
      R"({"type":"result","result":"hi there","request_id":"r1","usage":{"inputTokens":10,"outputTokens":3}})" "\n";
  std::ofstream(dir_ / "stream.jsonl", std::ios::binary) << stream;
  {
    std::ofstream agent(dir_ / "bin/agent", std::ios::binary);
    agent << "#!/bin/sh\ncat '" << (dir_ / "stream.jsonl").string() << "'\n";
  }
  fs::permissions(dir_ / "bin/agent", fs::perms::owner_all);
  env_set(env_, "PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");

  std::mutex mu;
  std::vector<proxy::AIEvent> got;
  auto session = client::NewProxyEventSession(
      {.Mode = "match",
       .HandleEvent = [&](const Context&, const proxy::AIEvent& ev) -> Status {
         std::lock_guard g(mu);
         got.push_back(ev);
         return {};
       }});
  ASSERT_TRUE(session) << session.error().text();
  auto info = (*session)->Start(Context::background());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->EnvFilePath, (dir_ / "brelvox-env.bat").string());

  auto out = run({"--env", "--", "agent", "-p", "--output-format", "stream-json", "hello"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, stream);
  EXPECT_EQ(out.err.find("warning:"), std::string::npos) << out.err;

  auto [stats, st] = (*session)->Stop(Context::background());
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "brelvox-env.bat"));

  std::lock_guard g(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].EventKind, "agent_selected");
  EXPECT_EQ(got[0].AgentType, "agent");
  EXPECT_EQ(got[1].EventKind, "user_message");
  EXPECT_EQ(got[1].Content, "hello");
  EXPECT_EQ(got[1].AgentType, "cursor");
  EXPECT_EQ(got[2].EventKind, "assistant_message");
  EXPECT_EQ(got[2].Content, "hi there");
  ASSERT_TRUE(got[2].Metadata);
  EXPECT_EQ(got[2].Metadata->at("model"), "claude-4-opus");
  EXPECT_EQ(got[2].Metadata->at("request_id"), "r1");
  EXPECT_EQ(got[2].Metadata->at("input_tokens"), 10);
  EXPECT_EQ(got[2].Metadata->at("proxy_contacted"), false);
  EXPECT_EQ(stats.EventsHandled, 3);

}

}  // namespace
}  // namespace brelvox
