// The renderers other packages reuse (proxy environment block, event list)
// and the live statistics widgets.

#include <gtest/gtest.h>

#include "agentmanifest/registry.h"
#include "golden.h"
#include "tui/event_list.h"
#include "tui/proxy_env.h"
#include "tui/stats_view.h"
#include "ui/color.h"
#include "ui/layout.h"

namespace brelvox::tui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Plain : public ::testing::Test {
 protected:
  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
};

using ProxyEnv = Plain;

TEST_F(ProxyEnv, ScriptLines) {
  ProxyEnvironmentView v{"127.0.0.1:9000", "/ca.pem", "", "/tmp/brelvox-env.bat", ""};
  EXPECT_EQ(proxyEnvExportLines(v), (std::vector<std::string>{"/tmp/brelvox-env.bat", ". /tmp/brelvox-env.ps1"}));
  EXPECT_EQ(ProxyEnvClipboardText(v), "/tmp/brelvox-env.bat\n. /tmp/brelvox-env.ps1");
  v.EnvFilePath = "/tmp/brelvox-env.sh";
  EXPECT_EQ(proxyEnvExportLines(v), (std::vector<std::string>{"source /tmp/brelvox-env.sh"}));
  v.EnvFilePath = R"(C:\Users\Ann\AppData\Local\Temp\brelvox-env-work.bat)";
  EXPECT_EQ(proxyEnvExportLines(v)[0], R"(C:\Users\Ann\AppData\Local\Temp\brelvox-env-work.bat)");
}

TEST_F(ProxyEnv, PathsThatNeedQuoting) {
  ProxyEnvironmentView v;
  v.EnvFilePath = R"(C:\Users\Ann Lee\Temp\brelvox-env.bat)";
  EXPECT_EQ(proxyEnvExportLines(v), (std::vector<std::string>{R"("C:\Users\Ann Lee\Temp\brelvox-env.bat")",
                                                              R"(. 'C:\Users\Ann Lee\Temp\brelvox-env.ps1')"}));
  v.EnvFilePath = "/tmp/it's here/env";
  EXPECT_EQ(proxyEnvExportLines(v), (std::vector<std::string>{R"(source '/tmp/it'\''s here/env')"}));
  v.EnvFilePath = "/tmp/a;rm -rf ~.sh";
  EXPECT_EQ(proxyEnvExportLines(v), (std::vector<std::string>{"source '/tmp/a;rm -rf ~.sh'"}));
  v = {"127.0.0.1:9000", "/home/o'neil/ca.pem", "", "", ""};
  const auto lines = proxyEnvExportLines(v);
  EXPECT_EQ(lines[11], "$env:SSL_CERT_FILE = '/home/o''neil/ca.pem'");
}

TEST_F(ProxyEnv, PowerShellAssignments) {
  ProxyEnvironmentView v{"127.0.0.1:9000", "", "", "", ""};
  auto lines = proxyEnvExportLines(v);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "$env:HTTPS_PROXY = 'http://127.0.0.1:9000'");
  EXPECT_EQ(lines[7], "$env:grpc_proxy = 'http://127.0.0.1:9000'");
  EXPECT_EQ(lines[8], "$env:NO_PROXY = 'localhost,127.0.0.1,::1'");
  EXPECT_EQ(lines[10], "$env:no_grpc_proxy = 'localhost,127.0.0.1,::1'");
  EXPECT_EQ(lines[11], "$env:OPENAI_BASE_URL = 'http://127.0.0.1:9000/v1'");
  EXPECT_EQ(lines[12], "$env:BRELVOX_ZIDOVUVA_BASE_URL = 'http://127.0.0.1:9000/v1'");

  v = {"https://proxy.local:8443", "/ca.pem", "/extra.pem", "", ""};
  lines = proxyEnvExportLines(v);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "$env:HTTPS_PROXY = 'https://proxy.local:8443'");
  EXPECT_EQ(lines[12], "$env:GRPC_DEFAULT_SSL_ROOTS_FILE_PATH = '/ca.pem'");
  EXPECT_EQ(lines[15], "$env:NODE_EXTRA_CA_CERTS = '/extra.pem'");
  EXPECT_EQ(lines[16], "$env:OPENAI_BASE_URL = 'https://proxy.local:8443/v1'");
  const std::string clip = ProxyEnvClipboardText(v);
  EXPECT_NE(clip.back(), '\n');
  EXPECT_EQ(std::count(clip.begin(), clip.end(), '\n'), 17);
}

TEST_F(ProxyEnv, AgentCommand) {
  EXPECT_EQ(ProxyAgentCommand({}, "claude"), "brelvox --env claude");
  EXPECT_EQ(ProxyAgentCommand({.Profile = "work"}, "codex"), "brelvox --profile work --env codex");
}

TEST_F(ProxyEnv, Block) {
  ProxyEnvironmentView v{"127.0.0.1:9000", "", "", "/tmp/brelvox-env.bat", "work"};
  EXPECT_EQ(plain(RenderProxyEnvBlock(v, false, false)),
            "Quick Start\n" +
                boxed({"In any terminal, run:",
                       "brelvox --profile work --env claude  (or codex/qwen/opencode/antigravity/etc)"}) +
                "\nPress v to show all env vars · c to copy\n");
  EXPECT_EQ(plain(RenderProxyEnvBlock(v, true, false)),
            "Quick Start\n" +
                boxed({"In any terminal, run:",
                       "brelvox --profile work --env claude  (or codex/qwen/opencode/antigravity/etc)"}) +
                "\n\nOr set manually:\n"
                "  /tmp/brelvox-env.bat\n"
                "  . /tmp/brelvox-env.ps1\n"
                "\n"
                "Env vars:\n"
                "  HTTPS_PROXY, HTTP_PROXY, https_proxy, http_proxy, ALL_PROXY, all_proxy\n"
                "  GRPC_PROXY, grpc_proxy, NO_PROXY, no_proxy, no_grpc_proxy\n"
                "  SSL_CERT_FILE, GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, REQUESTS_CA_BUNDLE\n"
                "  CURL_CA_BUNDLE, NODE_EXTRA_CA_CERTS, OPENAI_BASE_URL, BRELVOX_ZIDOVUVA_BASE_URL\n");
  // Short of room: the lines to run stay, the list of names goes.
  EXPECT_EQ(plain(RenderProxyEnvBlock(v, true, false, false)),
            "Quick Start\n" +
                boxed({"In any terminal, run:",
                       "brelvox --profile work --env claude  (or codex/qwen/opencode/antigravity/etc)"}) +
                "\n\nOr set manually:\n"
                "  /tmp/brelvox-env.bat\n"
                "  . /tmp/brelvox-env.ps1\n");
}

TEST_F(ProxyEnv, ExpandedAndCopied) {
  ProxyEnvironmentView v{"127.0.0.1:9000", "", "", "", ""};
  const std::string open = plain(RenderProxyEnvBlock(v, true, true));
  EXPECT_TRUE(open.starts_with("Quick Start\n" +
                               boxed({"Set the proxy + CA env vars in your agent's terminal.",
                                      "Press v to view them, c to copy."}) +
                               "\n✓ Copied to clipboard\n\nPowerShell — set in your terminal:\n"
                               "  $env:HTTPS_PROXY = 'http://127.0.0.1:9000'\n"))
      << open;
  EXPECT_NE(open.find("  $env:BRELVOX_ZIDOVUVA_BASE_URL = 'http://127.0.0.1:9000/v1'\n\nEnv vars:\n"),
            std::string::npos);
  EXPECT_EQ(open.find("Press v to show all"), std::string::npos);
}

TEST_F(ProxyEnv, NoProxyValueFollowsLocalRoutes) {
  agentmanifest::SetActive(agentmanifest::Default());
  ASSERT_TRUE(agentmanifest::Active()->LocalProxyRoutes().empty());
  EXPECT_EQ(envLoopbackNoProxyValue(), "localhost,127.0.0.1,::1");
  agentmanifest::Manifest local;
  local.Name = "localagent";
  local.Format = agentmanifest::Default().Resolve("claude")->Format;
  local.Hosts = {"localhost"};
  local.LocalProxyPorts = {11434};
  agentmanifest::SetActive(agentmanifest::Merge({{"builtin", {local}}}));
  const auto lines = proxyEnvExportLines({"127.0.0.1:9000", "", "", "", ""});
  EXPECT_EQ(lines[8], "$env:NO_PROXY = ''");
  EXPECT_EQ(lines[9], "$env:no_proxy = ''");
  EXPECT_EQ(lines[10], "$env:no_grpc_proxy = ''");
  agentmanifest::SetActive(agentmanifest::Default());
}

using EventList = Plain;

TEST_F(EventList, Layout) {
  EXPECT_EQ(RenderEventList("Events", {}), "");
  const std::string out = RenderEventList("Events", {{0, "user_message", "hello"}, {0, "tool_use", "Read a.go"},
                                                     {41, "agent_selected", "claude"}});
  EXPECT_EQ(out,
            "\n"
            "  Events (3)\n"
            "    1 ● user_message       hello\n"
            "    2 ● tool_use           Read a.go\n"
            "   41 ● agent_selected     claude\n");
  const std::string filtered = RenderEventList("Events", {{42, "tool_use", "auto", true}});
  EXPECT_EQ(filtered, "\n  Events (1)\n   42 ○ tool_use            filtered  auto\n");

  // Wide numbers and kinds widen their columns; a kind too long for the
  // widest column is shortened. Every row stays on one line.
  const std::string wide = RenderEventList(
      "Events", {{12345, "tool_use", "a"}, {7, "a_kind_that_is_much_longer_than_any_column", "b", true}});
  EXPECT_EQ(wide,
            "\n"
            "  Events (2)\n"
            "  12345 ● tool_use                     a\n"
            "      7 ○ a_kind_that_is_much_longer_…  filtered  b\n");
}

TEST(EventListColours, KindsAndFilteredRows) {
  ui::DefaultProfileOverride c256{ui::ColorProfile::ansi256()};
  EXPECT_EQ(eventListKindColor("client_error"), "203");
  EXPECT_EQ(eventListKindColor("error"), "203");
  EXPECT_EQ(eventListKindColor("agent_selected"), "245");
  EXPECT_EQ(eventListKindColor("Tool_use"), "245");
  const std::string row = RenderEventList("Events", {{0, "client_error", "boom"}});
  EXPECT_NE(row.find("\x1b[38;5;203m●"), std::string::npos) << row;
  EXPECT_NE(row.find("\x1b[1;38;5;39m  Events (1)"), std::string::npos) << row;
  const std::string f = RenderEventList("E", {{0, "tool_use", "x", true}});
  EXPECT_NE(f.find("\x1b[30;48;5;214mfiltered"), std::string::npos) << f;
  EXPECT_EQ(f.find("213"), std::string::npos) << f;
}

TEST_F(EventList, OutsideTextIsMadeSafe) {
  const std::string out = RenderEventList("Ev\x1b[2Jents", {{0, "tool_use\x07", "a\x1b]0;pwned\x07 b\nc"}});
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_NE(out.find("Events (1)"), std::string::npos);
}

using StatsWidgets = Plain;

TEST_F(StatsWidgets, Sparkline) {
  EXPECT_EQ(renderSparkline({}, 40), "");
  EXPECT_EQ(renderSparkline({5}, 40), "");
  EXPECT_EQ(renderSparkline({0, 0, 100, 150}, 40), std::string(37, ' ') + "▁█▄");
  EXPECT_EQ(renderSparkline({10, 10, 10}, 40), std::string(38, ' ') + "▁▁");
  EXPECT_EQ(renderSparkline({100, 50, 60}, 3), " ▁█");  // a drop counts as 0
  EXPECT_EQ(renderSparkline({0, 7, 14}, 0), "█");
  // More deltas than the window: the last ones, scaled by the largest of all.
  EXPECT_EQ(renderSparkline({0, 100, 110, 120}, 2), "▁▁");
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(renderSparkline({0, big}, 1), "█");
}

TEST_F(StatsWidgets, ActivityBarAndWidths) {
  EXPECT_EQ(renderActivityBar("Tool use", 3, 8, barWidth(0)),
            "Tool use █████████░░░░░░░░░░░░░░░ 37%");
  EXPECT_EQ(renderActivityBar("x", 1, 0, 2), "x ░░░░ 0%");
  EXPECT_EQ(renderActivityBar("x", 9, 4, 4), "x ████ 225%");
  for (auto [w, want] : {std::pair{25, 8}, {40, 20}, {100, 24}, {0, 24}}) EXPECT_EQ(barWidth(w), want) << w;
  for (auto [w, want] : {std::pair{25, 10}, {45, 25}, {100, 30}, {0, 30}}) EXPECT_EQ(waveBarWidth(w), want) << w;
}

TEST_F(StatsWidgets, Countdown) {
  EXPECT_EQ(formatCountdown(milliseconds(59600)), "1m 00s");
  EXPECT_EQ(formatCountdown(seconds(3725)), "1h 02m 05s");
  EXPECT_EQ(formatCountdown(-seconds(5)), "0s");
  EXPECT_EQ(formatCountdown(seconds(42)), "42s");
  EXPECT_EQ(formatCountdown(std::chrono::nanoseconds::max()).back(), 's');
}

TEST_F(StatsWidgets, EventStatsLines) {
  EventStats s;
  EXPECT_EQ(renderEventStats(s, {}, 0), " API 0   Resp 0   Tools 0 ");
  EXPECT_EQ(renderEventStats(s, {0, 0}, 0), " API 0   Resp 0   Tools 0 \nTokens/s " + std::string(39, ' ') + "▁");
  s.APIRequests = 4;
  s.AssistantMessages = 3;
  s.ToolUses = 3;
  s.Errors = 2;
  s.InputTokens = 10;
  s.LastError = "quota \x1b[31mexceeded";
  EXPECT_EQ(renderEventStats(s, {}, 30),
            " API 4   Resp 3   Tools 3   Err 2 \n"
            "Tokens: 10 in / 0 out\n"
            "\n"
            "Tool use ██░░░░░░░░ 25%\n"
            "  quota exceeded");
}

}  // namespace
}  // namespace brelvox::tui
