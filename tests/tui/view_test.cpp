#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "golden.h"
#include "model_fixture.h"
#include "tui/frame.h"
#include "ui/color.h"

namespace brelvox::tui {
namespace {

using std::chrono::seconds;

class ViewTest : public ModelFixture {
 public:
  void size(int w, int h = 40) { send(ui::WindowSizeMsg{w, h}); }
  std::string view() { return plain(model->view()); }
  // The screen holds this text somewhere (the whole screen is shown when not).
  ::testing::AssertionResult shows(std::string_view text) {
    const std::string v = view();
    if (v.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the screen lacks " << ::testing::PrintToString(std::string(text))
                                         << "; it reads:\n"
                                         << v;
  }
};

// The header of a screen at a width: the title label, blanks, the indicator.
std::string header(int width, std::string_view right) {
  const std::string left = " brelvox ";
  if (width <= 0) return left + "  " + std::string(right);
  const int gap = width - 9 - static_cast<int>(display_width(right));
  if (gap < 2) return left;
  return left + std::string(static_cast<std::size_t>(gap), ' ') + std::string(right);
}

TEST_F(ViewTest, Login) {
  make();
  EXPECT_EQ(view(), header(0, "○") +
                        "\n\n"
                        "Authentication\n"
                        "\n"
                        "Server URL\n"
                        "▸ http://localhost:8080\n"
                        "\n"
                        "Username\n"
                        "  (enter server URL first)\n"
                        "\n"
                        "enter confirm • q quit\n");
  size(80);
  send(ui::paste("srv.example"));
  key("enter");
  EXPECT_EQ(view(), header(80, "○") +
                        "\n\n"
                        "Authentication\n"
                        "\n"
                        "✓ Server  https://srv.example\n"
                        "\n"
                        "Username\n"
                        "▸ username\n"
                        "\n"
                        "Password\n"
                        "  (enter username first)\n"
                        "\n"
                        "enter confirm • esc back • q quit\n");
  send(ui::paste("bob"));
  key("enter");
  send(ui::paste("secret"));
  EXPECT_EQ(view(), header(80, "○") +
                        "\n\n"
                        "Authentication\n"
                        "\n"
                        "✓ Server  https://srv.example\n"
                        "✓ Username  bob\n"
                        "\n"
                        "Password\n"
                        "▸ ******\n"
                        "\n"
                        "enter confirm • esc back • q quit\n");
  key("enter");
  EXPECT_EQ(view(), header(80, "○") +
                        "\n\n"
                        "Authentication\n"
                        "\n"
                        "✓ Server  https://srv.example\n"
                        "✓ Username  bob\n"
                        "\n"
                        "⣾  Signing in...\n");
  // A refused sign-in: its error above the form, the password emptied.
  send(LoginFailedMsg{Error("bad \x1b[31mthing")});
  EXPECT_EQ(view(), header(80, "○") +
                        "\n\n"
                        "Authentication\n"
                        "\n"
                        "bad thing\n"
                        "\n"
                        "✓ Server  https://srv.example\n"
                        "✓ Username  bob\n"
                        "\n"
                        "Password\n"
                        "▸ password\n"
                        "\n"
                        "enter confirm • esc back • q quit\n");
}

TEST_F(ViewTest, LoginWarnsAboutPlainHTTP) {
  make();
  send(ui::paste("http://srv.example"));
  key("enter");
  EXPECT_TRUE(shows("\n\nWarning: http:// sends your password unencrypted; use https:// unless the server runs on "
                    "this machine.\n\n✓ Server  http://srv.example\n"));
}

TEST_F(ViewTest, Activity) {
  cfg.HasToken = true;
  cfg.Username = "alice";
  make();
  size(80);
  const std::string three = header(80, "alice ○") +
                            "\n\n"
                            "✓ Logged in as alice\n"
                            "\n"
                            "What would you like to do?\n"
                            "\n"
                            "▸ Join available match\n"
                            "  Choose a match currently available to you\n"
                            "  Enter match URL manually\n"
                            "  Join a direct-link or private lobby\n"
                            "  Open Challenge\n"
                            "  Pull an active Challenge and choose how to work\n"
                            "\n"
                            "j/k choose • enter confirm • ctrl+l logout • q quit\n";
  EXPECT_EQ(view(), three);
  cfg.LastMasterURL = "ws://srv/ws/last";
  make();
  size(80);
  key("down");
  key("down");
  EXPECT_TRUE(shows("  Enter match URL manually\n"
                    "  Join a direct-link or private lobby\n"
                    "▸ Reconnect to last match\n"
                    "  Use your saved match URL\n"
                    "  Open Challenge\n"));
}

TEST_F(ViewTest, LobbyPage) {
  cfg.HasToken = true;
  make();
  key("enter");
  EXPECT_TRUE(shows("Available Matches\n\n⣾  Loading matches...\n"));
  std::vector<AvailableMatch> rows(20);
  for (int i = 0; i < 20; ++i) {
    auto& r = rows[static_cast<std::size_t>(i)];
    r.Name = fmt::format("Match {}", i + 1);
    r.ConnectionMode = "direct";
    r.Lifecycle = "open";
    r.PlayerCount = 2;
    r.MaxPlayers = i == 6 ? 8 : 0;
  }
  rows[7].Name = "Evil\x1b]0;title\x07 Name";
  send(MatchesLoadedMsg{1, rows});
  size(80, 20);
  // A page of 8 rows: down to row 14 scrolls the page to row 7, back up to row 9 keeps it.
  for (int i = 0; i < 13; ++i) key("down");
  for (int i = 0; i < 5; ++i) key("up");
  EXPECT_EQ(view(), header(80, "○") +
                        "\n\n"
                        "Available Matches\n"
                        "\n"
                        "  Match 7  [direct, open, 2/8]\n"
                        "  Evilitle Name  [direct, open, 2]\n"
                        "▸ Match 9  [direct, open, 2]\n"
                        "  Match 10  [direct, open, 2]\n"
                        "  Match 11  [direct, open, 2]\n"
                        "  Match 12  [direct, open, 2]\n"
                        "  Match 13  [direct, open, 2]\n"
                        "  Match 14  [direct, open, 2]\n"
                        "Showing 7-14 of 20\n"
                        "\n"
                        "j/k choose • enter confirm • r refresh • esc back • ctrl+l logout • q quit\n");
  // A short terminal: three rows.
  size(80, 10);
  EXPECT_TRUE(shows("\n  Match 7  [direct, open, 2/8]\n  Evilitle Name  [direct, open, 2]\n▸ Match 9  [direct, "
                    "open, 2]\nShowing 7-9 of 20\n"));
}

TEST_F(ViewTest, LobbyStates) {
  cfg.HasToken = true;
  make();
  key("enter");
  send(MatchesLoadedMsg{1, {}});
  EXPECT_TRUE(shows("Available Matches\n\nNo matches are currently available to this player.\nPress r to refresh "
                    "or Esc to enter a URL manually.\n\n"));
  key("r");
  send(MatchesLoadFailedMsg{2, Error("catalog: HTTP 500")});
  EXPECT_TRUE(shows("Available Matches\n\ncatalog: HTTP 500\nPress r to retry or Esc to use another option.\n\n"));
}

TEST_F(ViewTest, FooterWidthsAndFullHelp) {
  cfg.HasToken = true;
  make();
  key("enter");
  send(MatchesLoadedMsg{1, {}});
  size(30);
  const std::string v = view();
  // Too narrow for every key: the way out and "?" stay.
  EXPECT_TRUE(v.ends_with("\nj/k choose • q quit • ? more\n")) << "[" << v << "]";
  EXPECT_EQ(v.substr(0, v.find('\n')), header(30, "○"));
  size(10);  // no room for the indicator
  EXPECT_TRUE(view().starts_with(" brelvox\n\n")) << view();
  size(0);
  key("?");
  EXPECT_TRUE(view().ends_with("\n"
                               "j/k    choose     ? toggle help\n"
                               "enter  confirm\n"
                               "r      refresh\n"
                               "esc    back\n"
                               "ctrl+l logout\n"
                               "q      quit\n"))
      << view();
}

TEST_F(ViewTest, Input) {
  cfg.HasToken = true;
  cfg.Username = "alice";
  make();
  key("down");
  key("enter");
  // A typed URL that could not be dialled comes back with the error; ctrl+u empties the field.
  send(ui::paste("ws://srv/ws/m"));
  key("enter");
  send(ErrorMsg{Error("dial tcp: connection refused"), PhaseConnecting, false, live().runGeneration()});
  key("ctrl+u");
  EXPECT_EQ(view(), header(0, "alice ○") +
                        "\n\n"
                        "✓ Logged in as alice\n"
                        "\n"
                        "dial tcp: connection refused\n"
                        "\n"
                        "Match URL\n"
                        "▸ ws://localhost:8080/ws\n"
                        "\n"
                        "enter confirm • ctrl+u clear • esc back • ctrl+l logout • q quit\n");
}

TEST_F(ViewTest, ConnectionSteps) {
  cfg.HasToken = true;
  cfg.Username = "alice";
  cfg.MasterURL = "ws://srv/ws/m1";
  make();
  size(80);
  EXPECT_EQ(view(), header(80, "alice ●") +
                        "\n\n"
                        "Connecting to ws://srv/ws/m1\n"
                        "\n"
                        "⣾  Connect to master\n"
                        "○ Receive match info\n"
                        "○ Receive files\n"
                        "○ Wait for match start\n"
                        "\n"
                        "esc back • q quit\n");
  const RunGeneration g = live().runGeneration();
  send(ConnectedMsg{"ws://srv/ws/m1", g});
  EXPECT_EQ(view(), header(80, "alice ●") +
                        "\n\n"
                        "✓ Connect to master\n"
                        "⣾  Receive match info\n"
                        "○ Receive files\n"
                        "○ Wait for match start\n"
                        "\n"
                        "esc back • q quit\n");
  send(MatchInfoMsg{"m1", std::nullopt, g});
  for (int i = 1; i <= 12; ++i) send(FileReceivedMsg{fmt::format("tasks/file{:02}.md", i), 10, g});
  EXPECT_EQ(view(), header(80, "alice ●") +
                        "\n\n"
                        "✓ Connect to master\n"
                        "✓ Receive match info\n"
                        "⣾  Receive files (12)\n"
                        "○ Wait for match start\n"
                        "\n"
                        "Match: m1\n"
                        "\n"
                        "  ... and 4 more\n"
                        "  ✓ tasks/file05.md\n"
                        "  ✓ tasks/file06.md\n"
                        "  ✓ tasks/file07.md\n"
                        "  ✓ tasks/file08.md\n"
                        "  ✓ tasks/file09.md\n"
                        "  ✓ tasks/file10.md\n"
                        "  ✓ tasks/file11.md\n"
                        "  ✓ tasks/file12.md\n"
                        "\n"
                        "esc back • q quit\n");
  send(TimerStartedMsg{rec->now.add(-seconds(42)), g});
  send(ProxyReadyMsg{"127.0.0.1:8899", g});
  EXPECT_EQ(view(), header(80, "alice ●") +
                        "\n\n"
                        "✓ Connect to master\n"
                        "✓ Receive match info\n"
                        "✓ Receive files (12)\n"
                        "⣾  Wait for match start\n"
                        "\n"
                        "Match: m1\n"
                        "⏱  42s\n"
                        "✓ Proxy ready at 127.0.0.1:8899\n"
                        "\n"
                        "esc back • q quit\n");
}

TEST_F(ViewTest, ReceivingWithoutFiles) {
  cfg.HasToken = true;
  cfg.MasterURL = "ws://srv/ws/m1";
  make();
  send(MatchInfoMsg{"", std::nullopt, live().runGeneration()});
  EXPECT_TRUE(shows("○ Wait for match start\n\n  (no files yet)\n\nesc back"));
  send(FileReceivedMsg{"a.md", 1, live().runGeneration()});
  EXPECT_TRUE(shows("⣾  Receive files (1)\n"));
}

class LiveViewTest : public ViewTest {
 public:
  RunGeneration g = 0;
  void to_running(bool proxy = true, std::string env_file = "/tmp/brelvox-env.bat", std::string work = "/w") {
    cfg.HasToken = true;
    cfg.Username = "alice";
    cfg.ServerURL = "https://srv.example/";
    cfg.MasterURL = "wss://srv.example/ws/m1";
    make();
    g = live().runGeneration();
    send(ConnectedMsg{"wss://srv.example/ws/m1", g});
    send(MatchInfoMsg{"m1", std::nullopt, g});
    send(TimerStartedMsg{rec->now.add(-(std::chrono::minutes(3) + seconds(7))), g});
    SessionReadyMsg ready;
    ready.ProxyDisabled = !proxy;
    ready.ProxyAddr = "127.0.0.1:8899";
    ready.WorkDir = work;
    ready.SrcDir = work + "/src";
    ready.EnvFilePath = env_file;
    ready.Run = g;
    send(ready);
  }
  // Counted by the runner; the token samples are taken at the ticks.
  void count_events() {
    auto counters = live().liveStats();
    for (std::int64_t total : {0, 0, 100, 150}) {
      counters->InputTokens = total;
      counters->OutputTokens = 0;
      send(TickMsg{rec->now, live().resetEpoch()});
    }
    counters->APIRequests = 4;
    counters->AssistantMessages = 3;
    counters->ToolUses = 3;
    counters->Errors = 0;
    counters->InputTokens = 1200;
    counters->OutputTokens = 300;
  }
};

const std::string kQuickStart =
    "Quick Start\n" + boxed({"In any terminal, run:", "brelvox --env claude  (or codex/qwen/opencode/antigravity/etc)"}) +
    "\nPress v to show all env vars · c to copy\n";

TEST_F(LiveViewTest, RunningSideBySide) {
  to_running();
  count_events();
  const std::string stats_top = "Live Events";
  for (int w : {120, 90}) {
    size(w);
    EXPECT_EQ(view(), header(w, "alice ●") +
                          "\n\n"
                          "✓ Connected — Session Active\n"
                          "Match: m1\n"
                          "⏱  3m7s\n"
                          "\n" +
                          kQuickStart +
                          "\n"
                          "Workspace: /w             Live Events\n"
                          "Task: /w/tasks/TASK.md     API 4   Resp 3   Tools 3\n"
                          "Submit from: /w/src       Tokens: 1200 in / 300 out\n"
                          "                          Tokens/s " +
                          std::string(37, ' ') +
                          "▁█▄\n"
                          "\n"
                          "                          Tool use ███████░░░░░░░░░░░░░░░░░ 30%\n"
                          "\n" +
                          (w == 120 ? "s submit results • v env vars • c copy env • 1 report stop • 2 report resume • 3 "
                                      "report continue • q quit\n"
                                    : "s submit results • v env vars • c copy env • q quit • ? more\n"))
        << w;
  }
}

TEST_F(LiveViewTest, RunningStacked) {
  to_running();
  count_events();
  live().liveStats()->Errors = 2;
  live().liveStats()->LastError = "Rate limit reached\x1b[2J";
  size(89);
  EXPECT_EQ(view(), header(89, "alice ●") +
                        "\n\n"
                        "✓ Connected — Session Active\n"
                        "Match: m1\n"
                        "⏱  3m7s\n"
                        "\n" +
                        kQuickStart +
                        "\n"
                        "Workspace: /w\n"
                        "Task: /w/tasks/TASK.md\n"
                        "Submit from: /w/src\n"
                        "\n"
                        "Live Events\n"
                        " API 4   Resp 3   Tools 3   Err 2\n"
                        "Tokens: 1200 in / 300 out\n"
                        "Tokens/s " +
                        std::string(37, ' ') +
                        "▁█▄\n"
                        "\n"
                        "Tool use " + repeat("█", 6) + repeat("░", 18) + " 25%\n"
                        "  Rate limit reached\n"
                        "\n"
                        "s submit results • v env vars • c copy env • q quit • ? more\n");
}

TEST_F(LiveViewTest, RunningNarrowWithNothingCounted) {
  to_running(true, "");
  size(30);
  EXPECT_EQ(view(), header(30, "alice ●") +
                        "\n\n"
                        "✓ Connected — Session Active\n"
                        "Match: m1\n"
                        "⏱  3m7s\n"
                        "\n"
                        "Quick Start\n" +
                        boxed({"Set the proxy + CA env vars in your agent's terminal.",
                               "Press v to view them, c to copy."}) +
                        "\n"
                        "Press v to show all env vars · c to copy\n"
                        "\n"
                        "Workspace: /w\n"
                        "Task: /w/tasks/TASK.md\n"
                        "Submit from: /w/src\n"
                        "\n"
                        "Live Events\n"
                        " API 0   Resp 0   Tools 0\n"
                        "\n"
                        "q quit • ? more\n");
}

TEST_F(LiveViewTest, RunningFitsEveryWindow) {
  // At every size the lines a player needs stay on screen and nothing runs
  // past the window; a long workspace path is shortened in the middle.
  const std::string longPath =
      "/home/player/projects/competitions/2026/december/a-rather-long-match-directory/with/many/more/levels/below/it/"
      "so/that/even/a/wide/window/cannot/hold/it/ws";
  to_running(true, "/tmp/brelvox-env.bat", longPath);
  count_events();
  send(FilesDroppedMsg{3, g});
  struct Size {
    int w, h;
  };
  for (const Size sz : {Size{80, 24}, Size{100, 30}, Size{120, 40}, Size{200, 50}}) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    size(sz.w, sz.h);
    const std::string v = view();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < v.size();) {
      const auto nl = v.find('\n', at);
      lines.push_back(v.substr(at, nl - at));
      at = nl == std::string::npos ? v.size() : nl + 1;
    }
    EXPECT_LE(static_cast<int>(lines.size()), sz.h) << v;
    for (const auto& l : lines) EXPECT_LE(static_cast<int>(display_width(l)), sz.w) << l;
    EXPECT_EQ(lines.front(), header(sz.w, "alice ●"));
    for (const char* want : {"✓ Connected — Session Active", "⏱  3m7s", "⚠ 3 task files not received", "Live Events",
                             "API 4", "q quit", "Quick Start"}) {
      EXPECT_TRUE(shows(want)) << want;
    }
    EXPECT_FALSE(shows(longPath + "/tasks")) << "the path is shortened";
    EXPECT_TRUE(shows("…")) << v;
  }
  // Only the smallest window folds the Quick Start box.
  size(80, 24);
  EXPECT_TRUE(shows("Quick Start: run brelvox --env <agent> · v env vars · c copy"));
  size(120, 40);
  EXPECT_TRUE(shows("In any terminal, run:"));
}

TEST_F(LiveViewTest, AFailedCopyIsShownUntilACopyWorks) {
  to_running();
  size(120);
  rec->clipboard_fails = true;
  key("c");
  EXPECT_TRUE(shows("Clipboard copy failed"));
  EXPECT_FALSE(live().envCopied());
  rec->clipboard_fails = false;
  key("c");
  EXPECT_FALSE(shows("Clipboard copy failed"));
  EXPECT_TRUE(shows("✓ Copied to clipboard"));
}

TEST(ShortenMiddle, KeepsBothEnds) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"/short", 10, "/short"},
      {"/a/b/c/d/e/f/TASK.md", 12, "/a/b/…ASK.md"},
      {"/ä/ö/ü/x/y/z", 7, "/ä/…y/z"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortenMiddle(c.text, c.width), c.want) << c.text << " " << c.width;
    if (c.width > 0) {
      EXPECT_LE(static_cast<int>(display_width(shortenMiddle(c.text, c.width))), c.width) << c.text;
    }
  }
}

TEST_F(LiveViewTest, ResultsOnly) {
  to_running(false);
  size(120);
  EXPECT_EQ(view(), header(120, "alice ●") +
                        "\n\n"
                        "✓ Connected — Session Active\n"
                        "Match: m1\n"
                        "⏱  3m7s\n"
                        "\n"
                        "Results-only match\n" +
                        boxed({"AI proxy is disabled. Run your agent normally and save the result in:", "/w/src"}) +
                        "\n"
                        "Workspace: /w\n"
                        "Task: /w/tasks/TASK.md\n"
                        "Submit from: /w/src\n"
                        "\n"
                        "s submit results • 1 report stop • 2 report resume • 3 report continue • q quit\n");
  key("s");
  EXPECT_EQ(view(), header(120, "alice ●") +
                        "\n\n"
                        "✓ Session finished\n"
                        "⏱  3m7s\n"
                        "\n"
                        "⠋ Collecting and submitting results...\n");
}

TEST_F(LiveViewTest, Waves) {
  to_running();
  size(80);
  const std::string in4m5s = format_rfc3339(rec->now.add(std::chrono::minutes(4) + seconds(5)));
  send(WaveStatusMsg{2, 5, "active", "Caching \x1b[1mlayer", "tasks/WAVE2.md", in4m5s, g});
  std::string v = view();
  EXPECT_NE(v.find("\nCurrent wave: Wave 2/5 - Caching layer\n"
                   "████████████░░░░░░░░░░░░░░░░░░\n"
                   "Current assignment: /w/tasks/WAVE2.md\n"
                   "Next wave: Wave 3 in 4m 05s\n"
                   "\n"
                   "Workspace: /w\n"
                   "Base task: /w/tasks/TASK.md\n"
                   "Submit from: /w/src\n"),
            std::string::npos)
      << v;
  EXPECT_TRUE(v.ends_with("\ns finish wave • v env vars • c copy env • q quit • ? more\n"))
      << v;
  // The next wave's time has passed.
  send(WaveStatusMsg{2, 5, "active", "Caching layer", "tasks/WAVE2.md", format_rfc3339(rec->now.add(-seconds(1))), g});
  EXPECT_TRUE(shows("Next wave: Wave 3 ready after all active players finish\n"));
  key("s");
  v = view();
  EXPECT_TRUE(v.ends_with("\n\nWaiting for next wave...\nv env vars • c copy env • q quit • ? more\n"))
      << v;
  // The base wave, a wave bar at 1 of 4, and a narrow terminal.
  send(WaveStatusMsg{0, 4, "", "", "", "", g});
  EXPECT_TRUE(shows("\nCurrent wave: Base\n" + repeat("░", 30) + "\nCurrent assignment: /w/tasks/TASK.md\n\n"));
  send(WaveStatusMsg{1, 4, "", "", "", "", g});
  EXPECT_TRUE(shows("\nCurrent wave: Wave 1/4\n" + repeat("█", 8) + repeat("░", 22) + "\n"));
  size(25);
  EXPECT_TRUE(shows("\nCurrent wave: Wave 1/4\n" + repeat("█", 3) + repeat("░", 7) + "\n"));
}

TEST_F(LiveViewTest, CollectingAndSubmitted) {
  to_running();
  count_events();
  size(80);
  send(CollectingMsg{g});
  live().liveStats()->APIRequests = 99;  // frozen: the summary keeps 4
  EXPECT_EQ(view(), header(80, "alice ●") +
                        "\n\n"
                        "✓ Session finished\n"
                        "⏱  3m7s\n"
                        "\n"
                        "Event Summary\n"
                        " API 4   Resp 3   Tools 3\n"
                        "Tokens: 1200 in / 300 out\n"
                        "Tokens/s " +
                        std::string(37, ' ') +
                        "▁█▄\n"
                        "\n"
                        "Tool use " + repeat("█", 7) + repeat("░", 17) + " 30%\n"
                        "\n"
                        "⠋ Collecting and submitting results...\n");
  send(SubmittedMsg{12, 40, g});
  EXPECT_EQ(view(), header(80, "alice ○") + "\n\n" +
                        boxed({"✓ Submission Complete", "", "Match: m1", "Files submitted: 12", "Time elapsed: 3m7s", "",
                               " API 4   Resp 3   Tools 3", "Tokens: 1200 in / 300 out",
                               "Tokens/s " + std::string(37, ' ') + "▁█▄", "",
                               "Tool use " + repeat("█", 7) + repeat("░", 17) + " 30%", "",
                               "↗ https://srv.example/match/m1", "", "Scores will be available on the match page",
                               "once the organizer runs evaluation."}) +
                        "\n\nr rejoin • n new match • q quit\n");
  send(EvalStatusUpdateMsg{"evaluating", g});
  EXPECT_TRUE(shows("⏳ Results are being calculated..."));
  EXPECT_TRUE(shows("│  Check the match page for scores."));
  send(EvalStatusUpdateMsg{"eval_error", g});
  EXPECT_TRUE(shows("│  Evaluation failed. Check the match page for details."));
  // Quitting from here still draws the screen.
  key("q");
  EXPECT_TRUE(shows("Submission Complete"));
}

TEST_F(LiveViewTest, EndingsOfAMatch) {
  struct Case {
    std::string name;
    std::function<void(LiveViewTest&)> end;
    std::string heading;
    std::string tail;  // the evaluation line
    std::string footer;
  };
  const Case cases[] = {
      {"kicked", [](LiveViewTest& t) { t.send(KickedMsg{t.g}); }, "✕ You were kicked from the match",
       "Match has been closed by the organizer.", "n new match • q quit"},
      {"left", [](LiveViewTest& t) { t.send(LeftMsg{t.g}); }, "✕ You left the match",
       "Match has been closed by the organizer.", "n new match • q quit"},
      {"closed while evaluating",
       [](LiveViewTest& t) {
         t.send(MatchClosedMsg{t.g});
         t.send(EvalStatusUpdateMsg{"evaluating", t.g});
       },
       "■ Match Closed", "Match has been closed by the organizer.", "n new match • q quit"},
      {"collected and evaluated",
       [](LiveViewTest& t) {
         t.send(MatchCollectedMsg{t.g});
         t.send(SubmittedMsg{2, 5, t.g});
         t.send(EvalStatusUpdateMsg{"evaluated", t.g});
       },
       "✓ Evaluation Complete", "✓ Scores available on the match page.", "n new match • q quit"},
      {"completed before joining", [](LiveViewTest& t) { t.send(MatchCompletedMsg{"m1", "evaluating", t.g}); },
       "⏳ Evaluation In Progress", "⏳ Results are being calculated...", "n new match • q quit"},
      {"collected", [](LiveViewTest& t) { t.send(MatchCompletedMsg{"m1", "", t.g}); }, "✓ Results Collected",
       "Scores will be available on the match page", "n new match • q quit"},
  };
  for (const auto& c : cases) {
    to_running();
    size(100);
    // The page link needs the match's submission or completion.
    c.end(*this);
    if (live().matchPageURL().empty()) send(SubmittedMsg{0, 0, g});
    const std::string v = view();
    EXPECT_NE(v.find("│  " + c.heading), std::string::npos) << c.name << "\n" << v;
    EXPECT_NE(v.find("│  Match: m1"), std::string::npos) << c.name;
    EXPECT_EQ(v.find("Files submitted"), std::string::npos) << c.name;
    EXPECT_NE(v.find("│  " + c.tail), std::string::npos) << c.name << "\n" << v;
    EXPECT_TRUE(v.ends_with("\n\n" + c.footer + "\n")) << c.name << "\n" << v;
  }
  // Without a page address the box ends with an empty line.
  to_running();
  send(LeftMsg{g});
  EXPECT_TRUE(view().starts_with(header(0, "alice ○") + "\n\n" +
                                 boxed({"✕ You left the match", "", "Match: m1", ""})))
      << view();
}

TEST_F(LiveViewTest, ErrorScreen) {
  to_running();
  size(80);
  send(ErrorMsg{Error("receive files: \x1b[31mdisk full"), PhaseReceivingFiles, true, g});
  EXPECT_EQ(view(), header(80, "alice ●") +
                        "\n\n"
                        "Error during Receiving Files\n"
                        "\n"
                        "receive files: disk full\n"
                        "\n"
                        "r rejoin • n new match • q quit\n");
  send(ErrorMsg{Error("receive files: disk full"), static_cast<Phase>(77), true, g});
  EXPECT_TRUE(shows("Error during Unknown\n"));
}

TEST_F(LiveViewTest, QuittingClearsTheScreen) {
  to_running();
  key("q");
  EXPECT_EQ(model->view(), "");
}

// A few screens with their escape sequences, on a 256-colour terminal.
TEST_F(LiveViewTest, Colours) {
  ui::DefaultProfileOverride c256{ui::ColorProfile::ansi256()};
  to_running();
  size(80);
  const std::string raw = model->view();
  // The header: a bold label on the primary colour, the user in bold, a green dot.
  EXPECT_TRUE(raw.starts_with("\x1b[48;5;99m \x1b[0m\x1b[1;38;5;231;48;5;99mbrelvox\x1b[0m\x1b[48;5;99m \x1b[0m")) << raw.substr(0, 60);
  EXPECT_NE(raw.find("\x1b[1;38;5;231malice\x1b[0m \x1b[38;5;36m●\x1b[0m\n"), std::string::npos)
      << raw.substr(0, 200);
  // Keys and values of key-value lines, and the footer's keys.
  EXPECT_NE(raw.find("\x1b[38;5;247mMatch: \x1b[0m\x1b[1;38;5;231mm1\x1b[0m"), std::string::npos);
  EXPECT_NE(raw.find("\x1b[1;38;5;231ms\x1b[0m"), std::string::npos);
  // An error is drawn in bold red and the connection dot turns red.
  send(ErrorMsg{Error("boom"), PhaseRunning, false, g});
  const std::string err = model->view();
  EXPECT_NE(err.find("\x1b[1;38;5;203mError during Running\x1b[0m"), std::string::npos) << err;
  EXPECT_NE(err.find("\x1b[1;38;5;203m●\x1b[0m"), std::string::npos) << err;
}

}  // namespace
}  // namespace brelvox::tui
