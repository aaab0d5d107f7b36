#include "tui/challenge_proxy_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "client/challenge/challenge_prompts.h"
#include "client/credentials.h"
#include "ui/color.h"
#include "ui/key.h"
#include "ui/layout.h"
#include "ui/pty_terminal.h"

namespace brelvox::tui {
namespace {

using namespace std::chrono_literals;
using client::ChallengeProxyEventSummary;
using client::ChallengeProxySnapshot;
using ui::testing::PtyTerminal;
using ui::testing::VtermScreen;

const client::ProxyEventSessionInfo kInfo{.Addr = "127.0.0.1:8787",
                                          .CACertPath = "/home/p/.brelvox/mitm-ca/ca.pem",
                                          .ExtraCACertPath = "",
                                          .EnvFilePath = ""};

ChallengeProxyEventSummary summary(std::int64_t index, std::string kind, std::string agent, std::string model,
                                   std::string tool = "", std::int64_t output_tokens = 0) {
  ChallengeProxyEventSummary s;
  s.Index = index;
  s.EventKind = std::move(kind);
  s.AgentType = std::move(agent);
  s.Model = std::move(model);
  s.ToolName = std::move(tool);
  s.OutputTokens = output_tokens;
  return s;
}

ChallengeProxySnapshot connected() {
  ChallengeProxySnapshot s;
  s.SessionID = "sess-1";
  s.Connected = true;
  return s;
}

// What a running observation hands the view, changed by the test.
struct FakeObservation {
  std::mutex mu;
  ChallengeProxySnapshot snapshot = connected();
  std::vector<ChallengeProxyEventSummary> events;
  int snapshot_calls = 0;

  challengeProxySnapshotFunc snapshots() {
    return [this] {
      std::lock_guard lk(mu);
      ++snapshot_calls;
      return snapshot;
    };
  }
  challengeProxyEventsFunc recent() {
    return [this] {
      std::lock_guard lk(mu);
      return events;
    };
  }
};

class ChallengeProxyView : public ::testing::Test {
 protected:
  void SetUp() override { client::SetProfile(""); }

  challengeProxyModel model(bool offer_submit = false) {
    auto m = newChallengeProxyModel(kInfo, obs.snapshot, 1s, obs.snapshots(), obs.recent());
    m.offerSubmit = offer_submit;
    m.copyText = [this](std::string_view text) -> Status {
      if (copy_fails) return fail(Error("no clipboard"));
      copied.emplace_back(text);
      return {};
    };
    return m;
  }

  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
  FakeObservation obs;
  bool copy_fails = false;
  std::vector<std::string> copied;
};

TEST_F(ChallengeProxyView, ExitKeys) {
  struct Case {
    bool offer;
    const char* key;
    const char* intent;
  };
  const Case cases[] = {
      {false, "ctrl+c", "stop"}, {false, "q", "stop"}, {false, "esc", "stop"},
      {true, "ctrl+c", "offer_submit"}, {true, "q", "stop"}, {true, "esc", "stop"},
  };
  for (const auto& c : cases) {
    auto m = model(c.offer);
    auto cmd = m.update(ui::key(c.key));
    EXPECT_EQ(m.exitIntent, c.intent) << c.offer << " " << c.key;
    EXPECT_TRUE(ui::msg_is<ui::QuitMsg>(cmd.run())) << c.key;
  }
  auto m = model(false);
  EXPECT_TRUE(m.view().ends_with("\n\nv env vars · c copy env · q/esc/ctrl+c stop and drain"));
  m.offerSubmit = true;
  EXPECT_TRUE(m.view().ends_with("\n\nv env vars · c copy env · q/esc stop · ctrl+c drain and submit"));
}

TEST_F(ChallengeProxyView, EnvironmentKeysAndCopyFailure) {
  auto m = model();
  EXPECT_EQ(m.environment.ProxyAddr, "127.0.0.1:8787");
  (void)m.update(ui::key("V"));
  EXPECT_TRUE(m.envExpanded);
  (void)m.update(ui::key("v"));
  EXPECT_FALSE(m.envExpanded);

  (void)m.update(ui::key("C"));
  EXPECT_TRUE(m.envCopied);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0], ProxyEnvClipboardText(m.environment));
  EXPECT_NE(m.view().find("Copied to clipboard"), std::string::npos);

  copy_fails = true;
  (void)m.update(ui::key("c"));
  EXPECT_FALSE(m.envCopied);
  EXPECT_EQ(m.copyError, "Clipboard copy failed");
  EXPECT_NE(m.view().find("Clipboard copy failed\n"), std::string::npos);
  (void)m.update(ui::key("x"));
  (void)m.update(challengeProxyTickMsg{});
  EXPECT_EQ(m.copyError, "Clipboard copy failed");
  (void)m.update(ui::key("v"));
  EXPECT_EQ(m.copyError, "");

  (void)m.update(ui::key("c"));
  copy_fails = false;
  (void)m.update(ui::key("c"));
  EXPECT_EQ(m.copyError, "");
  EXPECT_TRUE(m.envCopied);
}

TEST_F(ChallengeProxyView, TicksRefreshFromTheSources) {
  auto m = model();
  EXPECT_EQ(m.interval, 1s);
  auto first = m.init();
  ASSERT_EQ(first.kind(), ui::Cmd::Kind::Tick);
  EXPECT_EQ(first.delay(), 1s);
  EXPECT_TRUE(ui::msg_is<challengeProxyTickMsg>(first.run()));

  obs.snapshot.EventsHandled = 7;
  obs.snapshot.Qualifies = true;
  obs.events = {summary(7, "assistant_message", "codex", "gpt-5")};
  EXPECT_EQ(m.snapshot.EventsHandled, 0);
  (void)m.update(ui::WindowSizeMsg{200, 40});
  auto next = m.update(challengeProxyTickMsg{});
  EXPECT_EQ(next.kind(), ui::Cmd::Kind::Tick);
  EXPECT_EQ(m.snapshot.EventsHandled, 7);
  const std::string v = m.view();
  EXPECT_NE(v.find("Live observation: connected · capture unknown\nDelivery: events 7 · acknowledged 0 · pending 0 · "
                   "dropped 0\n"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("Recent events (1)"), std::string::npos) << v;
  EXPECT_NE(v.find("agent=codex · model=gpt-5"), std::string::npos) << v;
  EXPECT_NE(v.find("Observed model evidence qualifies."), std::string::npos);

  auto defaulted = newChallengeProxyModel(kInfo, {}, 0s, {}, {});
  EXPECT_EQ(defaulted.interval, 1s);
  (void)defaulted.update(challengeProxyTickMsg{});  // no sources: nothing changes
  EXPECT_EQ(defaulted.snapshot, ChallengeProxySnapshot{});
}

TEST_F(ChallengeProxyView, Layout) {
  obs.snapshot.SessionID = "sess-\x1b[2J\x1b[31m1\x07";
  obs.snapshot.CaptureCompleteness = "complete";
  auto m = model();
  (void)m.update(ui::WindowSizeMsg{120, 40});
  const std::string v = m.view();
  EXPECT_TRUE(v.starts_with("Challenge proxy\n\nSession: sess-1\nProxy: 127.0.0.1:8787\n"
                            "Live observation: connected · capture complete\n"
                            "Delivery: events 0 · acknowledged 0 · pending 0 · dropped 0\n\nQuick Start\n"))
      << v;
  EXPECT_EQ(v.find("\x1b"), std::string::npos);
  EXPECT_NE(v.find("\nEvidence is evaluated during submission; models are requested only if needed.\n\n"),
            std::string::npos);
  EXPECT_EQ(v.find("Recent events"), std::string::npos);  // none yet

  (void)m.update(ui::WindowSizeMsg{0, 5});
  EXPECT_EQ(m.width, 1);
}

TEST_F(ChallengeProxyView, ATerminalTooShortForEveryEventKeepsTheNewestAndTheCounters) {
  for (int i = 1; i <= 8; ++i) obs.events.push_back(summary(i, "assistant_message", "codex", "gpt-5"));
  auto m = model();
  (void)m.update(ui::WindowSizeMsg{80, 24});
  std::string v = m.view();
  EXPECT_LE(ui::height(v), 24) << v;
  EXPECT_TRUE(v.starts_with("Challenge proxy\n")) << v;
  // The oldest leave first.
  EXPECT_EQ(v.find("    1 \u25cf"), std::string::npos) << v;
  EXPECT_NE(v.find("    8 \u25cf"), std::string::npos) << v;

  (void)m.update(ui::key("v"));  // the environment block takes the room
  v = m.view();
  EXPECT_NE(v.find("Live observation: connected"), std::string::npos) << v;
  EXPECT_EQ(v.find("Recent events"), std::string::npos) << v;

  (void)m.update(ui::WindowSizeMsg{80, 60});
  v = m.view();
  EXPECT_NE(v.find("Recent events (8)"), std::string::npos) << v;
}

// At 80 and 120 columns, 24 rows, whatever is shown: every line fits, the
// title and the state stay on screen, and the long hint is wrapped whole.
TEST_F(ChallengeProxyView, EveryLineFitsAndTheStateStaysVisible) {
  for (int i = 1; i <= 8; ++i) obs.events.push_back(summary(i, "assistant_message", "codex", "gpt-5", "Bash", 12));
  obs.snapshot.EventsHandled = 1234567;
  obs.snapshot.AcknowledgedEvents = 1234000;
  obs.snapshot.PendingEvents = 567;
  obs.snapshot.DroppedEvents = 3;
  obs.snapshot.CaptureCompleteness = "partial";
  obs.snapshot.Qualifies = true;
  obs.snapshot.Connected = false;
  obs.snapshot.ConnectionEnded = true;
  obs.snapshot.ConnectionError = "challenge observation session is no longer open";
  for (int width : {80, 120}) {
    for (bool expanded : {false, true}) {
      for (bool offer : {false, true}) {
        SCOPED_TRACE(::testing::Message() << width << " columns, expanded " << expanded << ", offer " << offer);
        auto m = model();
        m.offerSubmit = offer;
        (void)m.update(ui::WindowSizeMsg{width, 24});
        (void)m.update(challengeProxyTickMsg{});
        if (expanded) (void)m.update(ui::key("v"));
        const std::string v = m.view();
        EXPECT_LE(ui::height(v), 24) << v;
        for (std::string_view line : ui::split_lines(v)) EXPECT_LE(ui::width(line), width) << line;
        EXPECT_TRUE(v.starts_with("Challenge proxy\n")) << v;
        EXPECT_NE(v.find("Live observation: connection ended · capture partial\n"), std::string::npos) << v;
        EXPECT_NE(v.find("pending 567 · dropped 3"), std::string::npos) << v;
        EXPECT_NE(v.find("connection ended: challenge observation session is no longer open"), std::string::npos) << v;
        std::string joined = v;
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        EXPECT_NE(joined.find("Submit will use all observed models automatically; no model prompt."),
                  std::string::npos)
            << v;
        EXPECT_NE(v.find(offer ? "ctrl+c drain and submit" : "q/esc/ctrl+c stop and drain"), std::string::npos) << v;
        if (expanded) {
          // Without a script the assignments are too many for 24 rows: those
          // that fit, and where the rest are.
          EXPECT_NE(v.find("$env:HTTPS_PROXY = 'http://127.0.0.1:8787'"), std::string::npos) << v;
          EXPECT_NE(v.find("more lines; c copies them all"), std::string::npos) << v;
        }
      }
    }
  }
}

TEST(ChallengeProxyViewText, Fields) {
  ui::DefaultProfileOverride plain(ui::ColorProfile::none());
  EXPECT_EQ(challengeProxyTUIField("Proxy", "127.0.0.1:8787", 80), "Proxy: 127.0.0.1:8787");
  EXPECT_EQ(challengeProxyTUIField("Proxy", "127.0.0.1:8787", 12), "Proxy: 127.…");
  EXPECT_EQ(challengeProxyTUIField("Proxy", "127.0.0.1:8787", 3), "Proxy: …");
}

TEST(ChallengeProxyViewText, EventSummaries) {
  struct Case {
    ChallengeProxyEventSummary summary;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {summary(0, "user_message", "", ""), 80, "captured"},
      {summary(0, "", "unknown", "gpt-5"), 80, "model=gpt-5"},
      {summary(0, "", "claude", "", "Bash", 3), 80,
       "agent=claude · tool=Bash · tokens in=0 cached=0 out=3 reasoning=0"},
      {summary(0, "", "claude", "claude-sonnet-4.5"), 12, "agent=claud…"},
  };
  for (const auto& c : cases) EXPECT_EQ(challengeProxyEventSummaryText(c.summary, c.width), c.want);

  ui::DefaultProfileOverride plain(ui::ColorProfile::none());
  const std::vector<ChallengeProxyEventSummary> events = {
      summary(1, "assistant_message", "claude", "claude-sonnet-4.5-long")};
  const std::string narrow = challengeProxyEventList(events, 20);
  EXPECT_NE(narrow.find("agent=claud…"), std::string::npos) << narrow;
  const std::string wide = challengeProxyEventList(events, 200);
  EXPECT_NE(wide.find("agent=claude · model=claude-sonnet-4.5-long"), std::string::npos) << wide;
}

TEST(ChallengeProxyUI, RefusesWithoutATerminal) {
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto got = runChallengeProxyUI(Context::background(), in.get(), out.get(), kInfo, {}, 1s, true, {}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), client::errChallengeNeedsTerminal));
  EXPECT_TRUE(got.error().text().starts_with("run challenge proxy UI: "));
}

// The view in a terminal of its own, with no clipboard program to be found.
class ChallengeProxyUIInTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("PATH", "/nonexistent-brelvox-test", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::future<Result<challengeProxyExitIntent>> start(PtyTerminal& pty, const Context& ctx, bool offer) {
    return std::async(std::launch::async, [&pty, ctx, offer, this] {
      return runChallengeProxyUI(ctx, pty.slave(), pty.slave(), kInfo, obs.snapshot, 50ms, offer, obs.snapshots(),
                                 obs.recent());
    });
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  FakeObservation obs;
};

TEST_F(ChallengeProxyUIInTerminal, KeysAndEveryExit) {
  PtyTerminal pty(30, 100);
  auto done = start(pty, Context::background(), true);
  ASSERT_TRUE(pty.wait_for_text("Challenge proxy", 20s));
  pty.with_screen([](const VtermScreen& s) { EXPECT_TRUE(s.alt_screen()); });

  {
    std::lock_guard lk(obs.mu);
    obs.snapshot.EventsHandled = 3;
    obs.events = {summary(3, "tool_use", "codex", "", "shell")};
  }
  ASSERT_TRUE(pty.wait_for_text("events 3", 20s));
  ASSERT_TRUE(pty.wait_for_text("agent=codex · tool=shell", 20s));

  pty.type("v");
  ASSERT_TRUE(pty.wait_for_text("HTTPS_PROXY", 20s));
  pty.type("c");
  ASSERT_TRUE(pty.wait_for_text("Clipboard copy failed", 20s));
  pty.type("\x03");
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "offer_submit");
  EXPECT_TRUE(pty.wait_for([](const VtermScreen& s) { return !s.alt_screen() && s.cursor_visible(); }, 20s));

  PtyTerminal second(30, 100);
  done = start(second, Context::background(), true);
  ASSERT_TRUE(second.wait_for_text("ctrl+c drain and submit", 20s));
  second.type("q");
  got = done.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "stop");
  EXPECT_TRUE(second.wait_for([](const VtermScreen& s) { return !s.alt_screen(); }, 20s));

  PtyTerminal third(30, 100);
  auto [ctx, cancel] = with_cancel(Context::background());
  done = start(third, ctx, false);
  ASSERT_TRUE(third.wait_for_text("q/esc/ctrl+c stop and drain", 20s));
  cancel();
  got = done.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "stop");
  EXPECT_TRUE(third.wait_for([](const VtermScreen& s) { return !s.alt_screen(); }, 20s));
}

}  // namespace
}  // namespace brelvox::tui
