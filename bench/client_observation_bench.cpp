// The observation proxy against a local observation server: 1,000 events a
// second of 100 KB each, with the server reading nothing for 15 s in the
// middle (it then accepts no new connection either), counting where events
// were dropped; and the time to replay 1,024 pending events on a new
// connection, from the session information to the last replayed event.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "challenge/observation_session.h"
#include "client/challenge/challenge_proxy.h"
#include "logging/logging.h"
#include "proxy/event_channel.h"
#include "proxy/mitm_proxy.h"
#include "support/fake_master.h"
#include "support/fake_observation_server.h"

namespace {

using namespace brelvox;
using namespace brelvox::client;
using namespace std::chrono_literals;

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The local proxy's side: a queue of the real proxy's size, fed by the
// benchmark; a full queue drops, as the proxy's adapters do.
class ChannelProxy : public proxy::APIProxy {
 public:
  std::string BaseURL() const override { return "http://127.0.0.1:50123"; }
  std::int64_t DroppedEvents() const override { return dropped.load(); }
  std::shared_ptr<proxy::EventChannel> Events() const override { return channel; }
  Result<std::string> Start(const Context&) override { return std::string("127.0.0.1:50123"); }
  Status Stop() override { return {}; }

  void offer(int n, std::size_t bytes) {
    proxy::AIEvent ev;
    ev.EventKind = "assistant_message";
    ev.Content = std::to_string(n) + " " + std::string(bytes, 'x');
    ev.AgentType = "codex";
    ev.Timestamp = Time::now();
    if (!channel->TrySend(std::move(ev))) dropped++;
  }

  std::shared_ptr<proxy::EventChannel> channel = std::make_shared<proxy::EventChannel>(proxy::kEventsBufferSize);
  std::atomic<std::int64_t> dropped{0};
};

test::FakeMasterOptions forgetting() {
  test::FakeMasterOptions o;
  o.forget_taken_frames = true;
  return o;
}

struct Bed {
  std::filesystem::path dir;
  test::FakeMaster master{forgetting()};
  test::FakeObservationServer server{master, {}, false};
  challenge::ChallengeClient client;
  challenge::ChallengeWorkspace workspace;
  challenge::PreparedObservationSession prepared;
  std::shared_ptr<ChannelProxy> proxy = std::make_shared<ChannelProxy>();

  Bed() {
    dir = std::filesystem::temp_directory_path() / ("brelvox-observation-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    client.ServerURL = client.TokenOrigin = master.base_url();
    client.Token = "token";
    workspace.schema_version = 1;
    workspace.server_url = master.base_url();
    workspace.challenge_id = "ch-1";
    workspace.slug = "ch";
    workspace.version = 1;
    workspace.task_checksum = std::string(64, 'a');
    challenge::ChallengeObservationSession session;
    session.id = "ses-1";
    session.challenge_id = "ch-1";
    session.version = 1;
    session.task_checksum = std::string(64, 'a');
    session.status = "open";
    session.expires_at = Time::now().add(std::chrono::hours(1));
    prepared.View.session = session;
    prepared.View.ws_url = server.ws_url();
    prepared.Manifest = challenge::challengeSessionManifestFromView(master.base_url(), prepared.View);
  }
  ~Bed() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  Result<std::unique_ptr<ChallengeProxy>> start() {
    challengeProxyDependencies deps;
    deps.fetchTicket = [](const Context&) -> Result<std::string> { return std::string("ticket"); };
    deps.newProxySession = [this](ProxyEventSessionConfig config) -> Result<std::unique_ptr<ProxyEventSession>> {
      auto none = [](const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&) { return std::string(); };
      return std::make_unique<ProxyEventSession>(std::move(config), proxy, none);
    };
    ChallengeProxyOptions opts;
    opts.Directory = dir.string();
    opts.AckDrainTimeout = 20s;
    return startPreparedChallengeProxy(client, Context::background(), &workspace, &prepared, opts, deps);
  }
};

class Discard : public logging::LineWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override { return bytes.size(); }
};

void quiet() { logging::set_handler(logging::make_text_handler(std::make_shared<Discard>(), logging::Level::Error)); }

void BM_StalledServerAtOneThousandEventsASecond(benchmark::State& state) {
  quiet();
  constexpr int kRate = 1000;
  constexpr std::size_t kBytes = 100 << 10;
  constexpr auto kBefore = 5s, kStall = 15s, kAfter = 5s;
  for (auto _ : state) {
    Bed bed;
    // The stall: from the first event after kBefore, the server reads
    // nothing on that connection and lets no new one in until it is over.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> stall_end;
    const auto begin = std::chrono::steady_clock::now();
    bed.master.set_ws_gate([&](const test::ReceivedRequest&) -> std::optional<test::Reply> {
      std::unique_lock l(mu);
      if (stall_end) cv.wait_until(l, *stall_end, [] { return false; });
      return std::nullopt;
    });
    bed.server.on_event([&](test::WsPeer& peer, int, int, const std::string& id) {
      std::optional<std::chrono::steady_clock::time_point> until;
      {
        std::lock_guard l(mu);
        if (!stall_end && std::chrono::steady_clock::now() - begin >= kBefore) {
          stall_end = std::chrono::steady_clock::now() + kStall;
          until = stall_end;
        }
      }
      if (until) {
        peer.pause_reading();
        std::this_thread::sleep_until(*until);
        peer.resume_reading();
      }
      bed.server.send_ack(peer, id);
    });
    auto run = bed.start();
    if (!run) {
      state.SkipWithError(run.error().text().c_str());
      return;
    }
    const auto total = kBefore + kStall + kAfter;
    const int events = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(total).count()) * kRate;
    const auto produce_start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      std::this_thread::sleep_until(produce_start + std::chrono::microseconds(1000000 / kRate) * i);
      bed.proxy->offer(i, kBytes);
    }
    auto [ctx, cancel] = with_timeout(Context::background(), 60s);
    auto [snapshot, err] = (*run)->Stop(ctx);
    cancel();
    state.counters["events"] = events;
    state.counters["dropped_local_proxy"] = static_cast<double>(bed.proxy->dropped.load());
    state.counters["dropped_queue_full"] = static_cast<double>(snapshot.DroppedEvents);
    state.counters["acknowledged"] = static_cast<double>(snapshot.AcknowledgedEvents);
    state.counters["pending_at_stop"] = snapshot.PendingEvents;
    state.counters["connections"] = bed.server.connections();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_StalledServerAtOneThousandEventsASecond)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ReplayOfAFullQueueAfterAReconnect(benchmark::State& state) {
  quiet();
  constexpr int kPending = 1024;
  constexpr std::size_t kBytes = 100 << 10;
  for (auto _ : state) {
    state.PauseTiming();
    Bed bed;
    std::mutex mu;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point info_sent{}, replayed{};
    bool done = false;
    bed.server.on_info([&](int conn) {
      std::lock_guard l(mu);
      if (conn == 1) info_sent = std::chrono::steady_clock::now();
      return bed.server.default_info(conn);
    });
    bed.server.on_event([&](test::WsPeer& peer, int conn, int index, const std::string& id) {
      if (conn == 0) {
        if (index == kPending - 1) peer.drop();
        return;
      }
      bed.server.send_ack(peer, id);
      if (index == kPending - 1) {
        std::lock_guard l(mu);
        replayed = std::chrono::steady_clock::now();
        done = true;
        cv.notify_all();
      }
    });
    auto run = bed.start();
    if (!run) {
      state.SkipWithError(run.error().text().c_str());
      return;
    }
    for (int i = 0; i < kPending; ++i) {
      while (bed.proxy->channel->Size() >= proxy::kEventsBufferSize / 2) std::this_thread::sleep_for(1ms);
      bed.proxy->offer(i, kBytes);
    }
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, 120s, [&] { return done; })) {
        state.SkipWithError("the replay did not arrive");
        return;
      }
      state.SetIterationTime(std::chrono::duration<double>(replayed - info_sent).count());
    }
    state.counters["dropped"] = static_cast<double>(bed.proxy->dropped.load() + (*run)->Snapshot().DroppedEvents);
    auto [ctx, cancel] = with_timeout(Context::background(), 60s);
    (void)(*run)->Stop(ctx);  // figures already taken
    cancel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReplayOfAFullQueueAfterAReconnect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
