#include "tui/model.h"

#include <gtest/gtest.h>

#include <optional>

#include "model_fixture.h"
#include "tui/proxy_env.h"
#include "ui/color.h"
#include "ui/spinner.h"

namespace brelvox::tui {
namespace {

using std::chrono::seconds;

class ModelTest : public ModelFixture {
 protected:
  void type(std::string_view text) { send(ui::paste(text)); }
  RunGeneration run() { return live().runGeneration(); }

  // Signed in, joined from the command line, and through to Running.
  void to_running(bool proxy = true) {
    cfg.HasToken = true;
    cfg.Username = "alice";
    cfg.ServerURL = "https://srv.example//";
    cfg.MasterURL = "wss://srv.example/ws/m1";
    make();
    send(ConnectedMsg{"wss://srv.example/ws/m1", run()});
    send(MatchInfoMsg{"m1", std::nullopt, run()});
    send(TimerStartedMsg{rec->now.add(-seconds(5)), run()});
    SessionReadyMsg ready;
    ready.ProxyDisabled = !proxy;
    ready.ProxyAddr = "127.0.0.1:8899";
    ready.WorkDir = "/w";
    ready.SrcDir = "/w/src";
    ready.Run = run();
    send(ready);
    ASSERT_EQ(phase(), PhaseRunning);
  }
};

TEST_F(ModelTest, ServerAddressNormalisation) {
  struct Case {
    std::string typed;
    std::string want;  // empty: the step does not advance
    bool insecure;
  };
  const Case cases[] = {
      {"srv.example//", "https://srv.example", false},
      {"  https://srv.example/ ", "https://srv.example", false},
      {"HTTPS://srv.example", "https://srv.example", false},
      {"HTTP://Srv.Example:8080/", "http://Srv.Example:8080", true},
      {"http://localhost:8080/", "http://localhost:8080", false},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", false},
      {"http://[::1]:80", "http://[::1]:80", false},
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    make();
    type(c.typed);
    key("enter");
    if (c.want.empty()) {
      EXPECT_EQ(signIn().loginStep(), 0) << c.typed;
      continue;
    }
    EXPECT_EQ(signIn().loginStep(), 1) << c.typed;
    EXPECT_EQ(shared().serverURL, c.want) << c.typed;
    EXPECT_EQ(signIn().serverInput().value(), c.want) << c.typed;
    EXPECT_EQ(model->view().find("sends your password unencrypted") != std::string::npos, c.insecure) << c.typed;
  }
}

TEST_F(ModelTest, SignInSteps) {
  make();
  EXPECT_EQ(phase(), PhaseLogin);
  EXPECT_TRUE(signIn().serverInput().focused());
  type("srv.example");
  key("enter");
  type("  bob  ");
  key("enter");
  EXPECT_EQ(signIn().usernameInput().value(), "bob");
  EXPECT_EQ(signIn().loginStep(), 2);
  // esc steps back and empties the password.
  type("x");
  key("esc");
  EXPECT_EQ(signIn().loginStep(), 1);
  EXPECT_TRUE(signIn().usernameInput().focused());
  key("enter");
  key("enter");  // empty password: nothing
  EXPECT_TRUE(rec->logins.empty());
  type(" pw ");
  key("enter");
  ASSERT_EQ(rec->logins.size(), 1u);
  EXPECT_EQ(rec->logins[0].server, "https://srv.example");
  EXPECT_EQ(rec->logins[0].user, "bob");
  EXPECT_EQ(rec->logins[0].password, " pw ");
  EXPECT_TRUE(signIn().loginLoading());
  // A second Enter while signing in sends nothing more.
  key("enter");
  EXPECT_EQ(rec->logins.size(), 1u);

  send(LoginFailedMsg{Error("invalid credentials")});
  EXPECT_FALSE(signIn().loginLoading());
  EXPECT_EQ(signIn().loginErr(), "invalid credentials");
  EXPECT_EQ(signIn().loginStep(), 2);
  EXPECT_EQ(signIn().passwordInput().value(), "");
  EXPECT_TRUE(signIn().passwordInput().focused());

  type("pw");
  key("enter");
  send(LoginSuccessMsg{"bob", "  ws://srv.example/ws/last ", "https://srv.example"});
  EXPECT_EQ(phase(), PhaseActivity);
  EXPECT_EQ(shared().loggedInUser, "bob");
  EXPECT_EQ(shared().lastMasterURL, "ws://srv.example/ws/last");
  EXPECT_EQ(rec->loads, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(lobby().matchesLoading());
}

TEST_F(ModelTest, StartsFromConfiguration) {
  // A known server starts at the user name.
  cfg.ServerURL = "https://srv.example";
  make();
  EXPECT_EQ(signIn().loginStep(), 1);
  EXPECT_TRUE(signIn().usernameInput().focused());
  EXPECT_FALSE(signIn().serverInput().focused());

  // Signed in with a match URL: straight to Connecting, without SaveMasterURL.
  cfg.HasToken = true;
  cfg.Username = "alice";
  cfg.MasterURL = "ws://srv.example/ws/m";
  make();
  EXPECT_EQ(phase(), PhaseConnecting);
  ASSERT_EQ(rec->starts.size(), 1u);
  EXPECT_EQ(rec->starts[0].url, "ws://srv.example/ws/m");
  EXPECT_EQ(rec->starts[0].player, "alice");
  EXPECT_NE(rec->starts[0].run, 0u);
  EXPECT_TRUE(rec->saved.empty());
  EXPECT_EQ(live().connectionSource(), "");

  // Signed in only: the activity menu with the catalog preloaded (generation 1).
  cfg.MasterURL.clear();
  rec->loads.clear();
  make();
  EXPECT_EQ(phase(), PhaseActivity);
  EXPECT_EQ(rec->loads, (std::vector<std::uint64_t>{1}));
}

TEST_F(ModelTest, SignInWithPendingMatchConnectsAtOnce) {
  // The sign-in form makes the server https: the match is wss there.
  cfg.MasterURL = "wss://srv.example/ws/m";
  make();
  type("srv.example");
  key("enter");
  type("bob");
  key("enter");
  type("pw");
  key("enter");
  send(LoginSuccessMsg{"bob", "", ""});
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_EQ(rec->saved, (std::vector<std::string>{"wss://srv.example/ws/m"}));
  ASSERT_EQ(rec->starts.size(), 1u);
  EXPECT_EQ(rec->starts[0].player, "bob");
  EXPECT_EQ(model->SelectedActivity(), "match");
}

TEST_F(ModelTest, ActivityMenu) {
  cfg.HasToken = true;
  make();
  for (int i = 0; i < 5; ++i) key("down");
  EXPECT_EQ(model->activityMenu().activityCursor(), 2);  // join, manual, challenge
  cfg.LastMasterURL = "ws://srv.example/ws/last";
  make();
  for (int i = 0; i < 5; ++i) key("j");
  EXPECT_EQ(model->activityMenu().activityCursor(), 3);
  key("k");
  EXPECT_EQ(model->activityMenu().activityCursor(), 2);
  key("enter");  // reconnect
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_EQ(live().connectionSource(), "reconnect");
  EXPECT_EQ(rec->starts.back().url, "ws://srv.example/ws/last");

  // A cursor pushed past the end is limited to the last entry.
  make();
  for (int i = 0; i < 9; ++i) key("down");
  EXPECT_TRUE(is_quit(key("enter")));
  EXPECT_EQ(model->SelectedActivity(), "challenge");

  // "join" with a load outstanding starts none; with rows held, none either.
  make();
  rec->loads.clear();
  key("enter");
  EXPECT_EQ(phase(), PhaseLobby);
  EXPECT_TRUE(rec->loads.empty());
  send(MatchesLoadedMsg{1, {AvailableMatch{.ID = "a"}}});
  key("esc");
  key("enter");
  EXPECT_TRUE(rec->loads.empty());
}

TEST_F(ModelTest, CatalogGenerations) {
  cfg.HasToken = true;
  make();  // generation 1 outstanding
  key("enter");  // join: lobby, load outstanding
  key("esc");
  key("down");
  key("enter");  // manual URL input
  ASSERT_EQ(phase(), PhaseInput);

  // An older generation changes nothing; the current one applies even here.
  send(MatchesLoadedMsg{0, {AvailableMatch{.ID = "old"}}});
  EXPECT_TRUE(lobby().matches().empty());
  EXPECT_TRUE(lobby().matchesLoading());
  send(MatchesLoadedMsg{1, {AvailableMatch{.ID = "a"}, AvailableMatch{.ID = "b"}}});
  EXPECT_EQ(lobby().matches().size(), 2u);
  EXPECT_FALSE(lobby().matchesLoading());

  // Refresh in the lobby: the answer of the older load is ignored.
  key("esc");
  key("enter");
  key("r");
  EXPECT_EQ(lobby().matchLoadGeneration(), 2u);
  key("r");  // outstanding: no second load
  EXPECT_EQ(rec->loads, (std::vector<std::uint64_t>{1, 2}));
  send(MatchesLoadFailedMsg{1, Error("stale"), true});
  EXPECT_EQ(phase(), PhaseLobby);
  send(MatchesLoadFailedMsg{2, Error("catalog: 500"), false});
  EXPECT_EQ(lobby().matchCatalogErr(), "catalog: 500");
  EXPECT_EQ(lobby().matches().size(), 2u);
}

TEST_F(ModelTest, UnauthorizedCatalogSignsOut) {
  cfg.HasToken = true;
  cfg.ServerURL = "https://srv.example";
  make();
  send(MatchesLoadFailedMsg{1, Error("catalog: HTTP 401"), true});
  EXPECT_EQ(phase(), PhaseLogin);
  EXPECT_EQ(signIn().loginErr(), kSessionExpired);
  EXPECT_EQ(signIn().serverInput().value(), "https://srv.example");
  EXPECT_EQ(signIn().loginStep(), 0);
  EXPECT_EQ(rec->logouts, 1);
  EXPECT_NE(model->view().find("Session expired — please log in again"), std::string::npos);
  // Results arriving at the sign-in form are stale by generation.
  send(MatchesLoadedMsg{1, {AvailableMatch{.ID = "a"}}});
  EXPECT_TRUE(lobby().matches().empty());
}

TEST_F(ModelTest, UnauthorizedCatalogDuringMatchKeepsTheMatch) {
  cfg.HasToken = true;
  make();
  key("down");
  key("enter");
  type("ws://srv.example/ws/m");
  key("enter");
  ASSERT_EQ(phase(), PhaseConnecting);
  send(MatchesLoadFailedMsg{1, Error("catalog: HTTP 401"), true});
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_EQ(rec->logouts, 0);
  EXPECT_FALSE(lobby().matchesLoading());
}

TEST_F(ModelTest, LobbyPaging) {
  cfg.HasToken = true;
  make();
  key("enter");
  std::vector<AvailableMatch> rows(50);
  for (int i = 0; i < 50; ++i) {
    rows[static_cast<std::size_t>(i)].ID = std::to_string(i);
    rows[static_cast<std::size_t>(i)].WebSocketURL = "ws://srv/ws/" + std::to_string(i);
  }
  send(MatchesLoadedMsg{1, rows});
  struct Case {
    int height;
    int page;
  };
  for (const Case c : {Case{14, 3}, Case{40, 28}, Case{0, 3}, Case{22, 10}}) {
    send(ui::WindowSizeMsg{80, c.height});
    key("home");
    key("pgdown");
    EXPECT_EQ(lobby().matchCursor(), std::min(c.page, 49)) << c.height;
  }
  // height 22: page 10; pgdown from the first row lands on row 11, the last shown.
  EXPECT_EQ(lobby().matchCursor(), 10);
  EXPECT_EQ(lobby().matchOffset(), 1);
  key("end");
  EXPECT_EQ(lobby().matchCursor(), 49);
  EXPECT_EQ(lobby().matchOffset(), 40);
  key("pgup");
  EXPECT_EQ(lobby().matchCursor(), 39);
  EXPECT_EQ(lobby().matchOffset(), 39);
  key("up");
  EXPECT_EQ(lobby().matchOffset(), 38);
  // A shrinking catalog pulls the cursor onto its last row.
  send(ui::KeyMsg(ui::key("r")));
  send(MatchesLoadedMsg{2, std::vector<AvailableMatch>(rows.begin(), rows.begin() + 5)});
  EXPECT_EQ(lobby().matchCursor(), 4);
  EXPECT_EQ(lobby().matchOffset(), 0);

  key("enter");
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_EQ(live().connectionSource(), "catalog");
  EXPECT_EQ(rec->starts.back().url, "ws://srv/ws/4");
  EXPECT_EQ(rec->saved.back(), "ws://srv/ws/4");
}

TEST_F(ModelTest, WavesAndSubmitKey) {
  to_running();
  send(WaveStatusMsg{2, 3, "active", "Caching", "", "", run()});
  key("s");
  key("S");
  key("ctrl+s");
  EXPECT_EQ(rec->actions, (std::vector<std::string>{"complete_wave"}));
  EXPECT_TRUE(live().wavePending());
  EXPECT_EQ(phase(), PhaseRunning);
  send(WaveStatusMsg{3, 3, "active", "Last", "tasks/WAVE3.md", "", run()});
  EXPECT_FALSE(live().wavePending());
  ui::Cmd c = key("s");
  EXPECT_EQ(rec->actions.back(), "submit");
  EXPECT_EQ(phase(), PhaseCollecting);
  EXPECT_EQ(shared().spinner.frames().frames, ui::mini_dot_frames().frames);
  EXPECT_EQ(timers_of<TickMsg>(c).size(), 1u);

  // Wave information: an unparsable time is zero; the base wave gets its task.
  send(WaveStatusMsg{0, 4, "", "", "", "not a time", run()});
  EXPECT_TRUE(live().waveNextAt().is_zero());
  EXPECT_EQ(live().waveTask(), "tasks/TASK.md");
  send(WaveStatusMsg{1, 4, "", "", "", "2027-01-15T10:00:00+01:00", run()});
  EXPECT_EQ(format_rfc3339(live().waveNextAt()), "2027-01-15T10:00:00+01:00");
}

TEST_F(ModelTest, ErrorsByRunnerPhase) {
  struct Case {
    std::string name;
    std::string source;  // how the match was chosen
    Phase runner;
    std::string err;
    Phase want;
    std::string server = "http://srv";  // the sign-in server
  };
  const Case cases[] = {
      {"expired login", "manual", PhaseConnecting, "ticket: unauthorized", PhaseLogin},
      // With no sign-in server known, the login was withheld from the match:
      // its refusal says nothing about the session.
      {"login withheld", "manual", PhaseConnecting, "handshake: unauthorized", PhaseInput, ""},
      {"Unauthorized is not the word", "manual", PhaseConnecting, "Unauthorized", PhaseInput},
      {"lobby connection", "catalog", PhaseConnecting, "dial: refused", PhaseLobby},
      {"typed URL", "manual", PhaseConnecting, "dial: refused", PhaseInput},
      {"lost while receiving", "manual", PhaseReceivingFiles, "read: EOF", PhaseConnecting},
      {"lost while waiting", "catalog", PhaseWaitingForStart, "read: EOF", PhaseConnecting},
      {"running", "manual", PhaseRunning, "proxy died", PhaseError},
      {"collecting", "manual", PhaseCollecting, "submit failed", PhaseError},
      {"unknown phase", "manual", static_cast<Phase>(42), "odd", PhaseError},
  };
  for (const auto& c : cases) {
    cfg.HasToken = true;
    cfg.ServerURL = c.server;
    make();
    if (c.source == "catalog") {
      key("enter");
      send(MatchesLoadedMsg{1, {AvailableMatch{.ID = "m", .WebSocketURL = "ws://srv/ws/m"}}});
      key("enter");
    } else {
      key("down");
      key("enter");
      type("ws://srv/ws/m");
      key("enter");
    }
    ASSERT_EQ(phase(), PhaseConnecting) << c.name;
    const std::size_t starts = rec->starts.size();
    ui::Cmd cmd = send(ErrorMsg{Error(c.err), c.runner, false, run()});
    EXPECT_EQ(phase(), c.want) << c.name;
    switch (c.want) {
      case PhaseLogin: EXPECT_EQ(signIn().loginErr(), kSessionExpired) << c.name; break;
      case PhaseLobby: EXPECT_EQ(lobby().matchCatalogErr(), "Connection failed: " + c.err) << c.name; break;
      case PhaseInput:
        EXPECT_EQ(input().inputErr(), c.err) << c.name;
        EXPECT_EQ(input().urlInput().value(), "ws://srv/ws/m") << c.name;
        EXPECT_TRUE(input().urlInput().focused()) << c.name;
        break;
      case PhaseConnecting: {
        // Rejoined after a back-off: the run starts when the timer fires.
        auto t = timers_of<RejoinMsg>(cmd);
        ASSERT_EQ(t.size(), 1u) << c.name;
        EXPECT_EQ(rec->starts.size(), starts) << c.name;
        send(t[0].msg);
        EXPECT_EQ(rec->starts.size(), starts + 1) << c.name;
        EXPECT_EQ(rec->starts.back().url, "ws://srv/ws/m") << c.name;
        break;
      }
      case PhaseError:
        EXPECT_EQ(live().lastErr()->text(), c.err) << c.name;
        EXPECT_EQ(live().errPhase(), c.runner) << c.name;
        break;
      default: break;
    }
  }
}

TEST_F(ModelTest, RejoinClearsTheMatch) {
  to_running();
  send(TickMsg{rec->now, live().resetEpoch()});
  send(TickMsg{rec->now, live().resetEpoch()});
  ASSERT_EQ(live().tokenHistory().size(), 2u);
  send(CollectingMsg{run()});
  // Back to a pre-running phase by a late message, then lost.
  send(MatchInfoMsg{"m1", WaveStatusMsg{1, 3}, run()});
  send(FileReceivedMsg{"a.txt", 3, run()});
  ui::Cmd cmd = send(ErrorMsg{Error("read: EOF"), PhaseReceivingFiles, false, run()});
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_TRUE(live().files().empty());
  EXPECT_FALSE(live().waveMode());
  EXPECT_TRUE(live().timerStarted().is_zero());
  EXPECT_TRUE(live().tokenHistory().empty());
  EXPECT_EQ(live().stats()->Total(), 0);
  EXPECT_EQ(shared().masterURL, "wss://srv.example/ws/m1");
  EXPECT_EQ(live().sessionWorkDir(), "/w");  // the proxy's paths stay
  EXPECT_EQ(shared().spinner.frames().frames, ui::dot_frames().frames);
}

TEST_F(ModelTest, RejoinBacksOffAndGivesUp) {
  to_running();
  const std::size_t starts = rec->starts.size();
  std::vector<std::chrono::nanoseconds> delays;
  for (int i = 0; i < kMaxRejoinAttempts; ++i) {
    ui::Cmd cmd = send(ErrorMsg{Error("read: EOF"), PhaseConnected, false, run()});
    auto t = timers_of<RejoinMsg>(cmd);
    ASSERT_EQ(t.size(), 1u);
    delays.push_back(t[0].delay);
    send(t[0].msg);
    send(ConnectedMsg{"wss://srv.example/ws/m1", run()});
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                           seconds(16)}));
  EXPECT_EQ(rec->starts.size(), starts + kMaxRejoinAttempts);
  ui::Cmd cmd = send(ErrorMsg{Error("read: EOF"), PhaseConnected, false, run()});
  EXPECT_TRUE(timers_of<RejoinMsg>(cmd).empty());
  EXPECT_EQ(phase(), PhaseError);
  EXPECT_EQ(live().lastErr()->text(), "gave up rejoining after 5 attempts: read: EOF");
  EXPECT_EQ(live().errPhase(), PhaseConnected);

  // "r" starts afresh, and reaching Running resets the count.
  key("r");
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_EQ(live().rejoinAttempts(), 0);
  send(ErrorMsg{Error("read: EOF"), PhaseConnected, false, run()});
  EXPECT_EQ(live().rejoinAttempts(), 1);
  send(SessionReadyMsg{.Run = run()});
  EXPECT_EQ(live().rejoinAttempts(), 0);
}

TEST_F(ModelTest, RejoinTimerOfAnAbandonedWaitIsIgnored) {
  to_running();
  ui::Cmd cmd = send(ErrorMsg{Error("read: EOF"), PhaseWaitingForStart, false, run()});
  auto t = timers_of<RejoinMsg>(cmd);
  ASSERT_EQ(t.size(), 1u);
  const std::size_t starts = rec->starts.size();
  key("esc");  // manual source: back to the URL input
  EXPECT_EQ(phase(), PhaseInput);
  send(t[0].msg);
  EXPECT_EQ(rec->starts.size(), starts);
}

TEST_F(ModelTest, LocalFailureShowsTheError) {
  to_running();
  send(ErrorMsg{Error("proxy event session: start proxy: bind: address in use"), PhaseWaitingForStart, true, run()});
  EXPECT_EQ(phase(), PhaseError);
  EXPECT_EQ(live().errPhase(), PhaseWaitingForStart);
}

TEST_F(ModelTest, RunningErrorFreezesStatistics) {
  to_running();
  auto counters = live().liveStats();
  counters->APIRequests = 7;
  ASSERT_TRUE(live().titleRunning());
  send(ErrorMsg{Error("boom"), PhaseRunning, false, run()});
  EXPECT_EQ(phase(), PhaseError);
  EXPECT_FALSE(live().titleRunning());
  EXPECT_EQ(live().stats()->APIRequests, 7);
  counters->APIRequests = 9;  // the runner counts on; the frozen copy stays
  EXPECT_EQ(live().stats()->APIRequests, 7);
  EXPECT_EQ(live().liveStats(), counters);
}

TEST_F(ModelTest, MessagesOfAnEarlierRunAreIgnored) {
  cfg.HasToken = true;
  make();
  key("down");
  key("enter");
  type("ws://srv/ws/m");
  key("enter");
  const RunGeneration first = run();
  key("esc");  // back to the input: that run is cancelled
  EXPECT_EQ(rec->disconnects, 1);
  type("ws://srv/ws/m2");
  key("enter");
  EXPECT_NE(run(), first);
  send(ConnectedMsg{"ws://srv/ws/m", first});
  EXPECT_EQ(phase(), PhaseConnecting);
  send(ErrorMsg{Error("dial"), PhaseConnecting, false, first});
  EXPECT_EQ(phase(), PhaseConnecting);
  send(ConnectedMsg{"ws://srv/ws/m2", run()});
  EXPECT_EQ(phase(), PhaseConnected);
  send(ConnectedMsg{"ws://srv/ws/m2", 0});  // untagged is taken
  EXPECT_EQ(phase(), PhaseConnected);
}

TEST_F(ModelTest, ErrorAfterEscIsIgnored) {
  cfg.HasToken = true;
  make();
  key("enter");
  send(MatchesLoadedMsg{1, {AvailableMatch{.ID = "m", .WebSocketURL = "ws://srv/ws/m"}}});
  key("enter");
  key("esc");
  EXPECT_EQ(phase(), PhaseLobby);
  EXPECT_EQ(rec->loads, (std::vector<std::uint64_t>{1, 2}));
  // Untagged too: the lobby does not handle runner errors.
  send(ErrorMsg{Error("context canceled"), PhaseConnecting});
  EXPECT_EQ(phase(), PhaseLobby);
  EXPECT_EQ(lobby().matchCatalogErr(), "");
}

TEST_F(ModelTest, EscFromReconnectLandsInTheMenu) {
  cfg.HasToken = true;
  cfg.LastMasterURL = "ws://srv/ws/last";
  make();
  key("down");
  key("down");
  key("enter");
  ASSERT_EQ(live().connectionSource(), "reconnect");
  EXPECT_FALSE(key("esc"));
  EXPECT_EQ(phase(), PhaseActivity);
  EXPECT_EQ(model->activityMenu().activityCursor(), 0);
  EXPECT_FALSE(input().urlInput().focused());
}

TEST_F(ModelTest, TicksKeepFortySamples) {
  to_running();
  auto counters = live().liveStats();
  const std::uint64_t chain = live().resetEpoch();
  for (int i = 1; i <= 45; ++i) {
    counters->InputTokens = i * 10;
    counters->OutputTokens = i;
    ui::Cmd c = send(TickMsg{rec->now, chain});
    ASSERT_EQ(timers_of<TickMsg>(c).size(), 1u);
  }
  ASSERT_EQ(live().tokenHistory().size(), 40u);
  EXPECT_EQ(live().tokenHistory().front(), 6 * 11);
  EXPECT_EQ(live().tokenHistory().back(), 45 * 11);

  // A chain of an earlier session ends and samples nothing.
  EXPECT_FALSE(send(TickMsg{rec->now, chain - 1}));
  EXPECT_EQ(live().tokenHistory().size(), 40u);

  // Chains end in Submitted.
  send(CollectingMsg{run()});
  EXPECT_TRUE(timers_of<TickMsg>(send(TickMsg{rec->now, chain})).size() == 1u);
  send(SubmittedMsg{3, 9, run()});
  EXPECT_FALSE(send(TickMsg{rec->now, chain}));
}

TEST_F(ModelTest, WaveBarWidths) {
  to_running();
  for (auto [w, want] : {std::pair{25, 10}, {45, 25}, {100, 30}, {0, 30}, {-3, 30}}) {
    send(ui::WindowSizeMsg{w, 40});
    EXPECT_EQ(live().waveProgress().width, want) << w;
  }
}

TEST_F(ModelTest, QuitKeys) {
  to_running();
  EXPECT_FALSE(key("ctrl+c"));
  EXPECT_EQ(phase(), PhaseRunning);
  EXPECT_TRUE(rec->actions.empty());
  EXPECT_TRUE(is_quit(key("q")));
  EXPECT_EQ(rec->actions, (std::vector<std::string>{"exit"}));
  EXPECT_FALSE(live().titleRunning());
  EXPECT_TRUE(shared().quitting);

  cfg.MasterURL = "ws://x/ws";
  make();
  send(ConnectedMsg{"ws://x/ws", run()});
  rec->actions.clear();
  EXPECT_TRUE(is_quit(key("ctrl+c")));
  EXPECT_TRUE(rec->actions.empty());
}

TEST_F(ModelTest, RunningKeys) {
  to_running();
  key("1");
  key("2");
  key("3");
  EXPECT_EQ(rec->actions, (std::vector<std::string>{"report_stop", "report_resume", "report_continue"}));
  key("v");
  EXPECT_TRUE(live().envExpanded());
  key("c");
  EXPECT_TRUE(live().envCopied());
  ASSERT_EQ(rec->clipboard.size(), 1u);
  EXPECT_EQ(rec->clipboard[0], ProxyEnvClipboardText({"127.0.0.1:8899", "", "", "", ""}));
  key("V");  // toggling clears the copy mark
  EXPECT_FALSE(live().envExpanded());
  EXPECT_FALSE(live().envCopied());
  rec->clipboard_fails = true;
  key("C");
  EXPECT_FALSE(live().envCopied());
  key("?");
  EXPECT_TRUE(shared().showFullHelp);

  // The block's state survives a reset into the next session.
  key("v");
  send(KickedMsg{run()});
  EXPECT_TRUE(live().kicked());
  EXPECT_TRUE(live().matchClosed());
  EXPECT_EQ(phase(), PhaseSubmitted);
  key("n");
  EXPECT_EQ(phase(), PhaseLobby);
  EXPECT_TRUE(live().envExpanded());
}

TEST_F(ModelTest, ResultsOnlySession) {
  to_running(false);
  EXPECT_FALSE(live().titleRunning());
  key("v");
  key("c");
  EXPECT_FALSE(live().envExpanded());
  EXPECT_TRUE(rec->clipboard.empty());
}

TEST_F(ModelTest, SubmittedLinkAndRejoin) {
  to_running();
  key("s");
  send(SubmittedMsg{4, 10, run()});
  EXPECT_EQ(phase(), PhaseSubmitted);
  EXPECT_EQ(live().matchPageURL(), "https://srv.example/match/m1");
  const std::size_t starts = rec->starts.size();
  key("r");
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_EQ(rec->starts.size(), starts + 1);

  // After a match that was already collected "r" does nothing.
  send(MatchCompletedMsg{"m9", "evaluated", run()});
  EXPECT_EQ(live().matchPageURL(), "https://srv.example/match/m9");
  EXPECT_EQ(live().matchID(), "");
  key("r");
  EXPECT_EQ(phase(), PhaseSubmitted);
  EXPECT_EQ(rec->starts.size(), starts + 1);
}

TEST_F(ModelTest, LogoutFromTheLobby) {
  cfg.HasToken = true;
  cfg.ServerURL = "https://srv.example";
  cfg.Username = "alice";
  make();
  key("enter");
  send(MatchesLoadedMsg{1, {AvailableMatch{.ID = "m"}}});
  key("ctrl+l");
  EXPECT_EQ(phase(), PhaseLogin);
  EXPECT_EQ(rec->logouts, 1);
  EXPECT_TRUE(lobby().matches().empty());
  EXPECT_EQ(shared().loggedInUser, "");
  EXPECT_EQ(lobby().matchLoadGeneration(), 2u);
  EXPECT_TRUE(signIn().serverInput().focused());
  EXPECT_EQ(signIn().serverInput().value(), "https://srv.example");
}

TEST_F(ModelTest, AMatchOnAnotherOriginIsRefusedBeforeDialling) {
  cfg.HasToken = true;
  cfg.ServerURL = "https://srv.example";
  cfg.Username = "alice";
  make();
  key("down");
  key("enter");
  type("ws://other.example:9000/ws/m");
  key("enter");
  EXPECT_EQ(phase(), PhaseInput);
  EXPECT_NE(input().inputErr().find("ws://other.example:9000"), std::string::npos) << input().inputErr();
  EXPECT_NE(input().inputErr().find("https://srv.example"), std::string::npos) << input().inputErr();
  EXPECT_TRUE(rec->starts.empty());
  EXPECT_TRUE(rec->saved.empty());
  EXPECT_EQ(rec->logouts, 0);
  EXPECT_EQ(shared().loggedInUser, "alice");

  // The same from the lobby; a row of the sign-in server's own origin joins.
  key("esc");
  key("up");
  key("enter");
  send(MatchesLoadedMsg{1,
                        {AvailableMatch{.ID = "x", .WebSocketURL = "wss://evil.example/ws/x"},
                         AvailableMatch{.ID = "m", .WebSocketURL = "wss://SRV.example:443/ws/m"}}});
  key("enter");
  EXPECT_EQ(phase(), PhaseLobby);
  EXPECT_NE(lobby().matchCatalogErr().find("wss://evil.example"), std::string::npos) << lobby().matchCatalogErr();
  EXPECT_TRUE(rec->starts.empty());
  key("down");
  key("enter");
  EXPECT_EQ(phase(), PhaseConnecting);
  EXPECT_EQ(rec->saved, (std::vector<std::string>{"wss://SRV.example:443/ws/m"}));
}

TEST_F(ModelTest, APlayersSignOutForgetsTheMatchAnExpiredSessionKeepsIt) {
  for (const bool byPlayer : {true, false}) {
    cfg.HasToken = true;
    cfg.ServerURL = "https://srv.example";
    make();
    key("down");
    key("enter");
    type("wss://srv.example/ws/m");
    key("enter");
    ASSERT_EQ(phase(), PhaseConnecting);
    const Error err(byPlayer ? "dial: refused" : "ticket: unauthorized");
    send(ErrorMsg{err, PhaseConnecting, false, run()});
    if (byPlayer) {
      ASSERT_EQ(phase(), PhaseInput);
      key("ctrl+l");
    }
    ASSERT_EQ(phase(), PhaseLogin) << byPlayer;
    const std::size_t starts = rec->starts.size();
    send(LoginSuccessMsg{"bob", "", "https://srv.example"});
    if (byPlayer) {
      EXPECT_EQ(phase(), PhaseActivity);
      EXPECT_EQ(rec->starts.size(), starts);
    } else {
      EXPECT_EQ(phase(), PhaseConnecting);
      ASSERT_EQ(rec->starts.size(), starts + 1);
      EXPECT_EQ(rec->starts.back().url, "wss://srv.example/ws/m");
    }
  }
}

TEST_F(ModelTest, InputKeys) {
  cfg.HasToken = true;
  make();
  key("down");
  key("enter");
  type("   ");
  key("enter");
  EXPECT_EQ(phase(), PhaseInput);
  key("ctrl+u");
  EXPECT_EQ(input().urlInput().value(), "");
  key("esc");
  EXPECT_EQ(phase(), PhaseActivity);
  EXPECT_EQ(model->SelectedActivity(), "");
}

}  // namespace
}  // namespace brelvox::tui
