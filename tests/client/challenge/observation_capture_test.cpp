#include "client/challenge/observation_capture.h"

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "challenge/pending_event_queue.h"
#include "client/challenge/observation_snapshot.h"

namespace brelvox::client {
namespace {

proxy::AIEvent event(proxy::EventMetadata metadata = {}, std::string kind = "assistant_message",
                     std::string agent = "codex") {
  return proxy::AIEvent{.EventKind = std::move(kind),
                        .Content = "secret content",
                        .Metadata = std::move(metadata),
                        .AgentType = std::move(agent),
                        .Timestamp = Time::from_unix(1700000000)};
}

TEST(ChallengeCapture, EventIDsAreRandomLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = newChallengeProxyEventID();
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_EQ(id->size(), 36u);
    EXPECT_TRUE(id->starts_with("evt-"));
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 4), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ChallengeCapture, EnvelopeCarriesTheEventUnchangedAndPassesTheQueue) {
  auto ev = event({{"model", "gpt-5"}, {"input_tokens", 12}});
  auto id = newChallengeProxyEventID();
  ASSERT_TRUE(id);
  const protocol::Message m = challengeProxyEventMessage(ev, *id);
  EXPECT_EQ(m.type, "ai_event");
  ASSERT_TRUE(m.ai_event);
  EXPECT_EQ(m.ai_event->event_id, *id);
  EXPECT_EQ(m.ai_event->event_kind, ev.EventKind);
  EXPECT_EQ(m.ai_event->content, ev.Content);
  EXPECT_EQ(m.ai_event->agent_type, ev.AgentType);
  EXPECT_EQ(m.ai_event->timestamp, ev.Timestamp);
  EXPECT_EQ(m.ai_event->metadata.dump(), R"({"input_tokens":12,"model":"gpt-5"})");
  auto key = challenge::reliableEventID(m);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, *id);

  ev.Metadata.reset();
  EXPECT_EQ(protocol::EncodeMessage(challengeProxyEventMessage(ev, *id)).find("metadata"), std::string::npos);
}

TEST(ChallengeCapture, SummariesHoldOnlyPublicValues) {
  struct Case {
    const char* name;
    proxy::EventMetadata metadata;
    std::string model;
    std::int64_t input;
  };
  const Case cases[] = {
      {"plain", {{"model", "gpt-5"}, {"input_tokens", 1234}}, "gpt-5", 1234},
      {"float truncated", {{"model", " o3 "}, {"input_tokens", 1234.9}}, "o3", 1234},
      {"negative", {{"input_tokens", -5}}, "", 0},
      {"text count", {{"input_tokens", "12"}}, "", 0},
      {"unsigned above int64", {{"input_tokens", std::numeric_limits<std::uint64_t>::max()}}, "", 0},
      {"unsigned in range", {{"input_tokens", std::uint64_t{7}}}, "", 7},
      {"float too large", {{"input_tokens", 9.3e18}}, "", 0},
      {"negative float", {{"input_tokens", -0.5}}, "", 0},
      {"model unknown", {{"model", "unknown"}}, "", 0},
      {"model with blank", {{"model", "gpt 5"}}, "", 0},
      {"model absolute path", {{"model", "/etc/passwd"}}, "", 0},
      {"model windows path", {{"model", "C:\\x"}}, "", 0},
      {"model not text", {{"model", 5}}, "", 0},
      {"model escape", {{"model", "gpt\x1b[2J"}}, "", 0},
  };
  for (const auto& c : cases) {
    auto s = challengeProxyEventSummary(3, event(c.metadata));
    EXPECT_EQ(s.Index, 3) << c.name;
    EXPECT_EQ(s.Model, c.model) << c.name;
    EXPECT_EQ(s.InputTokens, c.input) << c.name;
    EXPECT_EQ(s.EventKind, "assistant_message") << c.name;
  }
  auto s = challengeProxyEventSummary(
      1, event({{"tool_name", "mcp:fs.read"}, {"cached_input_tokens", 2}, {"output_tokens", 3},
                {"reasoning_tokens", 4.0}},
               "tool use", "agent/x y"));
  EXPECT_EQ(s, (ChallengeProxyEventSummary{1, "unknown", "unknown", "", "mcp:fs.read", 0, 2, 3, 4}));
  EXPECT_EQ(safeChallengeProxyMetadataCount(std::nullopt, "input_tokens"), 0);
  EXPECT_EQ(safeChallengeProxyMetadataCount(proxy::EventMetadata{{"input_tokens", std::nan("")}}, "input_tokens"), 0);
  EXPECT_EQ(safeChallengeProxyMetadataValue(std::nullopt, "model"), "");
}

TEST(ChallengeCapture, RecentEventsKeepTheLastEight) {
  RecentChallengeEvents recent;
  EXPECT_TRUE(recent.list().empty());
  for (int i = 1; i <= 20; ++i) recent.record(challengeProxyEventSummary(i, event()));
  auto list = recent.list();
  ASSERT_EQ(list.size(), 8u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Index, static_cast<std::int64_t>(13 + i));
  list[0].Index = 99;
  EXPECT_EQ(recent.list()[0].Index, 13);

  // Writers and readers at once (the forwarding thread and the live view).
  RecentChallengeEvents shared;
  std::jthread writer([&] {
    for (int i = 1; i <= 500; ++i) shared.record(challengeProxyEventSummary(i, event()));
  });
  for (int i = 0; i < 200; ++i) {
    auto l = shared.list();
    ASSERT_LE(l.size(), 8u);
    for (std::size_t k = 1; k < l.size(); ++k) ASSERT_EQ(l[k].Index, l[k - 1].Index + 1);
  }
}

TEST(ChallengeSnapshot, CombinesQueueServerAndProxy) {
  ChallengeProxyState state;
  state.SessionID = "ses-1";
  state.Connected = true;
  state.SessionInfo.connection_count = 3;
  state.SessionInfo.reconnect_count = 2;
  state.SessionInfo.capture_completeness = "complete";
  state.QualificationStatus = "not_qualified";
  state.EventsCaptured = 5;

  // Right after the start: the first session information's figures.
  EXPECT_EQ(challengeProxySnapshot({}, state),
            (ChallengeProxySnapshot{"ses-1", true, 3, 2, 5, 0, 0, 0, "complete", "not_qualified", false, false, "", false, ""}));

  // A manager that ended for good is shown as such, not as a disconnect.
  ChallengeProxyState ended = state;
  ended.Connected = false;
  ended.ConnectionEnded = true;
  ended.ConnectionError = "challenge observation session is no longer open";
  auto shown = challengeProxySnapshot({}, ended);
  EXPECT_TRUE(shown.ConnectionEnded);
  EXPECT_EQ(shown.ConnectionError, "challenge observation session is no longer open");

  // A session status's completeness overrides the information's.
  state.SessionStatus.capture_completeness = "partial";
  EXPECT_EQ(challengeProxySnapshot({}, state).CaptureCompleteness, "partial");
  state.SessionStatus.capture_completeness.clear();

  // Only the proxy partial: its reason, and the server's completeness kept.
  state.ProxyStats = ProxyEventSessionStats{.DroppedEvents = 2, .Partial = true, .ReasonCode = "proxy_dropped"};
  auto s = challengeProxySnapshot(challenge::PendingEventStats{1, 4, 1, false, ""}, state);
  EXPECT_TRUE(s.Partial);
  EXPECT_EQ(s.ReasonCode, "proxy_dropped");
  EXPECT_EQ(s.CaptureCompleteness, "complete");
  EXPECT_EQ(s.DroppedEvents, 3);
  EXPECT_EQ(s.PendingEvents, 1);
  EXPECT_EQ(s.AcknowledgedEvents, 4);

  // The queue's reason comes first.
  s = challengeProxySnapshot({.Partial = true, .ReasonCode = "ack_timeout"}, state);
  EXPECT_EQ(s.ReasonCode, "ack_timeout");
  EXPECT_EQ(s.CaptureCompleteness, "partial");

  EXPECT_EQ(firstChallengeProxyReason({"", "Bad Reason"}), "client_partial");
  EXPECT_EQ(firstChallengeProxyReason({"", ""}), "");
}

}  // namespace
}  // namespace brelvox::client
