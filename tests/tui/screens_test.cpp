// Each screen on its own, under a host that records the hand-overs it asks
// for: what a screen decides itself and where it hands the player on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/terminal_safe.h"
#include "recording_config.h"
#include "tui/activity_menu.h"
#include "tui/live_match.h"
#include "tui/match_lobby.h"
#include "tui/match_url_input.h"
#include "tui/sign_in_screen.h"
#include "ui/color.h"
#include "ui/layout.h"

namespace brelvox::tui {
namespace {

// Records every hand-over as one line ("startConnection ws://x catalog").
class RecordingHost final : public ScreenHost {
 public:
  SharedState state;
  std::vector<std::string> calls;

  SharedState& shared() override { return state; }
  ui::Cmd startConnection(std::string_view url, std::string_view source) override {
    return note("startConnection " + std::string(url) + " " + std::string(source));
  }
  ui::Cmd signOut() override { return note("signOut"); }
  ui::Cmd expireSession() override { return note("expireSession"); }
  ui::Cmd openLobby() override { return note("openLobby"); }
  ui::Cmd openUrlInput() override { return note("openUrlInput"); }
  void openActivity() override { (void)note("openActivity"); }
  ui::Cmd leaveMatch(After where) override {
    static constexpr const char* names[] = {"Lobby", "Activity", "UrlInput"};
    return note(std::string("leaveMatch ") + names[static_cast<int>(where)]);
  }
  ui::Cmd connectionFailed(std::string_view source, const std::string& error) override {
    return note("connectionFailed " + std::string(source) + " " + error);
  }

 private:
  ui::Cmd note(std::string call) {
    calls.push_back(std::move(call));
    return nullptr;
  }
};

class ScreensTest : public ::testing::Test {
 protected:
  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  RecordingHost host;
};

TEST_F(ScreensTest, SignInSendsTheServerItNormalised) {
  SignInScreen s(recording_config(rec).LoginFunc);
  s.start("");
  for (const char* k : {"srv.example/", "enter", "bob", "enter", "pw", "enter"}) {
    const std::string key = k;
    (void)s.update(key == "enter" ? ui::Msg(ui::key("enter")) : ui::Msg(ui::paste(key)), host);
  }
  EXPECT_EQ(host.state.serverURL, "https://srv.example");
  ASSERT_EQ(rec->logins.size(), 1u);
  EXPECT_EQ(rec->logins[0].server, "https://srv.example");
  EXPECT_TRUE(s.loginLoading());
  EXPECT_TRUE(host.calls.empty());
  // The form starts over at the server, filled in, with nothing loading.
  (void)s.restart("https://srv.example");
  EXPECT_EQ(s.loginStep(), 0);
  EXPECT_FALSE(s.loginLoading());
  EXPECT_EQ(s.usernameInput().value(), "");
  EXPECT_TRUE(s.serverInput().focused());
}

TEST_F(ScreensTest, ActivityMenuHandsEachChoiceOn) {
  struct Case {
    int downs;
    std::string call;  // empty: the interface ends
    std::string activity;
  };
  const Case cases[] = {
      {0, "openLobby", "match"},
      {1, "openUrlInput", "match"},
      {2, "startConnection ws://srv/ws/last reconnect", "match"},
      {3, "", "challenge"},
  };
  for (const auto& c : cases) {
    host = RecordingHost();
    host.state.lastMasterURL = "ws://srv/ws/last";
    ActivityMenu menu;
    for (int i = 0; i < c.downs; ++i) (void)menu.update(ui::key("down"), host);
    const ui::Cmd cmd = menu.update(ui::key("enter"), host);
    EXPECT_EQ(host.state.selectedActivity, c.activity) << c.downs;
    if (c.call.empty()) {
      EXPECT_TRUE(is_quit(cmd));
      EXPECT_TRUE(host.state.quitting);
      EXPECT_TRUE(host.calls.empty());
    } else {
      EXPECT_EQ(host.calls, std::vector<std::string>{c.call}) << c.downs;
    }
  }
  host = RecordingHost();
  ActivityMenu menu;
  (void)menu.update(ui::key("ctrl+l"), host);
  EXPECT_EQ(host.calls, std::vector<std::string>{"signOut"});
}

TEST_F(ScreensTest, LobbyJoinsTheHighlightedRowOnly) {
  MatchLobby lobby(recording_config(rec).LoadMatchesFunc, false);
  host.state.height = 40;
  (void)lobby.open(host.state.spinner);  // generation 1 outstanding
  EXPECT_EQ(rec->loads, (std::vector<std::uint64_t>{1}));
  (void)lobby.update(ui::key("enter"), host);  // nothing to join while loading
  EXPECT_TRUE(host.calls.empty());
  lobby.applyMatchesLoaded(MatchesLoadedMsg{1, {AvailableMatch{.ID = "a", .WebSocketURL = "ws://srv/ws/a"},
                                                AvailableMatch{.ID = "b", .WebSocketURL = "ws://srv/ws/b"}}},
                           host.state.height);
  (void)lobby.update(ui::key("j"), host);
  (void)lobby.update(ui::key("enter"), host);
  (void)lobby.update(ui::key("esc"), host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"startConnection ws://srv/ws/b catalog", "openActivity"}));
  // A 401 ends the login only where the caller allows it.
  (void)lobby.update(ui::key("r"), host);
  EXPECT_FALSE(lobby.applyMatchesLoadFailed(MatchesLoadFailedMsg{2, Error("HTTP 401"), true}, false));
  EXPECT_EQ(lobby.matchCatalogErr(), kSessionExpired);
  (void)lobby.update(ui::key("r"), host);
  EXPECT_TRUE(lobby.applyMatchesLoadFailed(MatchesLoadFailedMsg{3, Error("HTTP 401"), true}, true));
}

TEST_F(ScreensTest, UrlInputStartsTheTypedMatch) {
  MatchUrlInput input;
  (void)input.focus();
  host.state.selectedActivity = "match";
  (void)input.update(ui::paste("  ws://srv/ws/m  "), host);
  (void)input.update(ui::key("enter"), host);
  EXPECT_EQ(input.value(), "ws://srv/ws/m");
  input.showError("dial: refused");
  (void)input.update(ui::key("esc"), host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"startConnection ws://srv/ws/m manual", "openActivity"}));
  EXPECT_EQ(host.state.selectedActivity, "");
  EXPECT_EQ(input.inputErr(), "");
  EXPECT_FALSE(input.urlInput().focused());
}

TEST_F(ScreensTest, UrlInputWrapsALongErrorToTheWidth) {
  MatchUrlInput input;
  host.state.width = 80;
  const std::string err =
      "match server ws://other.example:9000 is not the server you signed in to (https://srv.example); "
      "sign in there first";
  input.showError(err);
  const std::string v = input.view(host.state);
  std::string joined;
  for (const auto& line : ui::split_lines(v)) {
    EXPECT_LE(ui::width(line), 80) << line;
    joined += stripANSI(line) + " ";
  }
  EXPECT_NE(joined.find("(https://srv.example);"), std::string::npos) << v;
  EXPECT_NE(joined.find("sign in there first"), std::string::npos) << v;
}

TEST_F(ScreensTest, LiveMatchLeavesForWhereTheMatchWasChosen) {
  struct Case {
    std::string source;
    std::string leave;   // after Esc
    std::string failed;  // after a failed connection
  };
  const Case cases[] = {
      {"catalog", "leaveMatch Lobby", "connectionFailed catalog dial: refused"},
      {"reconnect", "leaveMatch Activity", "connectionFailed reconnect dial: refused"},
      {"manual", "leaveMatch UrlInput", "connectionFailed manual dial: refused"},
  };
  for (const auto& c : cases) {
    host = RecordingHost();
    LiveMatch live(recording_config(rec));
    live.connect(c.source);
    live.startRun("ws://srv/ws/m", host.state);
    (void)live.update(ErrorMsg{Error("dial: refused"), PhaseConnecting, false, live.runGeneration()}, host);
    live.connect(c.source);
    live.startRun("ws://srv/ws/m", host.state);
    const RunGeneration before = live.runGeneration();
    (void)live.update(ui::key("esc"), host);
    EXPECT_EQ(host.calls, (std::vector<std::string>{c.failed, c.leave})) << c.source;
    // The run left behind can no longer move the screens.
    EXPECT_TRUE(live.staleRunMessage(ConnectedMsg{"ws://srv/ws/m", before})) << c.source;
    EXPECT_FALSE(live.staleRunMessage(ConnectedMsg{"ws://srv/ws/m", 0})) << c.source;
  }
  // An expired login: only for a match on the sign-in server's own origin.
  host = RecordingHost();
  host.state.serverURL = "http://srv";
  host.state.masterURL = "ws://srv/ws/m";
  LiveMatch live(recording_config(rec));
  live.connect("manual");
  (void)live.update(ErrorMsg{Error("ticket: unauthorized"), PhaseConnecting}, host);
  EXPECT_EQ(host.calls, std::vector<std::string>{"expireSession"});
}

}  // namespace
}  // namespace brelvox::tui
