// The diagnostic turn with fake agents (small shell scripts): when the turn
// ends, what is kept of the output, what environment the agent gets, and that
// nothing the agent started outlives the turn.

#include "client/agenttools/agent_turn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/scratch_env.h"

namespace brelvox::client::agenttools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

proxy::AIEvent event(std::string kind) {
  proxy::AIEvent ev;
  ev.EventKind = std::move(kind);
  ev.AgentType = "claude";
  return ev;
}

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
bool processGone(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  if (!f) return true;
  std::string s;
  std::getline(f, s);
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
}

bool waitGone(const std::string& pid) {
  for (int i = 0; i < 100; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class AgentTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::current_path(), "turn");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(dir_);
  }

  AgentLaunch script(const std::string& body, std::string format = "anthropic") {
    const fs::path p = dir_ / "agent.sh";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return AgentLaunch{.binary = p.string(), .args = {}, .dir = dir_.string(), .proxyVars = {}, .format = format};
  }
  std::string file(const std::string& name) { return std::string(trim(test::slurp(dir_ / name))); }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }

  fs::path dir_;
  test::SavedEnvironment saved_;
};

TEST(BoundedBufferTest, KeepsTheNewestBytesAndReportsEveryWriteWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"under the limit", {"ab", "cd"}, "abcd"},
      {"exactly the limit", {"abcdefgh"}, "abcdefgh"},
      {"one big write", {"0123456789"}, "23456789"},
      {"spill over across writes", {"abcdef", "ghij"}, "cdefghij"},
      {"empty write", {"abc", ""}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedBuffer b(8);
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(w), w.size());
    EXPECT_EQ(b.String(), c.want);
  }
}

TEST(LastLinesTest, CleanNonBlankLinesFromTheEnd) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", 12, {}},
      {"colour sequences", "\x1b[31mred\x1b[0m text\n", 12, {"red text"}},
      {"carriage-return progress", "10%\r50%\r100%\ndone\n", 12, {"10%", "50%", "100%", "done"}},
      {"blank lines never count", "a\n\n   \n\t\nb\n\r\n", 2, {"a", "b"}},
      {"trailing blanks trimmed, leading kept", "  x \t\n", 12, {"  x"}},
      {"only the last n", "1\n2\n3\n4\n", 2, {"3", "4"}},
      {"CRLF", "a\r\nb\r\n", 12, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastLines(c.text, c.n), c.want);
  }
}

TEST(AgentEnvironmentTest, ProxyVariablesWinAndTheBridgePairNeverReachesTheAgent) {
  const std::vector<std::string> base = {"PATH=/bin", "HTTPS_PROXY=http://old:1", "BRELVOX_EVENT_TOKEN=inherited",
                                         "NOEQUALS", "HTTPS_PROXY=http://old:2"};
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"BRELVOX_EVENT_URL", "http://127.0.0.1:7/events"},
      {"BRELVOX_EVENT_TOKEN", "secret"},
      {"SSL_CERT_FILE", "/ca.pem"}};
  const std::vector<std::string> want = {"PATH=/bin", "HTTPS_PROXY=http://127.0.0.1:9", "NOEQUALS",
                                         "SSL_CERT_FILE=/ca.pem"};
  EXPECT_EQ(agentEnvironment(base, vars), want);
  EXPECT_EQ(environmentValue(vars, "BRELVOX_EVENT_TOKEN"), "secret");
  EXPECT_EQ(environmentValue({{"A", "1"}, {"A", "2"}}, "A"), "2");
  EXPECT_EQ(environmentValue(vars, "MISSING"), "");
}

TEST_F(AgentTurnTest, OutcomesFollowTheTallyTheExitAndTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;  // recorded as the turn starts
    std::chrono::seconds limit;
    TurnOutcome want;
    std::chrono::seconds at_least;
  };
  const std::vector<Case> cases = {
      // One answer and then silence: quiet after the idle window.
      {"answers then idles", "exec sleep 300", {"user_message", "assistant_message"}, 120s, TurnOutcome::Events,
       agentTurnIdleWindow},
      // Never quiet, but complete at the first tick that sees the turn.
      {"steady output", "while :; do echo working; sleep 0.1; done",
       {"user_message", "assistant_message", "tool_use", "assistant_message"}, 120s, TurnOutcome::Events, 0s},
      {"immediate exit", "exit 3", {}, 120s, TurnOutcome::Exit, 0s},
      {"nothing within the limit", "exec sleep 300", {}, 1s, TurnOutcome::Timeout, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentCheckResult tally;
    for (const auto& k : c.events) tally.record(event(k));
    BoundedBuffer out;
    const auto start = std::chrono::steady_clock::now();
    auto got = driveAgent(Context::background(), script(c.body), c.limit, tally, out);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(turnOutcomeName(got.outcome), turnOutcomeName(c.want));
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 100s);
  }
}

TEST_F(AgentTurnTest, CallerCancellationEndsTheTurnAtOnce) {
  AgentCheckResult tally;
  BoundedBuffer out;
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto got = driveAgent(ctx, script("exec sleep 300"), 1h, tally, out);
  canceller.join();
  EXPECT_EQ(got.outcome, TurnOutcome::Timeout);

  const auto start = std::chrono::steady_clock::now();
  waitForAgentEvents(ctx, 1h, tally);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(AgentTurnTest, OutputKeepsTheLast4096BytesOfStdoutAndStderrTogether) {
  const std::string body = "echo first-on-stderr >&2\n"
                           "awk 'BEGIN { for (i = 0; i < 5000; i++) printf \"%c\", 97 + (i % 26) }'";
  std::string all = "first-on-stderr\n";
  for (int i = 0; i < 5000; ++i) all += static_cast<char>('a' + i % 26);
  AgentCheckResult tally;
  BoundedBuffer out(kAgentOutputLimit);
  auto got = driveAgent(Context::background(), script(body), 60s, tally, out);
  EXPECT_EQ(got.outcome, TurnOutcome::Exit);
  EXPECT_EQ(out.String(), all.substr(all.size() - 4096));
}

TEST_F(AgentTurnTest, ColourAndProgressOutputGivesCleanLastLines) {
  AgentCheckResult tally;
  BoundedBuffer out;
  driveAgent(Context::background(),
             script(R"(printf '\033[1;31mError:\033[0m login required\n\nprogress 10%%\rprogress 100%%\n   \n')"), 60s,
             tally, out);
  EXPECT_EQ(lastLines(out.String(), 12),
            (std::vector<std::string>{"Error: login required", "progress 10%", "progress 100%"}));
}

TEST_F(AgentTurnTest, AgentGetsTheProxyVariablesNoBridgePairAndNoStandardInput) {
  saved_.save({"BRELVOX_EVENT_TOKEN", "BRELVOX_EVENT_URL"});
  ::setenv("BRELVOX_EVENT_TOKEN", "inherited-token", 1);
  ::setenv("BRELVOX_EVENT_URL", "http://127.0.0.1:1/inherited", 1);
  auto launch = script("env; cat; echo stdin-ended; pwd");
  launch.proxyVars = {{"HTTPS_PROXY", "http://127.0.0.1:9"},
                      {"BRELVOX_EVENT_URL", "http://127.0.0.1:7/events"},
                      {"BRELVOX_EVENT_TOKEN", "bridge-token"}};
  AgentCheckResult tally;
  BoundedBuffer out(1 << 20);
  auto got = driveAgent(Context::background(), launch, 60s, tally, out);
  EXPECT_EQ(got.outcome, TurnOutcome::Exit);
  const std::string text = out.String();
  EXPECT_NE(text.find("HTTPS_PROXY=http://127.0.0.1:9\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("BRELVOX_EVENT"), std::string::npos) << text;
  EXPECT_NE(text.find("stdin-ended\n" + fs::canonical(dir_).string()), std::string::npos) << text;
}

TEST_F(AgentTurnTest, NothingTheAgentStartedOutlivesTheTurn) {
  struct Case {
    const char* name;
    std::string body;
    TurnOutcome want;
  };
  const std::vector<Case> cases = {
      // The wrapper waits for the real agent: the limit ends both.
      {"wrapper waits", "sleep 300 & echo $! > child.pid; echo $$ > wrapper.pid; wait", TurnOutcome::Timeout},
      // The wrapper leaves; its child still holds the output pipe.
      {"wrapper leaves", "sleep 300 & echo $! > child.pid; echo $$ > wrapper.pid; exit 0", TurnOutcome::Exit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentCheckResult tally;
    BoundedBuffer out;
    const auto start = std::chrono::steady_clock::now();
    auto got = driveAgent(Context::background(), script(c.body), 2s, tally, out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(got.outcome, c.want);
    const std::string child = file("child.pid"), wrapper = file("wrapper.pid");
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(waitGone(child)) << child;
    EXPECT_TRUE(waitGone(wrapper)) << wrapper;
  }
}

TEST_F(AgentTurnTest, CursorStreamIsDecodedEvenWithoutABridge) {
  const std::string body =
      "cat <<'EOF'\n"
      R"({"type":"system","subtype":"init","model":"gpt-5","session_id":"s-1"})" "\n"
      R"({"type":"assistant","message":{"content":"Looking"}})" "\n"
      R"({"type":"tool_call","subtype":"started","call_id":"c1","tool_call":{"readToolCall":{"args":{"path":"TASK.md"}}}})" "\n"
      "not json\n"
      "EOF\n"
      "echo on-stderr >&2\n"
      R"(printf '{"type":"assistant","message":{"content":"Done."}}')";
  AgentCheckResult tally;
  BoundedBuffer out(1 << 20);
  auto got = driveAgent(Context::background(), script(body, "cursor"), 60s, tally, out);
  EXPECT_EQ(got.outcome, TurnOutcome::Exit);
  EXPECT_GE(got.stream.EventsEmitted, 3);
  EXPECT_EQ(got.stream.MalformedRecords, 1);
  EXPECT_NE(out.String().find("on-stderr"), std::string::npos);
  EXPECT_EQ(tally.snapshot().total, 0);
}

}  // namespace
}  // namespace brelvox::client::agenttools
