// The chat-completions client against the local fake server:
// - how long a cancelled Context takes to end a request that is waiting for
//   its answer (cancel() to the call's return);
// - 32 requests at once on one client: they must not queue behind each other
//   (a batch takes about one answer's delay), and later batches reuse the
//   connections that earlier ones opened.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/fake_chat_server.h"
#include "taskgen/chat_client.h"

namespace {

using namespace brelvox;
using namespace std::chrono_literals;
using test::ChatAnswer;
using test::FakeChatServer;

void BM_CancelEndsAnInFlightRequest(benchmark::State& state) {
  FakeChatServer server;
  ChatAnswer never = ChatAnswer::content("{}");
  never.header_delay = 1h;
  server.set_default(never);
  auto client = taskgen::NewClientWithBaseURL("sk-bench", "gpt-4o", server.base_url());
  std::vector<double> ms;
  std::size_t seen = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = with_cancel(Context::background());
    std::chrono::steady_clock::time_point returned;
    std::jthread call([&, ctx = ctx] {
      (void)client->ChatJSONOnceWithUsage(ctx, "s", "u", 0);
      returned = std::chrono::steady_clock::now();
    });
    server.wait_for(++seen, 60s);
    auto cancelled = std::chrono::steady_clock::now();
    cancel();
    call.join();
    double took = std::chrono::duration<double, std::milli>(returned - cancelled).count();
    ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
  }
}
// Goal: well within 200 ms of the cancel.
BENCHMARK(BM_CancelEndsAnInFlightRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

void BM_ThirtyTwoConcurrentRequests(benchmark::State& state) {
  constexpr int kRequests = 32;
  constexpr auto kAnswerDelay = 50ms;
  FakeChatServer server;
  ChatAnswer answer = ChatAnswer::content(R"({"ok":true})", R"({"prompt_tokens":10,"completion_tokens":2})");
  answer.header_delay = kAnswerDelay;
  server.set_default(answer);
  auto client = taskgen::NewClientWithBaseURL("sk-bench", "gpt-4o", server.base_url());
  std::size_t failures = 0;
  std::size_t first_batch_connections = 0;
  int batches = 0;
  for (auto _ : state) {
    std::atomic<int> ok{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&] { ok += client->ChatJSONOnceWithUsage(Context::background(), "s", "u", 0).ok(); });
      }
    }
    failures += kRequests - ok.load();
    if (++batches == 1) first_batch_connections = server.connections();
  }
  state.counters["answer_delay_ms"] = std::chrono::duration<double, std::milli>(kAnswerDelay).count();
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["connections_first_batch"] = static_cast<double>(first_batch_connections);
  state.counters["connections_later_batches"] = static_cast<double>(server.connections() - first_batch_connections);
}
// Goal: a batch takes about one answer delay (no serialisation); no new
// connections after the first batch.
BENCHMARK(BM_ThirtyTwoConcurrentRequests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
