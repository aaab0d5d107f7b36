#include "proxy/event_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"

namespace brelvox::proxy {
namespace {

AIEvent event(std::string kind, std::string content = "") {
  AIEvent e;
  e.EventKind = std::move(kind);
  e.Content = std::move(content);
  return e;
}

TEST(EventSink, TheThousandAndFirstEventIsDroppedAndCounted) {
  EventSink sink;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sink.Emit(event("user_message", std::to_string(i)), "claude", "anthropic"));
  testing::LogCapture logs;
  EXPECT_FALSE(sink.Emit(event("tool_use"), "claude", "anthropic"));
  EXPECT_EQ(sink.Dropped(), 1);
  auto warnings = logs.find("anthropic: events channel full, dropping event");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].attr("kind"), "tool_use");
  EXPECT_EQ(warnings[0].attr("total_dropped"), "1");

  // Every producer counts into the one counter.
  sink.Emit(event("error"), "chat", "proxy");
  sink.Drop("cursor", "tool_use");
  EXPECT_EQ(sink.Dropped(), 3);
  EXPECT_TRUE(logs.has("proxy: events channel full, dropping event"));
  EXPECT_TRUE(logs.has("cursor: events channel full, dropping event"));

  // Order is kept.
  AIEvent first;
  ASSERT_EQ(sink.Channel()->TryRecv(first), RecvStatus::kEvent);
  EXPECT_EQ(first.Content, "0");
}

TEST(EventSink, StampsTimeAndAgentType) {
  AIEvent fresh = event("user_message");
  fresh.AgentType = "whatever";
  EventSink::Stamp(fresh, "claude");
  EXPECT_FALSE(fresh.Timestamp.is_zero());
  EXPECT_EQ(fresh.AgentType, "claude");

  AIEvent dated = event("user_message");
  dated.Timestamp = Time::from_unix(1'600'000'000);
  EventSink::Stamp(dated, "codex");
  EXPECT_EQ(dated.Timestamp.unix_seconds, 1'600'000'000);
  EXPECT_EQ(dated.AgentType, "codex");
}

TEST(EventChannel, RecvWaitsForAnEventOrTheContext) {
  EventChannel ch(4);
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.TrySend(event("error", "late"));
  });
  AIEvent got;
  EXPECT_EQ(ch.Recv(ctx, got), RecvStatus::kEvent);
  EXPECT_EQ(got.Content, "late");
  producer.join();

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_EQ(ch.Recv(ctx, got), RecvStatus::kDone);
  canceller.join();

  EXPECT_EQ(ch.TryRecv(got), RecvStatus::kEmpty);
  ch.TrySend(event("error", "kept"));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(event("error")));
  EXPECT_EQ(ch.TryRecv(got), RecvStatus::kEvent);
  EXPECT_EQ(ch.TryRecv(got), RecvStatus::kClosed);
}

}  // namespace
}  // namespace brelvox::proxy
