// The whole check against the fake master (diagnostic API and WebSocket) and
// the real proxy session, with fake agents that talk to a fake model upstream
// through the proxy environment they are given.

#include "client/agenttools/agent_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentmanifest/layer.h"
#include "base/process.h"
#include "client/credentials.h"
#include "proxy/mitm_proxy.h"
#include "support/fake_diag_api.h"
#include "support/fake_master.h"
#include "support/fake_upstream.h"
#include "support/scratch_env.h"
#include "support/tool_skip.h"

namespace brelvox::client::agenttools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kAnswer =
    R"({"id":"msg_02","type":"message","role":"assistant","model":"claude-sonnet-4-20250514",)"
    R"("content":[{"type":"text","text":"DIAGNOSTIC-OK: brelvox agent-check workspace"},)"
    R"({"type":"tool_use","id":"toolu_9","name":"read_file","input":{"path":"TASK.md"}}],)"
    R"("stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":3}})";

// An agent that makes one model call through whatever proxy its environment
// names, and prints the answer.
constexpr std::string_view kCurlAgent =
    "curl -sS --max-time 30 https://api.anthropic.com/v1/messages -H 'content-type: application/json' "
    "-H 'x-api-key: sk-test' -H 'anthropic-version: 2023-06-01' "
    "-d '{\"model\":\"claude-sonnet-4-20250514\",\"max_tokens\":64,"
    "\"messages\":[{\"role\":\"user\",\"content\":\"read TASK.md\"}]}'";

class AgentCheckTest : public ::testing::Test {
 protected:
  AgentCheckTest()
      : upstream_([](const test::UpstreamRequestRecord&) { return test::UpstreamReply::json(200, std::string(kAnswer)); },
                  test::FakeUpstream::Options{.tls = true, .hosts = {"api.anthropic.com"}}),
        diag_(master_) {}

  void SetUp() override {
    dir_ = test::test_dir_path(fs::current_path(), "check");
    tmp_ = dir_ / "tmp dir";
    fs::create_directories(tmp_);
    saved_.save({"TMPDIR", "BRELVOX_PROFILE"});
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(dir_);
  }

  std::string writeAgent(const std::string& body) {
    const fs::path p = dir_ / "agent.sh";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  // The built-in manifests and one local "fakeclaude" running `binary` (a
  // "fakecursor" reading the Cursor stream with format "cursor").
  std::shared_ptr<const agentmanifest::Registry> registry(const std::string& binary, bool check_cmd = true,
                                                          const std::string& format = "anthropic") {
    agentmanifest::Manifest m;
    m.Name = format == "cursor" ? "fakecursor" : "fakeclaude";
    m.Binary = binary;
    m.Format = format;
    m.Hosts = {format == "cursor" ? "api2.cursor.sh" : "api.anthropic.com"};
    if (check_cmd) m.CheckCmd = {"{prompt}"};
    return std::make_shared<const agentmanifest::Registry>(
        agentmanifest::Merge({agentmanifest::BuiltinLayer(), agentmanifest::Layer{"local", {m}}}));
  }

  AgentCheckOptions options(const std::string& agent, const std::string& binary, bool check_cmd = true) {
    AgentCheckOptions o;
    o.Agent = agent;
    o.ServerURL = master_.base_url();
    o.Token = "tok-1";
    o.Timeout = 60s;
    o.Stdout = [this](std::string_view s) { out_ += s; };
    o.Registry = registry(binary, check_cmd);
    o.RenderEvents = [](const std::vector<DiagEvent>& evs) {
      std::string s = "EVENTS";
      for (const auto& e : evs) s += " " + e.event_kind;
      return s + "\n";
    };
    o.NewProxy = [this](const ProxyEventSessionConfig& cfg) -> Result<std::shared_ptr<proxy::APIProxy>> {
      proxy::MITMTestOptions t;
      t.upstream.address_map["api.anthropic.com:443"] = upstream_.address();
      t.upstream.extra_trust_pem = {upstream_.ca_pem()};
      auto p = proxy::NewMITMProxy(proxy::MITMConfig{cfg.Name, "", "", ""}, t);
      if (!p) return fail(p.error());
      return std::shared_ptr<proxy::APIProxy>(std::move(*p));
    };
    // The player's own scripts stay untouched; the bridge's address is kept
    // where a test's agent can read it.
    o.WriteEnvScripts = [this](const std::string&, const std::string&, const std::string&, const std::string& url,
                               const std::string& token) {
      std::ofstream(dir_ / "bridge.env") << "url='" << url << "'\ntoken='" << token << "'\n";
      return std::string();
    };
    return o;
  }

  bool tmpEmpty() const { return fs::is_empty(tmp_); }
  bool printed(std::string_view s) const { return out_.find(s) != std::string::npos; }

  test::FakeMaster master_;
  test::FakeUpstream upstream_;
  test::FakeDiagAPI diag_;
  fs::path dir_, tmp_;
  std::string out_;
  test::SavedEnvironment saved_;
};

TEST_F(AgentCheckTest, PassesWhenTheAgentsTurnIsInterceptedAndStored) {
  if (!look_path("curl")) BRELVOX_SKIP_WITHOUT_TOOL("curl not installed");
  const std::string bin = writeAgent(std::string(kCurlAgent));
  // Given by its binary: the header shows what was typed, every later step
  // the manifest's name.
  auto st = RunAgentCheck(Context::background(), options(bin, bin));
  ASSERT_TRUE(st) << st.error().text() << "\n" << out_;

  EXPECT_TRUE(printed("◆ brelvox agent-check: " + bin + "\n")) << out_;
  EXPECT_TRUE(printed("✓ manifest    agent=fakeclaude format=anthropic binary=" + bin + " source=local hosts=1")) << out_;
  EXPECT_TRUE(printed("✓ diag-match  match=diag-1\n")) << out_;
  EXPECT_TRUE(printed("✓ connect     websocket connected, client_hello sent\n")) << out_;
  EXPECT_TRUE(printed("✓ launch      " + bin + " (1 argument(s))\n")) << out_;
  EXPECT_TRUE(printed("✓ launch      agent process finished\n")) << out_;
  EXPECT_TRUE(printed("✓ intercept   proxy emitted 3 event(s): assistant_message=1 tool_use=1 user_message=1")) << out_;
  EXPECT_TRUE(printed("✓ persist     DB has 3 raw event(s): assistant_message=1 tool_use=1 user_message=1\n")) << out_;
  EXPECT_TRUE(printed("✓ display     dashboard shows 3 of 3 (0 filtered)")) << out_;
  EXPECT_TRUE(printed("EVENTS ")) << out_;
  EXPECT_TRUE(printed(" PASS   intercepted, parsed, and persisted (user=true assistant=true tool=true)\n")) << out_;
  EXPECT_FALSE(printed("agent-out")) << out_;

  auto reqs = master_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].body, R"({"agent":"fakeclaude"})");
  // The server gave no ticket: the WebSocket authenticates with the token.
  auto hs = master_.ws_handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, diag_.ws_path());
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer tok-1");

  auto peer = master_.ws_session(0, 10s);
  ASSERT_TRUE(peer);
  auto frames = peer->frames();
  ASSERT_GE(frames.size(), 2u);
  auto hello = nlohmann::json::parse(frames[0].data);
  EXPECT_EQ(hello["type"], "client_hello");
  EXPECT_EQ(hello["client_hello"]["agent_type"], "fakeclaude");
  EXPECT_EQ(hello["client_hello"]["manifest_source"], "local");
  EXPECT_EQ(hello["client_hello"]["run_metadata"]["execution_mode"], "diagnostic");
  auto status = nlohmann::json::parse(frames[1].data);
  EXPECT_EQ(status["status"]["status"], "connected");
  EXPECT_EQ(status["status"]["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(diag_.stored_events().size(), 3u);
  EXPECT_TRUE(peer->wait_closed(10s));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(AgentCheckTest, ATicketReplacesTheTokenOnTheWebSocket) {
  diag_.set_ticket_reply(test::Reply::json(200, R"({"ticket":"tk-7"})"));
  auto st = RunAgentCheck(Context::background(), options("fakeclaude", writeAgent("exit 0")));
  ASSERT_FALSE(st);
  auto hs = master_.ws_handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_NE(hs[0].target.find("ticket=tk-7"), std::string::npos) << hs[0].target;
  EXPECT_EQ(hs[0].header("Authorization"), "");
}

TEST_F(AgentCheckTest, SilentAgentShowsItsLastOutputBeforeTheVerdict) {
  const std::string bin = writeAgent("echo 'Error: \033[31mnot logged in\033[0m' >&2\necho 'run /login first'\nexit 1");
  auto st = RunAgentCheck(Context::background(), options("fakeclaude", bin));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "agent-check failed: 0 events intercepted");
  EXPECT_TRUE(printed("✓ intercept   proxy emitted 0 event(s): (none) agent_type=(none)\n")) << out_;
  EXPECT_TRUE(printed("✓ persist     DB has 0 raw event(s): (none)\n")) << out_;
  EXPECT_TRUE(printed("▲ agent-out   last output from the agent (stdout+stderr):\n"
                      "      Error: not logged in\n"
                      "      run /login first\n"))
      << out_;
  EXPECT_TRUE(printed(" FAIL   no events intercepted — agent likely bypassed the proxy")) << out_;
  EXPECT_TRUE(printed("💡 Diagnosis")) << out_;
  // The hello and the status went out all the same.
  auto peer = master_.ws_session(0, 10s);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->next_message("client_hello", 10s));
  EXPECT_TRUE(peer->next_message("status", 10s));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(AgentCheckTest, WithoutACheckCommandItPrintsTheManualCommandAndWaits) {
  SetProfile("work");
  auto o = options("fakeclaude", writeAgent("exit 0"), /*check_cmd=*/false);
  o.Timeout = 1s;
  auto st = RunAgentCheck(Context::background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "agent-check failed: 0 events intercepted (no check_cmd)");
  EXPECT_TRUE(printed("▲ launch      no check_cmd in manifest for \"fakeclaude\" — run it manually:\n")) << out_;
  const std::string manual = "    cd '" + tmp_.string() + "/brelvox-agent-check-";
  ASSERT_TRUE(printed(manual)) << out_;
  EXPECT_TRUE(printed("' && brelvox --profile work --env fakeclaude   # then prompt: \"Read the file TASK.md")) << out_;
  EXPECT_TRUE(printed("    waiting up to 1s for events...\n")) << out_;
  EXPECT_TRUE(printed(" FAIL   no events — agent was not auto-launched (no check_cmd)\n")) << out_;
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(AgentCheckTest, EachFailingStepPrintsItsLineAndStops) {
  struct Case {
    const char* name;
    std::function<void(AgentCheckOptions&)> setup;
    std::string line;
    std::string error;  // prefix
    bool hint = false;
  };
  const std::vector<Case> cases = {
      {"unknown agent", [](AgentCheckOptions& o) { o.Agent = "nosuch"; },
       "✗ manifest    no manifest for \"nosuch\" — available: claude, codex", "agent-check: unknown agent \"nosuch\""},
      {"binary missing", [&](AgentCheckOptions& o) { o.Registry = registry("/nonexistent/agent"); },
       "✗ manifest    binary \"/nonexistent/agent\" not found in PATH",
       "agent-check: binary \"/nonexistent/agent\" not found: ", true},
      {"not signed in", [](AgentCheckOptions& o) { o.Token.clear(); },
       "✗ auth        missing server URL or credentials — log in first",
       "agent-check: not authenticated (run brelvox and log in, or pass --server)"},
      {"server refuses the match",
       [&](AgentCheckOptions&) { diag_.set_create_reply(test::Reply::text(503, "maintenance")); },
       "✗ diag-match  server returned HTTP 503: maintenance",
       "agent-check: create diagnostic match: server returned HTTP 503: maintenance"},
      {"WebSocket refused",
       [&](AgentCheckOptions&) { master_.set_ws_gate([](const test::ReceivedRequest&) {
         return std::optional<test::Reply>(test::Reply::text(403, "forbidden"));
       }); },
       "✗ connect     ", "agent-check: connect: "},
      {"read-back fails", [&](AgentCheckOptions&) { diag_.set_events_reply(test::Reply::text(500, "db down")); },
       "✗ persist     server returned HTTP 500: db down", "agent-check: readback: server returned HTTP 500: db down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    diag_.set_create_reply(std::nullopt);
    diag_.set_events_reply(std::nullopt);
    master_.set_ws_gate({});
    auto o = options("fakeclaude", writeAgent("exit 0"));
    c.setup(o);
    auto st = RunAgentCheck(Context::background(), o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    EXPECT_TRUE(printed(c.line)) << out_;
    EXPECT_EQ(printed("💡 Diagnosis"), c.hint) << out_;
    EXPECT_FALSE(printed("verdict")) << out_;
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(AgentCheckTest, AWebSocketURLOnAnotherOriginIsRefusedBeforeAnyConnection) {
  test::FakeMaster elsewhere;
  const std::string port = std::to_string(master_.port());
  struct Case {
    const char* name;
    std::string ws_url;
    std::string refusal;  // after "server returned "
  };
  const std::string server = " is not " + master_.base_url();
  const std::vector<Case> cases = {
      {"another port", elsewhere.ws_url("/ws/diag/diag-1"),
       "ws_url on another origin: ws://127.0.0.1:" + std::to_string(elsewhere.port()) + server},
      {"another host name", master_.ws_url("/ws/diag/diag-1", "localhost"),
       "ws_url on another origin: ws://localhost:" + port + server},
      {"encrypted scheme for a plain server", "wss://127.0.0.1:" + port + "/ws/diag/diag-1",
       "ws_url on another origin: wss://127.0.0.1:" + port + server},
      {"not a WebSocket scheme", master_.base_url() + "/ws/diag/diag-1",
       "a ws_url that is not ws or wss: http://127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    diag_.set_create_reply(test::Reply::json(201, R"({"match_id":"diag-1","ws_url":")" + c.ws_url + R"("})"));
    const fs::path ran = dir_ / "agent.ran";
    auto st = RunAgentCheck(Context::background(),
                            options("fakeclaude", writeAgent("touch '" + ran.string() + "'")));
    ASSERT_FALSE(st);
    const std::string want = "server returned " + c.refusal;
    EXPECT_EQ(st.error().text(), "agent-check: create diagnostic match: " + want);
    EXPECT_TRUE(printed("✗ diag-match  " + want + "\n")) << out_;
    EXPECT_FALSE(printed("connect")) << out_;
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(elsewhere.ws_handshakes().empty());
    EXPECT_TRUE(master_.ws_handshakes().empty());
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(AgentCheckTest, TheLaunchersAgentMarkerIsNoInterceptedEvent) {
  if (!look_path("curl")) GTEST_SKIP() << "curl not installed";
  // Announces itself to the event bridge as the --env launcher does, stays a
  // moment and leaves without a single model call.
  const std::string bin = writeAgent(
      ". '" + (dir_ / "bridge.env").string() + "'\n"
      "curl -sS --noproxy '*' -X POST -H \"Authorization: Bearer $token\" "
      "-d '{\"event_kind\":\"agent_selected\",\"agent_type\":\"claude\"}' \"$url\"\n"
      "sleep 1\nexit 0");
  auto st = RunAgentCheck(Context::background(), options("fakeclaude", bin));
  ASSERT_FALSE(st) << out_;
  EXPECT_EQ(st.error().text(), "agent-check failed: 0 events intercepted") << out_;
  EXPECT_TRUE(printed("✓ intercept   proxy emitted 0 event(s): (none) agent_type=(none)\n")) << out_;
  EXPECT_TRUE(printed(" FAIL   no events intercepted")) << out_;
}

TEST_F(AgentCheckTest, CursorEventsReleasedAfterTheAgentIsStoppedAreCountedAndDelivered) {
  // The stream's records come out only once the turn's limit has passed and
  // the agent is told to stop (once: the group may be told more than once).
  const std::string bin = writeAgent(
      "trap 'trap \"\" TERM; cat <<EOF\n"
      R"({"type":"system","subtype":"init","model":"gpt-5","session_id":"s-1"})" "\n"
      R"({"type":"user","message":{"content":"Read TASK.md"}})" "\n"
      R"({"type":"assistant","message":{"content":"Looking"}})" "\n"
      R"({"type":"tool_call","subtype":"started","call_id":"c1","tool_call":{"readToolCall":{"args":{"path":"TASK.md"}}}})" "\n"
      R"({"type":"tool_call","subtype":"completed","call_id":"c1","tool_call":{"readToolCall":{"result":{"success":{}}}}})" "\n"
      R"({"type":"assistant","message":{"content":"Done."}})" "\n"
      "EOF\n"
      "exit 0' TERM\n"
      "while :; do sleep 0.1; done");
  auto o = options("fakecursor", bin);
  o.Registry = registry(bin, true, "cursor");
  o.Timeout = 1s;
  auto st = RunAgentCheck(Context::background(), o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(printed("▲ launch      no complete turn within 1s")) << out_;
  EXPECT_TRUE(printed("✓ stream      normalized=5 malformed=0 oversized=0\n")) << out_;
  EXPECT_TRUE(printed("✓ intercept   proxy emitted 5 event(s): assistant_message=2 tool_result=1 tool_use=1 "
                      "user_message=1 agent_type=cursor=5\n"))
      << out_;
  EXPECT_TRUE(printed("✓ persist     DB has 5 raw event(s)")) << out_;
  EXPECT_EQ(diag_.stored_events().size(), 5u);
  // Every event arrived; what is left is that no request reached the proxy.
  EXPECT_EQ(st.error().text(), "agent-check failed: Cursor bypassed proxy") << out_;
}

TEST_F(AgentCheckTest, InterruptStopsTheAgentAndEndsOnTheReadBack) {
  const std::string bin = writeAgent("echo $$ > '" + (dir_ / "agent.pid").string() + "'\nexec sleep 300");
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread interrupt([&, cancel = cancel] {
    for (int i = 0; i < 300 && !fs::exists(dir_ / "agent.pid"); ++i) std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = RunAgentCheck(ctx, options("fakeclaude", bin));
  interrupt.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("agent-check: readback: ")) << st.error().text();
  EXPECT_TRUE(printed("▲ launch      interrupted during the agent's turn; checking what was captured\n")) << out_;
  EXPECT_FALSE(printed("no complete turn")) << out_;
  EXPECT_TRUE(printed("✓ intercept   proxy emitted 0 event(s)")) << out_;
  EXPECT_TRUE(printed("✗ persist     ")) << out_;
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace brelvox::client::agenttools
