// Observation runs under injected faults, end to end: real model traffic
// (curl through the local proxy to a fake upstream) or large events, and an
// observation server that acknowledges selectively, repeats and garbles its
// acknowledgements, drops the connection in the middle of a replay and stops
// reading for longer than the write wait. Whatever happens, every captured
// event reaches the server at least once, in capture order on each
// connection, and none is lost while the queue has room.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "base/process.h"
#include "challenge_proxy_harness.h"
#include "support/curl_through_proxy.h"
#include "support/fake_upstream.h"
#include "support/tool_skip.h"

namespace brelvox::client::testing {
namespace {

constexpr std::string_view kAnswer =
    R"({"model":"gpt-5","output_text":"hello from the model","usage":{"input_tokens":11,"output_tokens":5}})";

class ObservationFaults : public ObservationTest {
 protected:
  // The proxy's temporary files go to the scratch directory.
  void SetUp() override {
    ObservationTest::SetUp();
    saved_.save({"TMPDIR"});
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    saved_.restore();
    ObservationTest::TearDown();
  }

  // Every id the server saw, each connection's ids in increasing order of
  // first arrival (which is the capture order), and the count of distinct ids.
  std::size_t checkDelivery() {
    std::map<std::string, std::size_t> rank;
    for (int conn = 0; conn < server_.connections(); ++conn) {
      for (const auto& id : server_.events(conn)) rank.emplace(id, rank.size());
    }
    for (int conn = 0; conn < server_.connections(); ++conn) {
      SCOPED_TRACE(::testing::Message() << "connection " << conn);
      std::size_t last = 0;
      bool first = true;
      for (const auto& id : server_.events(conn)) {
        const std::size_t r = rank.at(id);
        if (!first) {
          EXPECT_GT(r, last) << id;
        }
        last = r;
        first = false;
      }
    }
    return rank.size();
  }

  // The run's local proxy is the real one, its upstream the fake.
  void useRealProxy(test::FakeUpstream& upstream) {
    deps_.newProxySession = [&upstream](ProxyEventSessionConfig config) -> Result<std::unique_ptr<ProxyEventSession>> {
      proxy::MITMTestOptions t;
      t.upstream.address_map["api.openai.com:443"] = upstream.address();
      t.upstream.extra_trust_pem = {upstream.ca_pem()};
      auto p = proxy::NewMITMProxy(proxy::MITMConfig{config.Name, "", "", ""}, t);
      if (!p) return fail(p.error());
      return std::make_unique<ProxyEventSession>(std::move(config), std::shared_ptr<proxy::APIProxy>(std::move(*p)),
                                                 noScripts());
    };
  }

  // One model request by curl through the run's proxy; data is curl's -d
  // argument (a body, or "@file").
  static void request(const ProxyEventSessionInfo& info, const std::string& data) {
    auto out = test::curl_responses_through_proxy(info.Addr, info.CACertPath, data);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->exit_code, 0) << out->err;
    EXPECT_NE(out->out.find("hello from the model"), std::string::npos);
  }

  test::SavedEnvironment saved_;
};

TEST_F(ObservationFaults, ModelTrafficSurvivesSelectiveRepeatedAndInvalidAcksAndADropMidReplay) {
  if (!look_path("curl")) BRELVOX_SKIP_WITHOUT_TOOL("curl not installed");

  test::FakeUpstream::Options uo;
  uo.hosts = {"api.openai.com"};
  test::FakeUpstream upstream(
      [](const test::UpstreamRequestRecord&) { return test::UpstreamReply::json(200, std::string(kAnswer)); }, uo);
  useRealProxy(upstream);

  std::atomic<bool> garbled{false};
  server_.on_event([&](test::WsPeer& peer, int conn, int index, const std::string& id) {
    if (conn == 0) {
      // Every other event acknowledged, each of those twice, plus an
      // acknowledgement of an event nobody sent; the connection is lost
      // after the fourth event.
      if (index % 2 == 0) {
        server_.send_ack(peer, id);
        peer.send_text(test::FakeObservationServer::ack(id, 900 + index, true, true));
        peer.send_text(test::FakeObservationServer::ack("evt-00000000000000000000000000000000", 950 + index));
      }
      if (index == 3) peer.drop();
      return;
    }
    if (conn == 1) {
      // Lost in the middle of the replay.
      if (index == 1) {
        peer.drop();
        return;
      }
      server_.send_ack(peer, id);
      return;
    }
    if (!garbled.exchange(true)) peer.send_text(test::FakeObservationServer::ack(id, 7, false));
    server_.send_ack(peer, id);
  });

  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  const ProxyEventSessionInfo info = (*run)->ProxyInfo();
  ASSERT_FALSE(info.Addr.empty());
  ASSERT_FALSE(info.CACertPath.empty());

  auto request = [&](int n) {
    ObservationFaults::request(info, fmt::format(R"({{"model":"gpt-5","input":"request {}"}})", n));
  };
  for (int i = 0; i < 3; ++i) request(i);
  ASSERT_TRUE(server_.wait_connections(3, 30s));
  for (int i = 3; i < 6; ++i) request(i);

  ASSERT_TRUE(waitFor([&] {
    auto s = (*run)->Snapshot();
    return s.Connected && s.EventsHandled >= 12 && s.PendingEvents == 0;
  })) << (*run)->Snapshot().PendingEvents;
  auto [snapshot, err] = stop(**run);
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_EQ(snapshot.DroppedEvents, 0);
  EXPECT_EQ(snapshot.PendingEvents, 0);
  EXPECT_EQ(static_cast<std::int64_t>(checkDelivery()), snapshot.EventsHandled);
  EXPECT_EQ(snapshot.AcknowledgedEvents, snapshot.EventsHandled);
  EXPECT_GE(server_.connections(), 3);
  // The garbled acknowledgement made the capture partial, and the server
  // heard so once.
  EXPECT_TRUE(snapshot.Partial);
  EXPECT_EQ(snapshot.ReasonCode, "invalid_ack");
  EXPECT_EQ(server_.messages("challenge_capture_status").size(), 1u);
}

TEST_F(ObservationFaults, AServerThatStopsReadingLongerThanTheWriteWaitLosesNothing) {
  // Long enough that a loaded machine still writes a 1 MiB frame to a
  // reading server within it, shorter than the stall below.
  write_wait_ = 2s;
  // Shared with the server's thread, which may still be stalling if the
  // test ends early.
  auto stall_over = std::make_shared<std::atomic<bool>>(false);
  auto captured = std::make_shared<std::atomic<bool>>(false);
  server_.on_event([this, stall_over, captured](test::WsPeer& peer, int conn, int index, const std::string& id) {
    if (conn == 0) {
      if (index == 0) {
        // Stalled past the write wait, and until the capture is over however
        // slow the machine (within reason).
        peer.pause_reading();
        auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < 30s &&
               (!*captured || std::chrono::steady_clock::now() - started < 5s)) {
          std::this_thread::sleep_for(50ms);
        }
        *stall_over = true;
        peer.resume_reading();
      }
      return;
    }
    server_.send_ack(peer, id);
  });
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  constexpr int kEvents = 16;
  push(kEvents, 1 << 20);
  // Capture goes on while the server reads nothing.
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().EventsHandled == kEvents; }));
  EXPECT_FALSE(stall_over->load());
  *captured = true;

  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == kEvents; }, 120s));
  auto [snapshot, err] = stop(**run);
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_FALSE(snapshot.Partial);
  EXPECT_EQ(snapshot.DroppedEvents, 0);
  EXPECT_EQ(checkDelivery(), static_cast<std::size_t>(kEvents));
  EXPECT_GE(server_.connections(), 2);
  // The replay on the first new connection that took events started from
  // the first event (a slow machine may lose a connection before that).
  std::vector<std::string> replayed;
  for (int conn = 1; conn < server_.connections() && replayed.empty(); ++conn) replayed = server_.contents(conn);
  ASSERT_FALSE(replayed.empty());
  EXPECT_EQ(replayed.front().substr(0, 2), "0 ");
}

TEST_F(ObservationFaults, AnEventTooLargeToSendAgainIsDroppedAndBlocksNothing) {
  if (!look_path("curl")) GTEST_SKIP() << "curl not installed";
  test::FakeUpstream::Options uo;
  uo.hosts = {"api.openai.com"};
  test::FakeUpstream upstream(
      [](const test::UpstreamRequestRecord&) { return test::UpstreamReply::json(200, std::string(kAnswer)); }, uo);
  useRealProxy(upstream);
  // The first connection acknowledges nothing and is lost at the first
  // event it receives; later ones acknowledge everything.
  server_.on_event([this](test::WsPeer& peer, int conn, int, const std::string& id) {
    if (conn == 0) {
      peer.drop();
      return;
    }
    server_.send_ack(peer, id);
  });
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  const ProxyEventSessionInfo info = (*run)->ProxyInfo();

  // A prompt whose event is larger than any frame the queue would read back
  // (the proxy takes bodies far larger).
  const std::filesystem::path big = dir_ / "big.json";
  {
    std::ofstream out(big, std::ios::binary);
    out << R"({"model":"gpt-5","input":")" << std::string(challenge::kMaxPendingEventBytes + 1024, 'x') << R"("})";
  }
  request(info, "@" + big.string());
  ASSERT_TRUE(server_.wait_connections(2, 120s));
  for (int i = 0; i < 3; ++i) request(info, fmt::format(R"({{"model":"gpt-5","input":"small {}"}})", i));

  // Every event but the large one is delivered and acknowledged.
  const bool delivered = waitFor(
      [&] {
        auto s = (*run)->Snapshot();
        return s.EventsHandled >= 8 && s.AcknowledgedEvents == s.EventsHandled - 1;
      },
      120s);
  auto [snapshot, err] = stop(**run);
  ASSERT_TRUE(delivered) << "acknowledged " << snapshot.AcknowledgedEvents << " of " << snapshot.EventsHandled;
  EXPECT_EQ(snapshot.AcknowledgedEvents, snapshot.EventsHandled - 1);
  EXPECT_EQ(snapshot.DroppedEvents, 1);
  EXPECT_EQ(snapshot.PendingEvents, 0);
  EXPECT_TRUE(snapshot.Partial);
  EXPECT_EQ(snapshot.ReasonCode, "event_too_large");
  EXPECT_TRUE(err) << err.error().text();
  for (const auto& content : server_.contents(server_.connections() - 1)) {
    EXPECT_LT(content.size(), challenge::kMaxPendingEventBytes);
  }
  // The server heard of the loss once, at the stop.
  ASSERT_EQ(server_.messages("challenge_capture_status").size(), 1u);
  EXPECT_EQ(server_.messages("challenge_capture_status")[0]["challenge_capture_status"]["dropped_events"], 1);
}

}  // namespace
}  // namespace brelvox::client::testing
