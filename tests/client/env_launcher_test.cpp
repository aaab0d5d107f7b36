#include "client/env_launcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agentmanifest/registry.h"
#include "base/json.h"
#include "client/proxy_env_scripts.h"
#include "support/local_http_server.h"
#include "support/scratch_env.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;

using test::slurp;

void write_executable(const fs::path& p, const std::string& text) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A scratch directory with bin/ first on PATH and as TMPDIR and HOME, the
// launcher's output and error streams in files, the built-in registry
// active; the environment is put back afterwards.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save({"TMPDIR", "HOME", "PATH", "BRELVOX_PROFILE", "BRELVOX_EVENT_URL", "BRELVOX_EVENT_TOKEN"});
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-launch");
    fs::create_directories(dir_ / "bin");
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("BRELVOX_PROFILE");
    agentmanifest::SetActive(agentmanifest::Default());
    io_.in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    io_.out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    io_.err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    ::close(io_.in);
    ::close(io_.out);
    ::close(io_.err);
    saved_.restore();
    fs::remove_all(dir_);
  }
  std::string out() { return slurp(dir_ / "out"); }
  std::string err() { return slurp(dir_ / "err"); }

  test::SavedEnvironment saved_;
  fs::path dir_;
  EnvLaunchStreams io_;
};

TEST(EnvLauncherParts, ChildEnvironmentHasEachNameOnceWithoutTheBridgePair) {
  const std::vector<std::string> base = {
      "PATH=/bin", "HTTPS_PROXY=http://old:1", "HOME=/h", "BRELVOX_EVENT_TOKEN=inherited",
      "HOME=/second", "NOEQUALS", "BRELVOX_EVENT_URL=http://x", "https_proxy=old",
  };
  const EnvVars vars = {{"https_proxy", "http://p:2"}, {"HTTPS_PROXY", "http://p:2"}, {"BRELVOX_EVENT_URL", "u"},
                        {"BRELVOX_EVENT_TOKEN", "t"}, {"A_VAR", ""}};
  EXPECT_EQ(envForWrappedCommand(base, vars),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "NOEQUALS", "A_VAR=", "HTTPS_PROXY=http://p:2",
                                      "https_proxy=http://p:2"}));
}

TEST(EnvLauncherParts, ParseEnvExportsKeepsTheLaterValue) {
  EXPECT_EQ(parseEnvExports("@echo off\r\nset A=1\r\nset A=2\r\nexport B=x=y\nSET C=3\nset =4\nset D\nset E=\n"),
            (EnvVars{{"A", "2"}, {"B", "x=y"}, {"E", ""}}));
}

TEST(EnvLauncherParts, CursorStreamInvocation) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{"-p", "--output-format=stream-json"}, true},
      {{"--output-format", "stream-json", "--print", "hi"}, true},
      {{"--print"}, false},
      {{"--print", "--output-format", "json"}, false},
      {{"--print", "--output-format"}, false},
      {{"--output-format=stream-json"}, false},
      {{"-p=1", "--output-format=stream-json"}, false},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(cursorStreamInvocation(args), want) << ::testing::PrintToString(args);
}

TEST(EnvLauncherParts, OriginalCommandSuggestions) {
  std::vector<std::string> asked;
  auto lookup = [&](const std::map<std::string, std::string>& found) {
    return [&asked, found](std::string_view n) -> Result<std::string> {
      asked.emplace_back(n);
      auto it = found.find(std::string(n));
      if (it == found.end()) return failf("not found: {}", n);
      return it->second;
    };
  };
  EXPECT_EQ(originalCommandSuggestions("antigravity", "linux", lookup({{"antigravity", "/opt/bin/antigravity"}})),
            (std::vector<std::string>{"/opt/bin/antigravity"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"antigravity"}));

  asked.clear();
  // Windows tries the extensions; a path found for an added candidate must
  // carry that extension; repeats (by cleaned, lower-cased path) go.
  EXPECT_EQ(originalCommandSuggestions("tool", "windows",
                                       lookup({{"tool", "C:/Bin/tool.EXE"},
                                               {"tool.exe", "c:/bin/./tool.exe"},
                                               {"tool.cmd", "C:/Bin/tool.bat"}})),
            (std::vector<std::string>{"C:/Bin/tool.EXE"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"tool", "tool.exe", "tool.cmd"}));
  asked.clear();
  originalCommandSuggestions("tool.exe", "windows", lookup({}));
  originalCommandSuggestions("dir/tool", "windows", lookup({}));
  EXPECT_EQ(asked, (std::vector<std::string>{"tool.exe", "dir/tool"}));
}

TEST_F(LauncherTest, ChildSeesTheScriptEnvironmentOnce) {
  setenv("BRELVOX_EVENT_TOKEN", "from-launcher", 1);
  setenv("HTTPS_PROXY", "http://inherited:1", 1);
  const EnvVars vars = {{"HTTPS_PROXY", "http://127.0.0.1:5"}, {"ZZ_LAST", "z"}, {"BRELVOX_EVENT_URL", "http://x"}};
  auto code = runEnvProcess({"env"}, vars, io_);
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);

  auto env = lines_of(out());
  std::map<std::string, int> count;
  for (const auto& e : env) count[e.substr(0, e.find('='))]++;
  for (const auto& [name, n] : count) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(count.count("BRELVOX_EVENT_URL"), 0u);
  EXPECT_EQ(count.count("BRELVOX_EVENT_TOKEN"), 0u);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "HTTPS_PROXY=http://127.0.0.1:5");
  EXPECT_EQ(env.back(), "ZZ_LAST=z");
  // No manifest: no selection, no warnings.
  EXPECT_EQ(err(), "");
}

TEST_F(LauncherTest, ExitCodesAreTheChilds) {
  EXPECT_EQ(runEnvProcess({"sh", "-c", "exit 3"}, {}, io_), 3);
  EXPECT_EQ(runEnvProcess({"sh", "-c", "exit 0"}, {}, io_), 0);
  EXPECT_EQ(runEnvProcess({"sh", "-c", "kill -TERM $$"}, {}, io_), 128 + SIGTERM);
  EXPECT_EQ(runEnvProcess({"sh", "-c", "kill -KILL $$"}, {}, io_), 128 + SIGKILL);
}

TEST_F(LauncherTest, CommandResolutionFailures) {
  auto r = runEnvProcess({}, {}, io_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "command is required");

  r = runEnvProcess({"no-such-command-xyz"}, {}, io_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "command not found: no-such-command-xyz");

  // A known agent whose binary is missing; the name typed is installed and
  // only suggested.
  write_executable(dir_ / "bin/antigravity", "#!/bin/sh\nexit 0\n");
  r = runEnvProcess({"antigravity"}, {}, io_);
  ASSERT_FALSE(r);
  const std::string want = "command not found: \"agy\" (alias for \"antigravity\")\n"
                           "requested command: \"antigravity\"\n"
                           "resolved command: \"agy\"\n"
                           "manifest source: builtin\n"
                           "fix: install \"agy\" in PATH\n"
                           "suggestion (not executed): \"" + (dir_ / "bin/antigravity").string() + "\"\n"
                           "retry: brelvox --env \"antigravity\"\n"
                           "verify: brelvox agent-check \"antigravity\"";
  EXPECT_EQ(r.error().text(), want);

  r = runEnvProcess({"agy"}, {}, io_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("command not found: \"agy\"\nrequested command: \"agy\"\n"))
      << r.error().text();
}

TEST(EnvLauncherParts, MissingCommandErrorForALocalManifest) {
  agentmanifest::Manifest m;
  m.Name = "mine";
  m.Binary = "my\"agent";
  m.Source = "local";
  auto e = missingManifestCommandError("mine", "my\"agent", "mine", m);
  auto lines = lines_of(e.text());
  ASSERT_EQ(lines.size(), 8u) << e.text();
  EXPECT_EQ(lines[0], "command not found: \"my\\\"agent\" (alias for \"mine\")");
  EXPECT_EQ(lines[3], "manifest source: local");
  EXPECT_TRUE(lines[4].starts_with("manifest config: \"")) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("fix: edit \"")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with("\" and set agent \"mine\" field \"binary\" to an installed command or full path"));
}

TEST_F(LauncherTest, ManifestLaunchArgumentsComeFirst) {
  const fs::path args_file = dir_ / "args";
  write_executable(dir_ / "bin/codex", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args_file.string() + "'\n");

  auto r = runEnvProcess({"codex", "exec", "hi"}, {{"HTTPS_PROXY", "http://127.0.0.1:9"}}, io_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("env_args requires declared proxy variable"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(args_file));  // nothing ran

  r = runEnvProcess({"codex", "exec", "hi"}, {{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}}, io_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(lines_of(slurp(args_file)),
            (std::vector<std::string>{"-c", "openai_base_url=\"http://127.0.0.1:9/v1\"", "exec", "hi"}));
  // Without the bridge pair the selection cannot be announced.
  EXPECT_EQ(err(), "warning: agent selection bridge is unavailable; match metadata may be incomplete\n");
}

// A recorded stream-json run of the Cursor agent, replayed by a fake `agent`.
const std::string kRecordedStream =
    R"({"type":"system","subtype":"init","model":"GPT-5","session_id":"sess-1","cwd":"/w"})" "\n"
    R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"add tests"}]},"session_id":"sess-1"})" "\n"
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Reading."}]},"session_id":"sess-1"})" "\n"
    R"({"type":"tool_call","subtype":"started","call_id":"t1","tool_call":{"readToolCall":{"args":{"path":"a.c"}}},"session_id":"sess-1"})" "\n"
    R"({"type":"tool_call","subtype":"completed","call_id":"t1","tool_call":{"readToolCall":{"args":{"path":"a.c"},"result":{"success":{"content":"int x;"}}}},"session_id":"sess-1"})" "\n"
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Added."}]},"session_id":"sess-1"})" "\n"
    R"({"type":"result","subtype":"success","is_error":false,"result":"Added.","session_id":"sess-1","request_id":"req-7","usage":{"inputTokens":900,"outputTokens":40}})";

class CursorLaunchTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    stream_file_ = dir_ / "stream.jsonl";
    std::ofstream(stream_file_, std::ios::binary) << kRecordedStream;
    write_executable(dir_ / "bin/agent", "#!/bin/sh\ncat '" + stream_file_.string() + "'\nexit 4\n");
  }
  fs::path stream_file_;
};

TEST_F(CursorLaunchTest, StreamIsTeedAndEveryEventPosted) {
  test::LocalHttpServer bridge([](const test::ReceivedRequest&) {
    test::Reply r;
    r.status = 204;
    return r;
  });
  const EnvVars vars = {{"BRELVOX_EVENT_URL", bridge.url("/.brelvox/events/v1")}, {"BRELVOX_EVENT_TOKEN", "tk"}};
  auto r = runEnvProcess({"agent", "-p", "--output-format=stream-json", "add tests"}, vars, io_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(out(), kRecordedStream);  // passed on unchanged
  EXPECT_EQ(err(), "");

  auto reqs = bridge.requests();
  std::vector<std::string> kinds;
  for (const auto& q : reqs) {
    EXPECT_EQ(q.header("Authorization"), "Bearer tk");
    auto doc = json::parse(q.body);
    ASSERT_TRUE(doc) << q.body;
    kinds.push_back((*doc)["event_kind"].get<std::string>());
  }
  ASSERT_EQ(kinds, (std::vector<std::string>{"agent_selected", "user_message", "assistant_message", "tool_use",
                                             "tool_result", "assistant_message"}));
  EXPECT_EQ(reqs[0].body, R"({"event_kind":"agent_selected","content":"","agent_type":"agent"})");
  // The last event, held until the end of the stream, arrives with its usage.
  auto last = json::parse(reqs.back().body);
  EXPECT_EQ((*last)["content"], "Added.");
  EXPECT_EQ((*last)["metadata"]["request_id"], "req-7");
  EXPECT_EQ((*last)["metadata"]["input_tokens"], 900);
  EXPECT_EQ((*last)["metadata"]["model"], "gpt-5");
  EXPECT_EQ((*last)["agent_type"], "cursor");
}

TEST_F(CursorLaunchTest, CaptureNeedsTheStreamFlagsAndTheBridge) {
  test::LocalHttpServer bridge([](const test::ReceivedRequest&) {
    test::Reply r;
    r.status = 204;
    return r;
  });
  const EnvVars vars = {{"BRELVOX_EVENT_URL", bridge.url("/e")}, {"BRELVOX_EVENT_TOKEN", "tk"}};
  EXPECT_EQ(runEnvProcess({"agent", "--print", "x"}, vars, io_), 4);
  EXPECT_EQ(out(), kRecordedStream);
  EXPECT_EQ(err(),
            "warning: Cursor events require: brelvox --env agent --print --output-format stream-json \"<prompt>\"\n");
  EXPECT_EQ(bridge.request_count(), 1u);  // the selection only

  ASSERT_EQ(::ftruncate(io_.err, 0), 0);
  EXPECT_EQ(runEnvProcess({"agent", "-p", "--output-format", "stream-json"}, {}, io_), 4);
  EXPECT_EQ(err(),
            "warning: agent selection bridge is unavailable; match metadata may be incomplete\n"
            "warning: Cursor event bridge is unavailable; start an brelvox session first\n");
}

TEST_F(CursorLaunchTest, FailedPostsWarnOnceAndTheAgentRunsOn) {
  test::LocalHttpServer bridge([](const test::ReceivedRequest&) { return test::Reply::text(401, "no"); });
  const EnvVars vars = {{"BRELVOX_EVENT_URL", bridge.url("/e")}, {"BRELVOX_EVENT_TOKEN", "bad"}};
  EXPECT_EQ(runEnvProcess({"agent", "-p", "--output-format=stream-json"}, vars, io_), 4);
  EXPECT_EQ(out(), kRecordedStream);
  EXPECT_EQ(err(),
            "warning: agent selection delivery failed; the agent process will continue\n"
            "warning: Cursor event delivery failed; the agent process will continue\n");
  EXPECT_EQ(bridge.request_count(), 6u);
}

TEST_F(LauncherTest, RunWithEnvReadsTheProfilesScript) {
  auto r = runWithEnv({}, io_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "env file not found at " + EnvFilePath() + " \u2014 start a session first");

  setenv("BRELVOX_PROFILE", "acc1", 1);
  r = runWithEnv({"sh"}, io_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "env file not found at " + (dir_ / "brelvox-env-acc1.bat").string() +
                " \u2014 start a session with --profile acc1 first");

  const std::string script = "@echo off\r\nset HTTPS_PROXY=http://127.0.0.1:4\r\nset MARK=yes\r\n";
  ASSERT_TRUE(writePrivateFile(EnvFilePath(), script));
  r = runWithEnv({}, io_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(out(), script);  // bytes as they are, carriage returns included

  EXPECT_EQ(runWithEnv({"sh", "-c", "test \"$MARK\" = yes && exit 7"}, io_), 7);

  // A script somebody else could have written is not used.
  ::chmod(EnvFilePath().c_str(), 0666);
  r = runWithEnv({"sh", "-c", "exit 0"}, io_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refusing to read env file " + EnvFilePath() + ": writable by group or others");
}

}  // namespace
}  // namespace brelvox::client
