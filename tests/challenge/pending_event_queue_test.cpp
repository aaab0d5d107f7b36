#include "challenge/pending_event_queue.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brelvox::challenge {
namespace {

using namespace std::chrono_literals;
using protocol::ChallengeEventAckMsg;
using protocol::Message;

Message event(std::string id, std::string content = "hello", std::string kind = "assistant_message",
              std::string agent = "codex") {
  Message m;
  m.type = std::string(protocol::kTypeAIEvent);
  m.ai_event = protocol::AIEventMsg{.event_id = std::move(id),
                                    .event_kind = std::move(kind),
                                    .content = std::move(content),
                                    .agent_type = std::move(agent),
                                    .timestamp = Time::from_unix(1700000000)};
  return m;
}

ChallengeEventAckMsg ack(std::string id, std::int64_t sequence = 1, bool persisted = true) {
  return ChallengeEventAckMsg{.event_id = std::move(id), .sequence = sequence, .persisted = persisted};
}

std::unique_ptr<PendingEventQueue> queue(int limit = 16) {
  auto q = NewPendingEventQueue(limit);
  EXPECT_TRUE(q) << q.error().text();
  return std::move(*q);
}

// The ids a replay sends, in order.
std::vector<std::string> replayed(PendingEventQueue& q) {
  std::vector<std::string> ids;
  auto [n, st] = q.Replay(Context::background(), [&](const Context&, const Message& m) -> Status {
    ids.push_back(m.ai_event->event_id);
    return {};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(n, static_cast<int>(ids.size()));
  return ids;
}

TEST(PendingEventQueue, LimitMustBePositive) {
  for (int limit : {0, -1}) {
    auto q = NewPendingEventQueue(limit);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), "connector: invalid pending event: max pending must be positive");
    EXPECT_TRUE(q.error().is(ErrPendingEventInvalid));
  }
}

TEST(PendingEventQueue, RefusesEventsThatAreNotBoundedIdentifiers) {
  Message wrong_type = event("evt-1");
  wrong_type.type = "status";
  Message no_member = event("evt-1");
  no_member.ai_event.reset();
  struct Case {
    const char* name;
    Message msg;
    const char* text;
  };
  const Case cases[] = {
      {"wrong type", wrong_type, "connector: invalid pending event: expected ai_event message"},
      {"no member", no_member, "connector: invalid pending event: expected ai_event message"},
      {"empty id", event("  "), "connector: invalid pending event: event ID must be a bounded identifier"},
      {"long id", event(std::string(129, 'a')), "connector: invalid pending event: event ID must be a bounded identifier"},
      {"leading hyphen", event("-evt"), "connector: invalid pending event: event ID must be a bounded identifier"},
      {"non-ASCII id", event("evt-\xc3\xa9"), "connector: invalid pending event: event ID must be a bounded identifier"},
      {"kind with blank", event("evt-1", "x", "assistant message"),
       "connector: invalid pending event: event kind and agent type must be bounded identifiers"},
      {"kind trimmed is not enough", event("evt-1", "x", " tool_use"),
       "connector: invalid pending event: event kind and agent type must be bounded identifiers"},
      {"empty agent", event("evt-1", "x", "tool_use", ""),
       "connector: invalid pending event: event kind and agent type must be bounded identifiers"},
  };
  auto q = queue();
  for (const auto& c : cases) {
    auto st = q->Add(c.msg);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.text) << c.name;
    EXPECT_TRUE(st.error().is(ErrPendingEventInvalid)) << c.name;
  }
  EXPECT_EQ(q->Stats(), PendingEventStats{});

  // The longest id allowed, and one with blanks around it, kept trimmed.
  ASSERT_TRUE(q->Add(event(std::string(128, 'a'))));
  ASSERT_TRUE(q->Add(event(" evt-2\t")));
  auto id = reliableEventID(event(" evt-2\t"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "evt-2");
  auto removed = q->Acknowledge(ack("evt-2"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
}

TEST(PendingEventQueue, FullQueueRefusesTheNewestEvent) {
  auto q = queue(2);
  ASSERT_TRUE(q->Add(event("evt-1")));
  ASSERT_TRUE(q->Add(event("evt-2")));
  auto st = q->Add(event("evt-3"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrPendingEventQueueFull));
  EXPECT_EQ(st.error().text(), "connector: pending event queue full");
  EXPECT_EQ(q->Stats(), (PendingEventStats{2, 0, 1, true, "queue_overflow"}));
  EXPECT_EQ(replayed(*q), (std::vector<std::string>{"evt-1", "evt-2"}));

  ASSERT_TRUE(q->Acknowledge(ack("evt-1")).value());
  ASSERT_TRUE(q->Add(event("evt-3")));
  EXPECT_EQ(q->Stats(), (PendingEventStats{2, 1, 1, true, "queue_overflow"}));
  EXPECT_EQ(replayed(*q), (std::vector<std::string>{"evt-2", "evt-3"}));
}

TEST(PendingEventQueue, HoldsOnlyWhatItCanSendAgain) {
  auto q = queue();
  const std::size_t overhead = protocol::EncodeMessage(event("evt-big", "")).size();
  // Exactly at the limit: taken, and read back whole by a replay.
  ASSERT_TRUE(q->Add(event("evt-big", std::string(kMaxPendingEventBytes - overhead, 'x'))));
  // One byte over: refused at capture and counted, never queued; the events
  // after it are queued and replayed as usual.
  auto st = q->Add(event("evt-over", std::string(kMaxPendingEventBytes - overhead + 1, 'x')));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrPendingEventTooLarge));
  ASSERT_TRUE(q->Add(event("evt-small")));
  EXPECT_EQ(q->Stats(), (PendingEventStats{2, 0, 1, true, "event_too_large"}));
  EXPECT_EQ(replayed(*q), (std::vector<std::string>{"evt-big", "evt-small"}));
}

TEST(PendingEventQueue, RepeatedIdIsHarmlessOnlyWithTheSamePayload) {
  auto q = queue();
  ASSERT_TRUE(q->Add(event("evt-1", "first")));
  ASSERT_TRUE(q->Add(event("evt-1", "first")));
  EXPECT_EQ(q->Stats().Pending, 1);

  auto st = q->Add(event("evt-1", "second"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connector: invalid pending event: event ID reused with different payload");
  EXPECT_TRUE(st.error().is(ErrPendingEventInvalid));
  std::vector<std::string> contents;
  auto [n, rst] = q->Replay(Context::background(), [&](const Context&, const Message& m) -> Status {
    contents.push_back(m.ai_event->content);
    return {};
  });
  ASSERT_TRUE(rst);
  EXPECT_EQ(contents, std::vector<std::string>{"first"});
}

TEST(PendingEventQueue, ReplaySendsTheEnvelopeAsAdded) {
  auto q = queue();
  Message m = event("evt-1", "x <y> & \"z\"");
  m.ai_event->metadata = json::Value::parse(R"({"model":"gpt-5","input_tokens":12,"ratio":0.25})");
  m.ai_event->timestamp = Time::from_unix(1700000000, 123456789).in_offset(3600);
  ASSERT_TRUE(q->Add(m));
  std::vector<Message> sent;
  auto [n, st] = q->Replay(Context::background(), [&](const Context&, const Message& msg) -> Status {
    sent.push_back(msg);
    return {};
  });
  ASSERT_TRUE(st);
  ASSERT_EQ(sent.size(), 1u);
  // What reaches the server again is what the first send put there.
  EXPECT_EQ(protocol::EncodeMessage(sent[0]), protocol::EncodeMessage(m));
  EXPECT_EQ(sent[0].ai_event->timestamp, m.ai_event->timestamp);
  EXPECT_EQ(sent[0].ai_event->content, m.ai_event->content);
}

TEST(PendingEventQueue, AcknowledgementRules) {
  auto q = queue();
  ASSERT_TRUE(q->Add(event("evt-1")));
  const ChallengeEventAckMsg refused[] = {ack("evt-1", 1, false), ack("evt-1", 0), ack("evt-1", -5),
                                          ack(" evt-1"), ack("")};
  for (const auto& a : refused) {
    auto r = q->Acknowledge(a);
    ASSERT_FALSE(r) << a.event_id << " " << a.sequence;
    EXPECT_TRUE(r.error().is(ErrPendingEventAckInvalid));
  }
  EXPECT_EQ(q->Stats().Pending, 1);

  for (int i = 0; i < 2; ++i) {
    auto r = q->Acknowledge(ack("evt-unknown"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  auto dup = ack("evt-1", 7);
  dup.duplicate = true;
  ASSERT_TRUE(q->Acknowledge(dup).value());
  EXPECT_FALSE(q->Acknowledge(dup).value());
  EXPECT_EQ(q->Stats(), (PendingEventStats{0, 1, 0, false, ""}));
}

TEST(PendingEventQueue, ReplayKeepsFirstAddedOrderAndEveryEvent) {
  auto q = queue();
  for (const char* id : {"evt-1", "evt-2", "evt-3"}) ASSERT_TRUE(q->Add(event(id)));
  ASSERT_TRUE(q->Acknowledge(ack("evt-2")).value());
  EXPECT_EQ(replayed(*q), (std::vector<std::string>{"evt-1", "evt-3"}));

  ASSERT_TRUE(q->Add(event("evt-2")));
  const Error transport("write: broken pipe");
  int calls = 0;
  auto [n, st] = q->Replay(Context::background(), [&](const Context&, const Message&) -> Status {
    if (++calls == 2) return fail(transport);
    return {};
  });
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  EXPECT_EQ(q->Stats().Pending, 3);
  EXPECT_EQ(replayed(*q), (std::vector<std::string>{"evt-1", "evt-3", "evt-2"}));

  auto [none, missing] = q->Replay(Context::background(), {});
  EXPECT_EQ(none, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrPendingEventInvalid));
}

TEST(PendingEventQueue, DrainEndsWhenEmptyOrWhenItsContextEnds) {
  auto q = queue();
  auto [empty, ok] = q->Drain(Context::background());
  EXPECT_TRUE(ok);
  EXPECT_EQ(empty, PendingEventStats{});

  ASSERT_TRUE(q->Add(event("evt-1")));
  auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
  auto [stats, st] = q->Drain(ctx);
  cancel();
  EXPECT_EQ(stats, (PendingEventStats{1, 0, 0, true, "ack_timeout"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connector: pending event drain incomplete: context deadline exceeded");
  EXPECT_TRUE(st.error().is(ErrPendingEventDrain));

  // A cancellation from another thread wakes the drain; an earlier reason
  // stays the run's reason.
  auto q2 = queue();
  q2->MarkPartial("proxy_dropped");
  ASSERT_TRUE(q2->Add(event("evt-1")));
  auto [ctx2, cancel2] = with_cancel(Context::background());
  std::jthread canceller([cancel2 = cancel2] { cancel2(); });
  auto [stats2, st2] = q2->Drain(ctx2);
  canceller.join();
  EXPECT_EQ(stats2, (PendingEventStats{1, 0, 0, true, "proxy_dropped"}));
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "connector: pending event drain incomplete: context canceled");
}

TEST(PendingEventQueue, DrainReturnsOnceTheLastAcknowledgementArrives) {
  auto q = queue();
  ASSERT_TRUE(q->Add(event("evt-1")));
  ASSERT_TRUE(q->Add(event("evt-2")));
  std::jthread acker([&] {
    ASSERT_TRUE(q->Acknowledge(ack("evt-2")).value());
    ASSERT_TRUE(q->Acknowledge(ack("evt-1")).value());
  });
  auto [ctx, cancel] = with_timeout(Context::background(), 60s);
  auto [stats, st] = q->Drain(ctx);
  cancel();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(stats.Pending, 0);
  acker.join();
  EXPECT_EQ(q->Stats(), (PendingEventStats{0, 2, 0, false, ""}));
}

TEST(PendingEventQueue, ReasonCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"ack_timeout", "ack_timeout"},
      {"  drain_timeout \n", "drain_timeout"},
      {"a-b_9", "a-b_9"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), "client_partial"},
      {"", "client_partial"},
      {"Ack_Timeout", "client_partial"},
      {"ack timeout", "client_partial"},
      {"ack.timeout", "client_partial"},
      {"\xc3\xa9t\xc3\xa9", "client_partial"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(boundedReasonCode(in), want) << in;

  auto q = queue();
  q->MarkPartial("Queue Error");
  q->MarkPartial("ack_timeout");
  EXPECT_EQ(q->Stats(), (PendingEventStats{0, 0, 0, true, "client_partial"}));
}

TEST(PendingEventQueue, CaptureStatusLeavesOutEmptyCounters) {
  auto q = queue(1);
  const Time at = Time::from_unix(1700000000);
  EXPECT_EQ(protocol::EncodeMessage(q->CaptureStatus("ses-1", at)),
            R"({"type":"challenge_capture_status","challenge_capture_status":{"session_id":"ses-1",)"
            R"("capture_completeness":"complete","timestamp":"2023-11-14T22:13:20Z"}})");

  ASSERT_TRUE(q->Add(event("evt-1")));
  ASSERT_FALSE(q->Add(event("evt-2")));
  EXPECT_EQ(protocol::EncodeMessage(q->CaptureStatus("ses-1", at)),
            R"({"type":"challenge_capture_status","challenge_capture_status":{"session_id":"ses-1",)"
            R"("capture_completeness":"partial","dropped_events":1,"pending_events":1,)"
            R"("reason_code":"queue_overflow","timestamp":"2023-11-14T22:13:20Z"}})");
}

// Producers add, an acknowledger acknowledges what was added, a replayer
// resends, and drains run all the while: no event is lost or counted twice,
// and every drain that reports success saw an empty queue.
TEST(PendingEventQueue, AddAndAcknowledgeRaceDrain) {
  // Quiet, and without the handler's own lock ordering the threads.
  struct Silent : logging::Handler {
    bool enabled(logging::Level) const override { return false; }
    void handle(const logging::Record&, const std::vector<logging::Attr>&) override {}
  };
  const auto saved = logging::handler();
  logging::set_handler(std::make_shared<Silent>());
  struct Restore {
    std::shared_ptr<logging::Handler> h;
    ~Restore() { logging::set_handler(h); }
  } restore{saved};

  constexpr int kProducers = 3;
  constexpr int kPerProducer = 200;
  auto q = queue(kProducers * kPerProducer);
  std::mutex mu;
  std::vector<std::string> added;
  std::atomic<int> producers_left{kProducers};
  std::atomic<bool> replayed_all{false};

  std::vector<std::jthread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::string id = "evt-" + std::to_string(p) + "-" + std::to_string(i);
        ASSERT_TRUE(q->Add(event(id, "content " + id)));
        std::lock_guard l(mu);
        added.push_back(id);
      }
      --producers_left;
    });
  }
  threads.emplace_back([&] {
    std::size_t next = 0;
    std::int64_t sequence = 0;
    for (;;) {
      std::vector<std::string> batch;
      {
        std::lock_guard l(mu);
        batch.assign(added.begin() + static_cast<std::ptrdiff_t>(next), added.end());
        next = added.size();
      }
      for (const auto& id : batch) ASSERT_TRUE(q->Acknowledge(ack(id, ++sequence)).value());
      if (batch.empty() && producers_left == 0) {
        std::lock_guard l(mu);
        if (next == added.size()) return;
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (producers_left > 0) {
      auto [n, st] = q->Replay(Context::background(), [](const Context&, const Message& m) -> Status {
        return m.ai_event ? Status{} : fail(Error("replayed a message without its event"));
      });
      ASSERT_TRUE(st);
      (void)n;
    }
    replayed_all = true;
  });
  threads.emplace_back([&] {
    while (producers_left > 0) {
      auto [ctx, cancel] = with_timeout(Context::background(), 1ms);
      auto [stats, st] = q->Drain(ctx);
      cancel();
      if (st) {
        EXPECT_EQ(stats.Pending, 0);
      }
    }
  });
  for (auto& t : threads) t.join();

  auto [ctx, cancel] = with_timeout(Context::background(), 60s);
  auto [stats, st] = q->Drain(ctx);
  cancel();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(replayed_all);
  EXPECT_EQ(stats.Pending, 0);
  EXPECT_EQ(stats.Acknowledged, kProducers * kPerProducer);
  EXPECT_EQ(stats.Dropped, 0);
}

}  // namespace
}  // namespace brelvox::challenge
