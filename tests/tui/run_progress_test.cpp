#include "tui/run_progress.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <vector>

#include "proxy/ai_event.h"

namespace brelvox::tui {
namespace {

namespace progress = client::progress;
using client::RunPhase;

constexpr RunGeneration kRun = 42;

// The Run tag of a message of type T, or nothing when msg is another type.
template <class T>
std::optional<RunGeneration> tagOf(const ui::Msg& msg) {
  if (const T* t = std::any_cast<T>(&msg)) return t->Run;
  return std::nullopt;
}

TEST(RunProgress, EveryStepBecomesItsMessageTaggedWithTheRun) {
  struct Case {
    const char* name;
    client::RunProgress step;
    std::function<std::optional<RunGeneration>(const ui::Msg&)> tag;
  };
  const std::vector<Case> cases = {
      {"connected", progress::Connected{.MasterURL = "ws://m"}, tagOf<ConnectedMsg>},
      {"wave", progress::WaveStatus{.Current = 2}, tagOf<WaveStatusMsg>},
      {"match info", progress::MatchInfo{.MatchID = "m"}, tagOf<MatchInfoMsg>},
      {"completed", progress::MatchCompleted{}, tagOf<MatchCompletedMsg>},
      {"file", progress::FileReceived{.Filename = "a"}, tagOf<FileReceivedMsg>},
      {"dropped", progress::FilesDropped{.Count = 2}, tagOf<FilesDroppedMsg>},
      {"timer", progress::TimerStarted{}, tagOf<TimerStartedMsg>},
      {"proxy", progress::ProxyReady{.Addr = "127.0.0.1:1"}, tagOf<ProxyReadyMsg>},
      {"ready", progress::SessionReady{}, tagOf<SessionReadyMsg>},
      {"collecting", progress::Collecting{}, tagOf<CollectingMsg>},
      {"submitted", progress::Submitted{.FileCount = 3}, tagOf<SubmittedMsg>},
      {"eval", progress::EvalStatusUpdate{.Status = "done"}, tagOf<EvalStatusUpdateMsg>},
      {"collected", progress::MatchCollected{}, tagOf<MatchCollectedMsg>},
      {"closed", progress::MatchClosed{}, tagOf<MatchClosedMsg>},
      {"kicked", progress::Kicked{}, tagOf<KickedMsg>},
      {"left", progress::Left{}, tagOf<LeftMsg>},
      {"failed", progress::Failed{}, tagOf<ErrorMsg>},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<client::RunProgress>);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tag(runMessage(c.step, kRun)), kRun);
  }
}

TEST(RunProgress, FieldsCarryOverIncludingTheNestedWave) {
  auto info = runMessage(progress::MatchInfo{.MatchID = "m-1",
                                             .Wave = progress::WaveStatus{.Current = 2,
                                                                          .Total = 5,
                                                                          .Status = "running",
                                                                          .Title = "t",
                                                                          .TaskPath = "w2",
                                                                          .NextAt = "2026-01-01T00:00:00Z"}},
                         kRun);
  const auto* m = std::any_cast<MatchInfoMsg>(&info);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MatchID, "m-1");
  ASSERT_TRUE(m->Wave);
  EXPECT_EQ(m->Wave->Run, kRun);
  EXPECT_EQ(m->Wave->Total, 5);
  EXPECT_EQ(m->Wave->TaskPath, "w2");
  EXPECT_EQ(m->Wave->NextAt, "2026-01-01T00:00:00Z");

  auto ready = runMessage(progress::SessionReady{.ProxyDisabled = true, .SrcDir = "/w/src", .EnvFilePath = "/e"}, kRun);
  const auto* r = std::any_cast<SessionReadyMsg>(&ready);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->ProxyDisabled);
  EXPECT_EQ(r->SrcDir, "/w/src");
  EXPECT_EQ(r->EnvFilePath, "/e");
}

TEST(RunProgress, FailureKeepsItsErrorAndMapsThePhase) {
  struct Case {
    RunPhase from;
    Phase want;
  };
  const std::vector<Case> cases = {
      {RunPhase::Connecting, PhaseConnecting},         {RunPhase::Connected, PhaseConnected},
      {RunPhase::ReceivingFiles, PhaseReceivingFiles}, {RunPhase::WaitingForStart, PhaseWaitingForStart},
      {RunPhase::Running, PhaseRunning},               {RunPhase::Collecting, PhaseCollecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.want));
    auto msg = runMessage(progress::Failed{.Err = Error("boom"), .Phase = c.from, .Local = true}, kRun);
    const auto* e = std::any_cast<ErrorMsg>(&msg);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Phase, c.want);
    EXPECT_EQ(e->Err.text(), "boom");
    EXPECT_TRUE(e->Local);
  }
}

TEST(RunProgress, AdapterPostsStepsAndCountsSentEvents) {
  std::vector<ui::Msg> posted;
  auto stats = std::make_shared<EventStats>();
  RunProgressAdapter adapter([&](ui::Msg m) { posted.push_back(std::move(m)); }, kRun, stats);
  adapter.OnProgress(progress::Collecting{});
  proxy::AIEvent ev;
  ev.EventKind = "assistant_message";
  ev.Metadata = proxy::EventMetadata{{"output_tokens", 7}};
  adapter.OnEventSent(ev);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(tagOf<CollectingMsg>(posted[0]), kRun);
  const auto snap = stats->SnapshotSafe();
  EXPECT_EQ(snap.AssistantMessages, 1);
  EXPECT_EQ(snap.OutputTokens, 7);

  // Without counters or a loop, steps and events go nowhere.
  RunProgressAdapter silent(nullptr, kRun, nullptr);
  silent.OnProgress(progress::Kicked{});
  silent.OnEventSent(ev);
}

}  // namespace
}  // namespace brelvox::tui
