// The proxy lifecycle with a fake proxy and a fake live view: what it writes
// in each mode, and that the proxy is stopped once, under a context of its
// own, on every way out.

#include "cmd/client/challenge_proxy_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "challenge_fakes.h"

namespace brelvox::cmd::testing {
namespace {

using namespace std::chrono_literals;

std::string runningLine(const client::ChallengeProxySnapshot& s) {
  return fmt::format("    running · connected · capture complete\n    events {} · acknowledged {} · pending {} · dropped 0\n",
                     s.EventsHandled, s.AcknowledgedEvents, s.PendingEvents);
}
std::string stoppedLine(const client::ChallengeProxySnapshot& s) {
  return fmt::format("    stopped · {} · capture complete\n    events {} · acknowledged {} · pending {} · dropped 0\n",
                     s.Connected ? "connected" : "disconnected", s.EventsHandled, s.AcknowledgedEvents,
                     s.PendingEvents);
}

// The multi-line JSON documents of a record stream, in order.
std::vector<nlohmann::ordered_json> records(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\n}\n", start)) != std::string::npos; start = end + 3) {
    out.push_back(nlohmann::ordered_json::parse(text.substr(start, end + 2 - start)));
  }
  EXPECT_EQ(start, text.size()) << "trailing text: " << text.substr(start);
  return out;
}

std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

class ProxyLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeRunState>();
    deps_.startProxy = fakeStarter(state_, &starts_);
    deps_.isInteractive = [](int, int) { return false; };
    deps_.runChallengeProxy = [](auto&&...) -> Result<tui::challengeProxyExitIntent> {
      ADD_FAILURE() << "the live view ran";
      return std::string(tui::challengeProxyExitStop);
    };
    req_.Format = "text";
    req_.Interval = 1ms;
    state_->finalSnapshot = snap(9, 9, false);
  }

  // The lifecycle's context ends on the n-th snapshot read (the first one
  // being the ready report's).
  void interruptOnRead(std::size_t n) {
    state_->onRead = [this, n](std::size_t read) {
      if (read == n) cancel_();
    };
  }

  Result<challengeProxyRunResult> run(int out_fd = -1) {
    return runChallengeProxyLifecycle(ctx_, STDIN_FILENO, out_fd < 0 ? out_.fd() : out_fd, client_, deps_, req_);
  }

  std::shared_ptr<FakeRunState> state_;
  int starts_ = 0;
  challengeCommandDependencies deps_;
  challengeProxyRunRequest req_;
  challenge::ChallengeClient client_;
  CapturedOutput out_;
  std::pair<Context, CancelFunc> pair_ = with_cancel(Context::background());
  Context& ctx_ = pair_.first;
  CancelFunc& cancel_ = pair_.second;
};

TEST_F(ProxyLifecycle, BadRequestsStartNothing) {
  struct Case {
    std::string format;
    std::chrono::nanoseconds interval;
    std::string error;
  };
  const Case cases[] = {
      {"yaml", 1s, "--format must be text or json"},
      {"", 1s, "--format must be text or json"},
      {"JSON", 1s, "--format must be text or json"},
      {"text", 0s, "--interval must be positive"},
      {"json", -1s, "--interval must be positive"},
      // The format is looked at first.
      {"yaml", 0s, "--format must be text or json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.interval.count()));
    req_.Format = c.format;
    req_.Interval = c.interval;
    auto ran = run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), c.error);
  }
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(out_.text(), "");
}

TEST_F(ProxyLifecycle, AFailedStartIsReturnedAsItIs) {
  deps_.startProxy = [](auto&&...) -> Result<std::unique_ptr<challengeProxyRun>> {
    return failf("challenge observation handshake timed out");
  };
  auto ran = run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "challenge observation handshake timed out");
  EXPECT_EQ(out_.text(), "");
}

// Status lines: a snapshot is written when it differs from the last one
// written, not from the last one read; after the interrupt a changed
// snapshot is flushed (as running) before the stopped line.
TEST_F(ProxyLifecycle, StatusLinesShowOnlyWhatChangedSinceTheLastLine) {
  const auto a = snap(1), b = snap(2), c = snap(2, 2);
  struct Case {
    const char* name;
    std::vector<client::ChallengeProxySnapshot> script;  // the first is the ready report's
    std::size_t interruptAt;                             // read that ends the context
    std::vector<client::ChallengeProxySnapshot> running;
  };
  const Case cases[] = {
      {"unchanged", {a, a, a, a}, 3, {}},
      {"one change, written once", {a, b, b, b}, 4, {b}},
      {"back to the first after a line", {a, b, a, a}, 4, {b, a}},
      {"changed at the interrupt", {a, a, a, c}, 3, {c}},
      {"interrupt before any tick", {a, b}, 1, {b}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    pair_ = with_cancel(Context::background());
    CapturedOutput out;
    state_->script = tc.script;
    interruptOnRead(tc.interruptAt);
    auto ran = run(out.fd());
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->ExitIntent, "stop");
    EXPECT_EQ(ran->Snapshot, state_->finalSnapshot);
    EXPECT_EQ(state_->stops, 1);
    EXPECT_FALSE(state_->stopContextDone);
    EXPECT_EQ(state_->started.Directory, ".");

    const std::string text = out.text();
    const std::string header = "Challenge proxy ready";
    ASSERT_NE(text.find(header), std::string::npos) << text;
    const std::string ready_status = "Live observation";
    const auto live = text.find(ready_status);
    ASSERT_NE(live, std::string::npos) << text;
    // The report ends with the first snapshot's line; then the changes, then
    // the stop.
    std::string tail = text.substr(text.find('\n', live) + 1);
    std::string want = runningLine(tc.script.front());
    for (const auto& s : tc.running) want += runningLine(s);
    want += stoppedLine(state_->finalSnapshot);
    EXPECT_EQ(tail, want);
  }
}

TEST_F(ProxyLifecycle, JSONRecordsAreReadyStatusAndStopped) {
  req_.Format = "json";
  req_.Directory = "ws";
  req_.NewSession = true;
  // A terminal does not bring the live view in JSON.
  deps_.isInteractive = [](int, int) { return true; };
  state_->script = {snap(0), snap(0), snap(1), snap(1), snap(1, 1)};
  interruptOnRead(4);
  auto ran = run();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(state_->started.Directory, "ws");
  EXPECT_TRUE(state_->started.NewSession);

  auto recs = records(out_.text());
  ASSERT_EQ(recs.size(), 4u) << out_.text();
  EXPECT_EQ(keys(recs[0]), (std::vector<std::string>{"type", "proxy", "source", "snapshot", "final"}));
  EXPECT_EQ(recs[0]["type"].get<std::string>(), "ready");
  EXPECT_EQ(keys(recs[0]["proxy"]), (std::vector<std::string>{"Addr", "CACertPath", "ExtraCACertPath", "EnvFilePath"}));
  EXPECT_EQ(recs[0]["proxy"]["EnvFilePath"].get<std::string>(), "/tmp/brelvox \"env\".bat");
  EXPECT_EQ(recs[0]["source"].get<std::string>(), "call \"/tmp/brelvox \"\"env\"\".bat\"");
  EXPECT_EQ(keys(recs[0]["snapshot"]),
            (std::vector<std::string>{"SessionID", "Connected", "ConnectionCount", "ReconnectCount", "EventsHandled",
                                      "PendingEvents", "AcknowledgedEvents", "DroppedEvents", "CaptureCompleteness",
                                      "QualificationStatus", "Qualifies", "Partial", "ReasonCode"}));
  EXPECT_EQ(recs[0]["final"].get<bool>(), false);

  EXPECT_EQ(keys(recs[1]), (std::vector<std::string>{"type", "snapshot", "final"}));
  EXPECT_EQ(recs[1]["type"].get<std::string>(), "status");
  EXPECT_EQ(recs[1]["snapshot"]["EventsHandled"].get<int>(), 1);
  EXPECT_EQ(recs[1]["snapshot"]["AcknowledgedEvents"].get<int>(), 0);
  // The interrupt's flush.
  EXPECT_EQ(recs[2]["type"].get<std::string>(), "status");
  EXPECT_EQ(recs[2]["snapshot"]["AcknowledgedEvents"].get<int>(), 1);

  EXPECT_EQ(keys(recs[3]), (std::vector<std::string>{"type", "snapshot", "final"}));
  EXPECT_EQ(recs[3]["type"].get<std::string>(), "stopped");
  EXPECT_EQ(recs[3]["final"].get<bool>(), true);
  EXPECT_EQ(recs[3]["snapshot"]["EventsHandled"].get<int>(), 9);
  EXPECT_EQ(recs[3]["snapshot"]["Connected"].get<bool>(), false);
}

// The stop is waited for as long as the whole shutdown may take (its local
// proxy stop, acknowledgement drain, capture status and close), so what is
// reported is its outcome; a connection that ended for good is in the
// records and the lines.
TEST_F(ProxyLifecycle, TheStopIsGivenTheWholeShutdownAndAnEndedConnectionShows) {
  EXPECT_GE(challengeProxyLifecycleStopTimeout, client::kChallengeProxyStopTimeout +
                                                    client::kDefaultChallengeAckDrainTimeout +
                                                    client::kChallengeCaptureStatusTimeout);
  state_->finalSnapshot.ConnectionEnded = true;
  state_->finalSnapshot.ConnectionError = "challenge observation session is no longer open";
  for (const char* format : {"json", "text"}) {
    SCOPED_TRACE(format);
    CapturedOutput out;
    state_->reads = 0;
    pair_ = with_cancel(Context::background());
    req_.Format = format;
    state_->script = {snap(1)};
    interruptOnRead(2);
    auto ran = run(out.fd());
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_GT(state_->stopTimeLeft, challengeProxyLifecycleStopTimeout - 5s);
    if (std::string(format) == "json") {
      auto recs = records(out.text());
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_TRUE(recs[1]["snapshot"]["ConnectionEnded"].get<bool>());
      EXPECT_EQ(recs[1]["snapshot"]["ConnectionError"].get<std::string>(),
                "challenge observation session is no longer open");
      EXPECT_FALSE(recs[0]["snapshot"].contains("ConnectionEnded"));
    } else {
      EXPECT_TRUE(out.text().ends_with("    stopped · connection ended · capture complete\n"
                                       "    events 9 · acknowledged 9 · pending 0 · dropped 0\n"
                                       "    connection ended: challenge observation session is no longer open; events\n"
                                       "      wait in the queue\n"))
          << out.text();
    }
  }
}

TEST_F(ProxyLifecycle, AFailedStopStillWritesTheEndThenFails) {
  state_->stopResult = failf("challenge proxy stop: context deadline exceeded");
  for (const char* format : {"json", "text"}) {
    SCOPED_TRACE(format);
    CapturedOutput out;
    state_->stops = 0;
    state_->reads = 0;
    pair_ = with_cancel(Context::background());
    req_.Format = format;
    state_->script = {snap(1)};
    interruptOnRead(2);
    auto ran = run(out.fd());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), "challenge proxy stop: context deadline exceeded");
    EXPECT_EQ(state_->stops, 1);
    if (std::string(format) == "json") {
      auto recs = records(out.text());
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_EQ(keys(recs[1]), (std::vector<std::string>{"type", "snapshot", "final", "stop_error"}));
      EXPECT_EQ(recs[1]["stop_error"].get<std::string>(), "graceful_shutdown_failed");
      EXPECT_EQ(recs[1]["final"].get<bool>(), true);
    } else {
      EXPECT_TRUE(out.text().ends_with(stoppedLine(state_->finalSnapshot))) << out.text();
    }
  }
}

// A write that fails ends the lifecycle with that error; the deferred stop
// still stops the proxy, once.
TEST_F(ProxyLifecycle, AFailedWriteStopsTheProxyOnce) {
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    state_->stops = 0;
    req_.Format = format;
    auto ran = run(read_only);
    ASSERT_FALSE(ran);
    EXPECT_EQ(state_->stops, 1);
    EXPECT_FALSE(state_->stopContextDone);
  }
  ::close(read_only);
}

TEST_F(ProxyLifecycle, TheLiveViewsEndingsStopAndWriteTheFinalLine) {
  struct Case {
    const char* name;
    Result<tui::challengeProxyExitIntent> view;
    Status stop;
    std::string intent;  // "" when the lifecycle fails
    std::string error;
  };
  const Case cases[] = {
      {"q or esc", std::string(tui::challengeProxyExitStop), {}, "stop", ""},
      {"ctrl+c", std::string(tui::challengeProxyExitOfferSubmit), {}, "offer_submit", ""},
      {"the view failed", failf("run challenge proxy UI: no terminal"), {}, "", "run challenge proxy UI: no terminal"},
      // The stop's failure comes before the view's.
      {"both failed", failf("run challenge proxy UI: no terminal"), failf("stop failed"), "", "stop failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedOutput out;
    state_->stops = 0;
    state_->reads = 0;
    state_->stopResult = c.stop;
    state_->script = {snap(3, 1), snap(4, 2)};
    deps_.isInteractive = [](int, int) { return true; };
    std::chrono::nanoseconds given_interval{0};
    bool given_offer = false;
    client::ChallengeProxySnapshot polled;
    deps_.runChallengeProxy = [&](const Context&, int, int, const client::ProxyEventSessionInfo& info,
                                  client::ChallengeProxySnapshot first, std::chrono::nanoseconds interval, bool offer,
                                  tui::challengeProxySnapshotFunc snapshots,
                                  tui::challengeProxyEventsFunc events) -> Result<tui::challengeProxyExitIntent> {
      EXPECT_EQ(info, fakeProxyInfo());
      EXPECT_EQ(first, snap(3, 1));
      EXPECT_EQ(state_->stops, 0);
      given_interval = interval;
      given_offer = offer;
      polled = snapshots();
      events();
      return c.view;
    };
    req_.Interval = 250ms;
    req_.OfferSubmit = true;
    auto ran = run(out.fd());
    EXPECT_EQ(state_->stops, 1);
    EXPECT_EQ(given_interval, 250ms);
    EXPECT_TRUE(given_offer);
    EXPECT_EQ(polled, snap(4, 2));
    EXPECT_GE(state_->recentReads, 1);
    // No ready report: the view shows it; the final line follows the view.
    EXPECT_EQ(out.text(), stoppedLine(state_->finalSnapshot));
    if (c.error.empty()) {
      ASSERT_TRUE(ran) << ran.error().text();
      EXPECT_EQ(ran->ExitIntent, c.intent);
      EXPECT_EQ(ran->Snapshot, state_->finalSnapshot);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace brelvox::cmd::testing
