#include "client/proxy_event_session.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentmanifest/registry.h"
#include "client/proxy_env_scripts.h"
#include "logging/logging.h"
#include "support/scratch_env.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::slurp;

// A proxy with no optional capabilities: a queue, a drop count and scripted
// start and stop outcomes.
class FakeProxy : public proxy::APIProxy {
 public:
  std::string BaseURL() const override { return "http://127.0.0.1:50123"; }
  std::int64_t DroppedEvents() const override { return dropped.load(); }
  std::shared_ptr<proxy::EventChannel> Events() const override { return channel; }
  Result<std::string> Start(const Context& ctx) override {
    starts++;
    start_ctx = ctx;
    if (start_error) return fail(Error(*start_error));
    return std::string("127.0.0.1:50123");
  }
  Status Stop() override {
    stops++;
    if (stop_error) return fail(Error(*stop_error));
    return {};
  }

  void send(int n, std::string kind = "user_message") {
    for (int i = 0; i < n; ++i) {
      proxy::AIEvent ev;
      ev.EventKind = kind;
      ev.Content = std::to_string(sent++);
      ASSERT_TRUE(channel->TrySend(std::move(ev)));
    }
  }

  std::shared_ptr<proxy::EventChannel> channel = std::make_shared<proxy::EventChannel>();
  std::atomic<std::int64_t> dropped{0};
  std::atomic<int> starts{0}, stops{0};
  std::optional<std::string> start_error, stop_error;
  std::optional<Context> start_ctx;
  int sent = 0;
};

// The same with every capability the intercepting proxy offers.
class FullFakeProxy : public FakeProxy,
                      public proxy::ProxyCertificateProvider,
                      public proxy::ProxyEventBridgeProvider,
                      public proxy::ProxyHandledRequestCounter {
 public:
  Result<std::string> CACertPath() override {
    if (ca_fails) return fail(Error("no bundle"));
    return std::string("/tmp/bundle.pem");
  }
  Result<std::string> ExtraCACertPath() override { return std::string("/tmp/ca.pem"); }
  proxy::EventBridgeInfo GetEventBridgeInfo() const override {
    return {"http://127.0.0.1:50123/.brelvox/events/v1", "tok"};
  }
  std::int64_t HandledRequests() const override { return 7; }
  bool ca_fails = false;
};

// Scripts go to a scratch TMPDIR; the environment is put back afterwards.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save({"TMPDIR", "HOME", "BRELVOX_PROFILE"});
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-session");
    fs::create_directories(dir_);
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("BRELVOX_PROFILE");
    agentmanifest::SetActive(agentmanifest::Default());
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(dir_);
  }

  test::SavedEnvironment saved_;
  fs::path dir_;
};

// Records what the handler was given.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> contents;
  ProxyEventHandler handler(std::function<Status(const proxy::AIEvent&)> outcome = {}) {
    return [this, outcome](const Context&, const proxy::AIEvent& ev) -> Status {
      {
        std::lock_guard g(mu);
        contents.push_back(ev.Content);
      }
      return outcome ? outcome(ev) : Status{};
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mu);
    return contents;
  }
};

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(SessionTest, ConfigDefaults) {
  setenv("HOME", "/home/x", 1);
  auto c = normalizeProxyEventSessionConfig({});
  EXPECT_EQ(c.CADir, "/home/x/.brelvox/mitm-ca");
  EXPECT_EQ(c.Mode, "proxy");
  EXPECT_EQ(c.Name, "proxy");
  EXPECT_EQ(c.TargetURL, "https://api.openai.com");
  EXPECT_EQ(c.DrainTimeout, 2s);
  auto d = normalizeProxyEventSessionConfig({.Mode = "match", .CADir = "/ca", .DrainTimeout = -1s});
  EXPECT_EQ(d.Name, "match");
  EXPECT_EQ(d.CADir, "/ca");
  EXPECT_EQ(d.DrainTimeout, 2s);
  EXPECT_EQ(normalizeProxyEventSessionConfig(d).Name, "match");
}

TEST_F(SessionTest, StartAndStopAreIdempotentAndSafeFromManyThreads) {
  auto proxy = std::make_shared<FakeProxy>();
  int writes = 0;
  ProxyEventSession s({.Mode = "match"}, proxy, [&](auto&&...) {
    ++writes;
    return std::string();
  });
  // Stop before Start: nothing to stop.
  auto [zero, zst] = s.Stop(Context::background());
  EXPECT_EQ(zero, ProxyEventSessionStats{});
  EXPECT_TRUE(zst);

  auto a = s.Start(Context::background());
  auto b = s.Start(Context::background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Addr, "127.0.0.1:50123");
  EXPECT_EQ(proxy->starts, 1);
  EXPECT_EQ(writes, 1);

  proxy->send(5);
  std::vector<std::pair<ProxyEventSessionStats, Status>> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&s, &r] { r = s.Stop(Context::background()); });
  }
  for (const auto& [stats, st] : results) {
    EXPECT_TRUE(st);
    EXPECT_EQ(stats, results[0].first);
    EXPECT_FALSE(stats.Partial);
  }
  EXPECT_EQ(results[0].first.EventsHandled, 5);
  EXPECT_EQ(proxy->stops, 1);
  // A stopped session starts nothing again.
  EXPECT_EQ(*s.Start(Context::background()), *a);
  EXPECT_EQ(proxy->starts, 1);
}

TEST_F(SessionTest, FailedStartLeavesTheSessionStartable) {
  auto proxy = std::make_shared<FakeProxy>();
  proxy->start_error = "address in use";
  int writes = 0;
  ProxyEventSession s({}, proxy, [&](auto&&...) {
    ++writes;
    return std::string();
  });
  auto r = s.Start(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "proxy event session: start proxy: address in use");
  EXPECT_TRUE(proxy->start_ctx->done());  // the handler context was cancelled
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(s.Stop(Context::background()).first, ProxyEventSessionStats{});

  proxy->start_error.reset();
  EXPECT_TRUE(s.Start(Context::background()));
  EXPECT_EQ(writes, 1);

  ProxyEventSession none({}, nullptr, [](auto&&...) { return std::string(); });
  auto n = none.Start(Context::background());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "proxy event session: proxy is required");
}

TEST_F(SessionTest, EventsReachTheHandlerInOrderAndQueuedOnesAreHandedOverAtStop) {
  auto proxy = std::make_shared<FakeProxy>();
  Recorder rec;
  ProxyEventSession s({.HandleEvent = rec.handler([](const proxy::AIEvent&) -> Status {
                         std::this_thread::sleep_for(1ms);  // so events are still queued at the stop
                         return {};
                       })},
                      proxy, [](auto&&...) { return std::string(); });
  proxy->send(10);  // queued before the start
  ASSERT_TRUE(s.Start(Context::background()));
  proxy->send(90);
  auto [stats, st] = s.Stop(Context::background());
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(rec.seen(), numbers(0, 100));
  EXPECT_EQ(stats.EventsHandled, 100);
  EXPECT_EQ(stats.HandlerErrors, 0);
  EXPECT_EQ(proxy->channel->Size(), 0u);
}

TEST_F(SessionTest, HandlerErrors) {
  auto fail_even = [](const proxy::AIEvent& ev) -> Status {
    if (std::stoi(ev.Content) % 2 == 0) return fail(Error("send failed"));
    return {};
  };
  {  // Without the flag every event is offered and each failure counted.
    auto proxy = std::make_shared<FakeProxy>();
    Recorder rec;
    ProxyEventSession s({.HandleEvent = rec.handler(fail_even)}, proxy, [](auto&&...) { return std::string(); });
    proxy->send(6);
    ASSERT_TRUE(s.Start(Context::background()));
    auto [stats, st] = s.Stop(Context::background());
    EXPECT_TRUE(st);
    EXPECT_EQ(rec.seen(), numbers(0, 6));
    EXPECT_EQ(stats, (ProxyEventSessionStats{6, 3, 0, 0, true, "handler_error"}));
  }
  {  // With the flag the first failure ends forwarding.
    auto proxy = std::make_shared<FakeProxy>();
    Recorder rec;
    ProxyEventSession s({.HandleEvent = rec.handler(fail_even), .StopOnHandlerError = true}, proxy,
                        [](auto&&...) { return std::string(); });
    proxy->send(6);
    ASSERT_TRUE(s.Start(Context::background()));
    auto [stats, st] = s.Stop(Context::background());
    EXPECT_TRUE(st);
    EXPECT_EQ(rec.seen(), numbers(0, 1));
    EXPECT_EQ(stats, (ProxyEventSessionStats{1, 1, 0, 0, true, "handler_error"}));
    EXPECT_EQ(proxy->channel->Size(), 5u);  // neither handled nor counted as dropped
  }
  {  // Drops reported by the proxy outrank handler errors.
    auto proxy = std::make_shared<FakeProxy>();
    ProxyEventSession s({.HandleEvent = [](const Context&, const proxy::AIEvent&) -> Status { return fail(Error("x")); },
                         .StopOnHandlerError = true},
                        proxy, [](auto&&...) { return std::string(); });
    proxy->send(1);
    proxy->dropped = 4;
    ASSERT_TRUE(s.Start(Context::background()));
    auto [stats, st] = s.Stop(Context::background());
    EXPECT_EQ(stats, (ProxyEventSessionStats{1, 1, 4, 0, true, "proxy_dropped"}));
  }
  {  // No handler: every event counted and discarded.
    auto proxy = std::make_shared<FakeProxy>();
    ProxyEventSession s({}, proxy, [](auto&&...) { return std::string(); });
    proxy->send(3);
    ASSERT_TRUE(s.Start(Context::background()));
    EXPECT_EQ(s.Stop(Context::background()).first, (ProxyEventSessionStats{3, 0, 0, 0, false, ""}));
  }
}

TEST_F(SessionTest, ABlockingHandlerIsCutOffAfterTheDrainLimit) {
  auto proxy = std::make_shared<FakeProxy>();
  std::atomic<bool> entered{false}, released_by_cancel{false};
  ProxyEventSession s({.HandleEvent =
                           [&](const Context& ctx, const proxy::AIEvent&) -> Status {
                             entered = true;
                             ctx.wait();  // until the stop cancels the handler context
                             released_by_cancel = true;
                             return fail(*ctx.err());
                           },
                       .DrainTimeout = 300ms},
                      proxy, [](auto&&...) { return std::string(); });
  ASSERT_TRUE(s.Start(Context::background()));
  proxy->send(3);
  while (!entered) std::this_thread::sleep_for(1ms);

  auto t0 = std::chrono::steady_clock::now();
  auto [stats, st] = s.Stop(Context::background());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proxy event session: drain timed out after 300ms");
  EXPECT_TRUE(stats.Partial);
  EXPECT_EQ(stats.ReasonCode, "drain_timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  // The handler context is cancelled once the drain has timed out.
  for (int i = 0; i < 1000 && !released_by_cancel; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(released_by_cancel);
}

TEST_F(SessionTest, AnOwnerDeadlineShorterThanTheStop) {
  auto proxy = std::make_shared<FakeProxy>();
  std::atomic<bool> entered{false};
  ProxyEventSession s({.HandleEvent =
                           [&](const Context& ctx, const proxy::AIEvent&) -> Status {
                             entered = true;
                             ctx.wait();
                             return {};
                           },
                       .DrainTimeout = 500ms},
                      proxy, [](auto&&...) { return std::string(); });
  ASSERT_TRUE(s.Start(Context::background()));
  proxy->send(1);
  while (!entered) std::this_thread::sleep_for(1ms);

  auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
  auto [live, st] = s.Stop(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proxy event session: wait for stop: context deadline exceeded");
  EXPECT_EQ(live, (ProxyEventSessionStats{1, 0, 0, 0, true, "stop_context_done"}));

  // The stop went on by itself; a later Stop gets its final figures.
  auto [final_stats, final_st] = s.Stop(Context::background());
  EXPECT_EQ(final_stats.ReasonCode, "drain_timeout");
  EXPECT_FALSE(final_st);
}

TEST_F(SessionTest, ReasonPrecedence) {
  auto proxy = std::make_shared<FakeProxy>();
  ProxyEventSession s({}, proxy, [](auto&&...) { return std::string(); });
  struct Case {
    std::int64_t dropped;
    bool drain_timed_out;
    std::string fallback;
    bool partial;
    std::string reason;
  };
  const Case cases[] = {
      {0, false, "", false, ""},
      {0, false, "stop_context_done", true, "stop_context_done"},
      {2, false, "stop_context_done", true, "proxy_dropped"},
      {2, true, "stop_context_done", true, "drain_timeout"},
      {0, true, "", true, "drain_timeout"},
  };
  for (const auto& c : cases) {
    proxy->dropped = c.dropped;
    auto stats = s.snapshotStats(c.drain_timed_out, c.fallback);
    EXPECT_EQ(stats.Partial, c.partial) << c.reason;
    EXPECT_EQ(stats.ReasonCode, c.reason);
    EXPECT_EQ(stats.DroppedEvents, c.dropped);
  }
}

TEST_F(SessionTest, CapabilitiesReachTheScriptsAndTheFigures) {
  auto proxy = std::make_shared<FullFakeProxy>();
  ProxyEventSession s({}, proxy);
  auto info = s.Start(Context::background());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (ProxyEventSessionInfo{"127.0.0.1:50123", "/tmp/bundle.pem", "/tmp/ca.pem", EnvFilePath()}));
  const std::string bat = slurp(EnvFilePath());
  EXPECT_NE(bat.find("set SSL_CERT_FILE=/tmp/bundle.pem\r\n"), std::string::npos);
  EXPECT_NE(bat.find("set NODE_EXTRA_CA_CERTS=/tmp/ca.pem\r\n"), std::string::npos);
  EXPECT_NE(bat.find("set BRELVOX_EVENT_URL=http://127.0.0.1:50123/.brelvox/events/v1\r\nset BRELVOX_EVENT_TOKEN=tok\r\n"),
            std::string::npos);
  EXPECT_EQ(s.Stats().HandledRequests, 7);

  // A failing bundle leaves that path empty and the start goes on.
  auto proxy2 = std::make_shared<FullFakeProxy>();
  proxy2->ca_fails = true;
  ProxyEventSession s2({}, proxy2, [](auto&&...) { return std::string(); });
  auto info2 = s2.Start(Context::background());
  ASSERT_TRUE(info2);
  EXPECT_EQ(info2->CACertPath, "");
  EXPECT_EQ(info2->ExtraCACertPath, "/tmp/ca.pem");

  // Without the capabilities the writer gets empty values.
  std::vector<std::string> given;
  auto plain = std::make_shared<FakeProxy>();
  ProxyEventSession s3({}, plain, [&](const std::string& a, const std::string& b, const std::string& c,
                                      const std::string& d, const std::string& e) {
    given = {a, b, c, d, e};
    return std::string("/nowhere.bat");
  });
  ASSERT_TRUE(s3.Start(Context::background()));
  EXPECT_EQ(given, (std::vector<std::string>{"127.0.0.1:50123", "", "", "", ""}));
  EXPECT_EQ(s3.Stats().HandledRequests, 0);
}

TEST_F(SessionTest, StopRemovesOnlyTheScriptsItStillOwns) {
  {  // Untouched: both removed.
    ProxyEventSession s({}, std::make_shared<FakeProxy>());
    ASSERT_TRUE(s.Start(Context::background()));
    ASSERT_TRUE(fs::exists(EnvFilePath()) && fs::exists(EnvFilePS1Path()));
    auto [stats, st] = s.Stop(Context::background());
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_FALSE(fs::exists(EnvFilePath()));
    EXPECT_FALSE(fs::exists(EnvFilePS1Path()));
  }
  {  // A later session of the same profile rewrote them: both left in place.
    ProxyEventSession first({}, std::make_shared<FakeProxy>());
    ASSERT_TRUE(first.Start(Context::background()));
    auto other = std::make_shared<FakeProxy>();
    ProxyEventSession second({}, other, [](auto&&...) {
      return writeEnvFile("127.0.0.1:60000", "", "", "", "");
    });
    ASSERT_TRUE(second.Start(Context::background()));
    const std::string bat = slurp(EnvFilePath()), ps1 = slurp(EnvFilePS1Path());
    auto [stats, st] = first.Stop(Context::background());
    EXPECT_TRUE(st);
    EXPECT_EQ(slurp(EnvFilePath()), bat);
    EXPECT_EQ(slurp(EnvFilePS1Path()), ps1);
    EXPECT_TRUE(second.Stop(Context::background()).second);
    EXPECT_FALSE(fs::exists(EnvFilePath()));
  }
  {  // Removed or replaced by somebody else: no error, nothing touched.
    ProxyEventSession s({}, std::make_shared<FakeProxy>());
    ASSERT_TRUE(s.Start(Context::background()));
    fs::remove(EnvFilePath());
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "x";
    fs::remove(EnvFilePS1Path());
    fs::create_symlink(victim, EnvFilePS1Path());
    auto [stats, st] = s.Stop(Context::background());
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(fs::is_symlink(EnvFilePS1Path()));
    EXPECT_EQ(slurp(victim), "x");
  }
}

TEST_F(SessionTest, ProxyStopErrorIsReportedWithTheFigures) {
  auto proxy = std::make_shared<FakeProxy>();
  proxy->stop_error = "mitm: shutdown: listener stuck";
  ProxyEventSession s({}, proxy, [](auto&&...) { return std::string(); });
  ASSERT_TRUE(s.Start(Context::background()));
  proxy->send(2);
  auto [stats, st] = s.Stop(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mitm: shutdown: listener stuck");
  EXPECT_EQ(stats.EventsHandled, 2);
}

// Collects the log text.
class LogText : public logging::LineWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    text_ += bytes;
    return bytes.size();
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST_F(SessionTest, AFailedStopAfterCancellationLogsTheError) {
  auto saved = logging::handler();
  auto log = std::make_shared<LogText>();
  logging::set_handler(logging::make_text_handler(log, logging::Level::Debug));
  auto proxy = std::make_shared<FakeProxy>();
  proxy->stop_error = "mitm: shutdown: listener stuck";
  ProxyEventSession s({}, proxy, [](auto&&...) { return std::string(); });
  auto [ctx, cancel] = with_cancel(Context::background());
  ASSERT_TRUE(s.Start(ctx));
  cancel();
  const std::string want = R"(reason=shutdown_error error="mitm: shutdown: listener stuck")";
  for (int i = 0; i < 30000 && log->text().find(want) == std::string::npos; ++i) std::this_thread::sleep_for(1ms);
  logging::set_handler(saved);
  const std::string text = log->text();
  const auto at = text.find(want);
  ASSERT_NE(at, std::string::npos) << text;
  const auto line_start = text.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
  EXPECT_NE(text.substr(line_start, at - line_start).find(R"(msg="proxy event session cancellation cleanup failed")"),
            std::string::npos)
      << text;
}

TEST_F(SessionTest, CancellingTheStartContextStopsTheSession) {
  auto proxy = std::make_shared<FakeProxy>();
  Recorder rec;
  ProxyEventSession s({.HandleEvent = rec.handler()}, proxy);
  auto [ctx, cancel] = with_cancel(Context::background());
  ASSERT_TRUE(s.Start(ctx));
  proxy->send(4);
  cancel();
  // The handler context is not the owner's: it ends only with the stop.
  for (int i = 0; i < 10000 && (fs::exists(EnvFilePath()) || fs::exists(EnvFilePS1Path())); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(fs::exists(EnvFilePath()));
  EXPECT_FALSE(fs::exists(EnvFilePS1Path()));
  EXPECT_EQ(proxy->stops, 1);
  EXPECT_EQ(rec.seen(), numbers(0, 4));
  EXPECT_TRUE(proxy->start_ctx->done());
  auto [stats, st] = s.Stop(Context::background());
  EXPECT_TRUE(st);
  EXPECT_EQ(stats.EventsHandled, 4);
}

}  // namespace
}  // namespace brelvox::client
