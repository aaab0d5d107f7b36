#include "client/challenge/challenge_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "challenge_proxy_harness.h"

namespace brelvox::client::testing {
namespace {

TEST_F(ObservationTest, AllAcknowledgedStopsCompleteWithoutACaptureStatus) {
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  const ChallengeProxySnapshot first = (*run)->Snapshot();
  EXPECT_TRUE(first.Connected);
  EXPECT_EQ(first.SessionID, "ses-1");
  EXPECT_EQ(first.EventsHandled, 0);
  EXPECT_EQ(first.PendingEvents, 0);
  EXPECT_EQ(first.ConnectionCount, 1);
  EXPECT_EQ(first.ReconnectCount, 0);
  EXPECT_EQ(first.CaptureCompleteness, "complete");
  EXPECT_EQ(first.QualificationStatus, "qualified");
  EXPECT_TRUE(first.Qualifies);
  EXPECT_FALSE(first.ConnectionEnded);
  EXPECT_EQ((*run)->ProxyInfo().Addr, "127.0.0.1:50123");

  push(10);
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 10; }));
  auto recent = (*run)->RecentEvents();
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent.front().Index, 3);
  EXPECT_EQ(recent.back().Index, 10);
  EXPECT_EQ(recent.back().AgentType, "codex");

  auto [snapshot, err] = stop(**run);
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_FALSE(snapshot.Partial);
  EXPECT_EQ(snapshot.CaptureCompleteness, "complete");
  EXPECT_EQ(snapshot.EventsHandled, 10);
  EXPECT_EQ(snapshot.AcknowledgedEvents, 10);
  EXPECT_FALSE(snapshot.Connected);
  EXPECT_TRUE(server_.messages("challenge_capture_status").empty());
  auto hellos = server_.messages("client_hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["client_hello"].dump(), R"({"agent_type":"challenge-proxy"})");
  auto manifest = challenge::LoadChallengeSessionManifest(dir_.string());
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->status, "open");
  EXPECT_EQ(manifest->capture_completeness, "complete");
  EXPECT_EQ(server_.events(0).size(), 10u);
  EXPECT_EQ(server_.contents(0), contentsUpTo(10));

  // The same result again, at once; the views keep answering.
  auto [again, again_err] = (*run)->Stop(Context::background());
  EXPECT_EQ(again, snapshot);
  EXPECT_TRUE(again_err);
  EXPECT_EQ((*run)->Snapshot(), snapshot);
  EXPECT_EQ((*run)->RecentEvents(), recent);
}

TEST_F(ObservationTest, HandshakeTimesOutAfterBackingOff) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds min, max;
  };
  const Case cases[] = {{"defaults", {}, {}}, {"out-of-range limits take the defaults", {}, 1ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::chrono::nanoseconds> waits;
    deps_.fetchTicket = [](const Context&) -> Result<std::string> { return failf("ticket refused"); };
    deps_.reconnectMin = c.min;
    deps_.reconnectMax = c.max;
    deps_.reconnectWait = [&](const Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard l(mu);
        waits.push_back(d);
      }
      return !ctx.wait_for(2ms);
    };
    opts_.HandshakeWait = 300ms;
    auto run = start();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), "challenge observation handshake timed out");
    std::lock_guard l(mu);
    const std::vector<std::chrono::nanoseconds> expected = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s};
    ASSERT_GE(waits.size(), expected.size());
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + expected.size()), expected);
  }
}

TEST_F(ObservationTest, RefusedSessionInformationFailsTheStartAtOnce) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"expired", [](nlohmann::json& i) { i["expires_at"] = "2020-01-01T00:00:00Z"; },
       "challenge observation session is not open"},
      {"no expiry", [](nlohmann::json& i) { i.erase("expires_at"); }, "challenge observation session is not open"},
      {"sealed", [](nlohmann::json& i) { i["status"] = "sealed"; }, "challenge observation session is not open"},
      {"another challenge", [](nlohmann::json& i) { i["challenge_id"] = "ch-2"; },
       "challenge observation websocket identity mismatch"},
      {"another version", [](nlohmann::json& i) { i["version"] = 2; },
       "challenge observation websocket identity mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on_info([&](int conn) {
      auto info = server_.default_info(conn);
      c.change(info["challenge_session_info"]);
      return info;
    });
    const int before = server_.connections();
    opts_.HandshakeWait = 60s;
    const auto started = std::chrono::steady_clock::now();
    auto run = start();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The manager ended: no second attempt.
    EXPECT_EQ(server_.connections(), before + 1);
  }
}

TEST_F(ObservationTest, ASecondSessionInformationChangesNothing) {
  server_.on_event([&](test::WsPeer& peer, int conn, int index, const std::string& id) {
    if (index == 0) {
      auto other = server_.default_info(conn + 5);
      other["challenge_session_info"]["challenge_id"] = "ch-2";
      peer.send_text(other.dump());
    }
    server_.send_ack(peer, id);
  });
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  push(3);
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 3; }));
  auto snapshot = (*run)->Snapshot();
  EXPECT_TRUE(snapshot.Connected);
  EXPECT_FALSE(snapshot.ConnectionEnded);
  EXPECT_EQ(snapshot.ConnectionCount, 1);
  EXPECT_EQ(server_.connections(), 1);
  auto [final_snapshot, err] = stop(**run);
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_FALSE(final_snapshot.Partial);
}

TEST_F(ObservationTest, ReconnectsWhileOpenAndEndsForGoodAfterASealedStatus) {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  deps_.reconnectWait = [&](const Context& ctx, std::chrono::nanoseconds d) {
    {
      std::lock_guard l(mu);
      waits.push_back(d);
    }
    return !ctx.wait_for(5ms);
  };
  server_.on_event([&](test::WsPeer& peer, int conn, int, const std::string& id) {
    if (conn == 1) {
      peer.send_text(nlohmann::json{{"type", "challenge_session_status"},
                                    {"challenge_session_status",
                                     {{"session_id", "ses-1"},
                                      {"status", "sealed"},
                                      {"capture_completeness", "complete"},
                                      {"event_count", 2},
                                      {"qualification_status", "not_qualified"},
                                      {"qualifies", false}}}}
                         .dump());
    }
    server_.send_ack(peer, id);
    peer.close(1000);
  });
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  push(1);
  ASSERT_TRUE(server_.wait_connections(2, 20s));
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().Connected; }));
  EXPECT_EQ((*run)->Snapshot().ReconnectCount, 1);
  push(1);
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().ConnectionEnded; }));
  auto snapshot = (*run)->Snapshot();
  EXPECT_FALSE(snapshot.Connected);
  EXPECT_EQ(snapshot.ConnectionError, "challenge observation session is no longer open");
  EXPECT_EQ(snapshot.QualificationStatus, "not_qualified");
  EXPECT_FALSE(snapshot.Qualifies);
  auto manifest = challenge::LoadChallengeSessionManifest(dir_.string());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, "sealed");
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.front(), 250ms);
  }
  EXPECT_EQ(server_.connections(), 2);

  auto [final_snapshot, err] = stop(**run);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "challenge observation session is no longer open");
  EXPECT_EQ(final_snapshot.AcknowledgedEvents, 2);
  manifest = challenge::LoadChallengeSessionManifest(dir_.string());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, "open");
}

TEST_F(ObservationTest, InvalidAcknowledgementsAndStatusesMakeTheCapturePartial) {
  struct Case {
    const char* name;
    std::string frame;
    std::string reason;
  };
  const Case cases[] = {
      {"ack without its member", R"({"type":"challenge_event_ack"})", "invalid_ack"},
      {"ack not persisted", test::FakeObservationServer::ack("evt-x", 1, false), "invalid_ack"},
      {"ack without sequence", test::FakeObservationServer::ack("evt-x", 0), "invalid_ack"},
      {"status of another session",
       R"({"type":"challenge_session_status","challenge_session_status":{"session_id":"ses-9","status":"sealed"}})",
       "invalid_status"},
      {"status without its member", R"({"type":"challenge_session_status"})", "invalid_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t statuses_before = server_.messages("challenge_capture_status").size();
    server_.on_event([&](test::WsPeer& peer, int, int, const std::string& id) {
      peer.send_text(c.frame);
      server_.send_ack(peer, id);
    });
    auto run = start();
    ASSERT_TRUE(run) << run.error().text();
    push(1);
    ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 1; }));
    auto live = (*run)->Snapshot();
    EXPECT_TRUE(live.Partial);
    EXPECT_EQ(live.ReasonCode, c.reason);
    EXPECT_EQ(live.CaptureCompleteness, "partial");
    // A status for another session is not taken as the run's.
    EXPECT_FALSE(live.ConnectionEnded);
    auto [snapshot, err] = stop(**run);
    EXPECT_TRUE(err) << err.error().text();
    EXPECT_EQ(snapshot.ReasonCode, c.reason);
    auto statuses = server_.messages("challenge_capture_status");
    ASSERT_EQ(statuses.size(), statuses_before + 1);
    EXPECT_EQ(statuses.back()["challenge_capture_status"]["reason_code"], c.reason);
    auto manifest = challenge::LoadChallengeSessionManifest(dir_.string());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, "open");
    EXPECT_EQ(manifest->capture_completeness, "partial");
  }
}

TEST_F(ObservationTest, StoppingWhileDisconnectedWithTwoPendingGivesTheTwoLineError) {
  std::atomic<int> upgrades{0};
  master_.set_ws_gate([&](const test::ReceivedRequest&) -> std::optional<test::Reply> {
    if (upgrades++ == 0) return std::nullopt;
    test::Reply refusal;
    refusal.status = 503;
    refusal.body = "down";
    return refusal;
  });
  server_.on_event([](test::WsPeer& peer, int, int index, const std::string&) {
    if (index == 1) peer.drop();
  });
  opts_.AckDrainTimeout = 300ms;
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  push(2);
  ASSERT_TRUE(server_.wait_distinct_events(2, 20s));
  ASSERT_TRUE(waitFor([&] { return !(*run)->Snapshot().Connected; }));
  auto [snapshot, err] = stop(**run);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "connector: pending event drain incomplete: context deadline exceeded\n"
            "challenge proxy: partial capture status could not be delivered");
  EXPECT_TRUE(snapshot.Partial);
  EXPECT_EQ(snapshot.ReasonCode, "ack_timeout");
  EXPECT_EQ(snapshot.PendingEvents, 2);
  EXPECT_EQ(snapshot.CaptureCompleteness, "partial");
  auto manifest = challenge::LoadChallengeSessionManifest(dir_.string());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->capture_completeness, "partial");
}

TEST_F(ObservationTest, OneOverflowSendsExactlyOneCaptureStatus) {
  std::mutex mu;
  std::optional<test::WsPeer> held_peer;
  std::string held_id;
  server_.on_event([&](test::WsPeer& peer, int, int index, const std::string& id) {
    if (index == 0) {
      std::lock_guard l(mu);
      held_peer = peer;
      held_id = id;
      return;
    }
    server_.send_ack(peer, id);
  });
  opts_.PendingLimit = 1;
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  push(2);
  // An event is counted as it is captured and meets the full queue just
  // after: the held acknowledgement goes out only once the second was
  // dropped, or it could make room for it first.
  ASSERT_TRUE(waitFor([&] {
    auto s = (*run)->Snapshot();
    return s.EventsHandled == 2 && s.DroppedEvents == 1;
  }));
  // The server counts an event before its hook runs: wait for the hook.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(mu);
    return held_peer.has_value();
  }));
  {
    std::lock_guard l(mu);
    server_.send_ack(*held_peer, held_id);
  }
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 1; }));
  auto recent = (*run)->RecentEvents();
  EXPECT_EQ(recent.size(), 2u);
  auto [snapshot, err] = stop(**run);
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_TRUE(snapshot.Partial);
  EXPECT_EQ(snapshot.ReasonCode, "queue_overflow");
  EXPECT_EQ(snapshot.DroppedEvents, 1);
  EXPECT_EQ(snapshot.EventsHandled, 2);
  auto statuses = server_.messages("challenge_capture_status");
  ASSERT_EQ(statuses.size(), 1u);
  const auto& status = statuses[0]["challenge_capture_status"];
  EXPECT_EQ(status["session_id"], "ses-1");
  EXPECT_EQ(status["capture_completeness"], "partial");
  EXPECT_EQ(status["dropped_events"], 1);
  EXPECT_FALSE(status.contains("pending_events"));
  EXPECT_EQ(status["reason_code"], "queue_overflow");
}

TEST_F(ObservationTest, AStopOfOneMillisecondGivesTheMomentThenTheFullResult) {
  server_.on_event([](test::WsPeer&, int, int, const std::string&) {});
  opts_.AckDrainTimeout = 500ms;
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  push(1);
  ASSERT_TRUE(server_.wait_distinct_events(1, 20s));
  auto [short_ctx, cancel] = with_timeout(Context::background(), 1ms);
  auto [live, live_err] = (*run)->Stop(short_ctx);
  cancel();
  ASSERT_FALSE(live_err);
  EXPECT_EQ(live_err.error().text(), "challenge proxy stop: context deadline exceeded");
  EXPECT_EQ(live.EventsHandled, 1);

  auto [snapshot, err] = stop(**run);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "connector: pending event drain incomplete: context deadline exceeded");
  EXPECT_EQ(snapshot.ReasonCode, "ack_timeout");
  EXPECT_EQ(snapshot.PendingEvents, 1);
  auto statuses = server_.messages("challenge_capture_status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["challenge_capture_status"]["pending_events"], 1);
}

TEST_F(ObservationTest, CancellingTheStartsContextStopsTheRun) {
  auto [ctx, cancel] = with_cancel(Context::background());
  auto run = start(ctx);
  ASSERT_TRUE(run) << run.error().text();
  push(2);
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 2; }));
  cancel();
  auto peer = master_.ws_session(0, 5s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_closed(20s));
  auto [snapshot, err] = stop(**run);
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_FALSE(snapshot.Connected);
  EXPECT_EQ(snapshot.AcknowledgedEvents, 2);
  auto manifest = challenge::LoadChallengeSessionManifest(dir_.string());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->capture_completeness, "complete");
}

TEST_F(ObservationTest, EventsCapturedWhileDisconnectedAreReplayedInOrderBeforeNewOnes) {
  // The second connection waits at the door until the test opens it.
  std::mutex mu;
  std::condition_variable cv;
  bool open_door = false;
  std::atomic<int> upgrades{0};
  master_.set_ws_gate([&](const test::ReceivedRequest&) -> std::optional<test::Reply> {
    if (upgrades++ == 0) return std::nullopt;
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return open_door; });
    return std::nullopt;
  });
  server_.on_event([&](test::WsPeer& peer, int conn, int index, const std::string& id) {
    if (conn == 0) {
      if (index == 2) peer.drop();
      return;
    }
    server_.send_ack(peer, id);
  });
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  push(3);
  ASSERT_TRUE(waitFor([&] { return !(*run)->Snapshot().Connected; }));
  push(3);
  // An event is counted as it is captured and joins the pending queue just
  // after, so both are waited for.
  ASSERT_TRUE(waitFor([&] {
    auto s = (*run)->Snapshot();
    return s.EventsHandled == 6 && s.PendingEvents == 6;
  })) << (*run)->Snapshot().PendingEvents;
  {
    std::lock_guard l(mu);
    open_door = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 6; }));
  push(1);
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 7; }));
  EXPECT_EQ(server_.contents(0), contentsUpTo(3));
  EXPECT_EQ(server_.contents(1), contentsUpTo(7));
  auto [snapshot, err] = stop(**run);
  EXPECT_TRUE(err) << err.error().text();
  EXPECT_FALSE(snapshot.Partial);
}

TEST_F(ObservationTest, AManifestThatCannotBeRewrittenCostsNothingButTheRecord) {
  // A directory where the manifest should be: every rewrite fails.
  std::filesystem::create_directories(dir_ / std::string(challenge::kSessionManifestName));
  auto run = start();
  ASSERT_TRUE(run) << run.error().text();
  push(2);
  ASSERT_TRUE(waitFor([&] { return (*run)->Snapshot().AcknowledgedEvents == 2; }));
  EXPECT_FALSE((*run)->Snapshot().ConnectionEnded);
  auto [snapshot, err] = stop(**run);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("write challenge session manifest: ")) << err.error().text();
  EXPECT_FALSE(snapshot.Partial);
  EXPECT_EQ(snapshot.AcknowledgedEvents, 2);
}

TEST_F(ObservationTest, StartRefusesAMismatchedPreparation) {
  auto prepared = prepared_;
  prepared.Manifest.session_id = "ses-2";
  auto mismatched = startPreparedChallengeProxy(client_, Context::background(), &workspace_, &prepared, opts_, deps_);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text(), "prepared challenge observation identity mismatch");
  auto missing = startPreparedChallengeProxy(client_, Context::background(), &workspace_, nullptr, opts_, deps_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "prepared challenge observation session is required");
  EXPECT_EQ(server_.connections(), 0);
}

}  // namespace
}  // namespace brelvox::client::testing
