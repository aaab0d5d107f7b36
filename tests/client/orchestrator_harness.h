#pragma once
// A session runner wired to the fake master, a fake proxy event session, a
// manual clock and a recording interface, for the runner's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <stdlib.h>

#include "base/base64.h"
#include "client/orchestrator.h"
#include "client/run_observer.h"
#include "proxy/ai_event.h"
#include "support/fake_master.h"

namespace brelvox::client::testing {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr auto kWait = 15s;

// The run's observer: every step, in order, and every event it sent.
class Recorder final : public RunObserver {
 public:
  void OnProgress(RunProgress step) override {
    {
      std::unique_lock l(mu_);
      // A held consumer: the run thread stops at its first file.
      if (std::holds_alternative<progress::FileReceived>(step)) cv_.wait(l, [&] { return !hold_files_; });
      msgs_.push_back(std::move(step));
    }
    cv_.notify_all();
  }

  // While held, the run thread waits in its first FileReceived step.
  void holdFiles(bool hold) {
    {
      std::lock_guard l(mu_);
      hold_files_ = hold;
    }
    cv_.notify_all();
  }

  // The sum of the dropped counts reported so far.
  std::int64_t dropped() const {
    std::lock_guard l(mu_);
    std::int64_t n = 0;
    for (const auto& m : msgs_) {
      if (const auto* d = std::get_if<progress::FilesDropped>(&m)) n += d->Count;
    }
    return n;
  }

  void OnEventSent(const proxy::AIEvent& ev) override {
    std::lock_guard l(mu_);
    sent_.push_back(ev);
  }

  // The n-th (0-based) step of type T, waiting for it.
  template <class T>
  std::optional<T> wait(std::size_t nth = 0, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock l(mu_);
    std::optional<T> out;
    cv_.wait_for(l, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& m : msgs_) {
        if (const T* t = std::get_if<T>(&m)) {
          if (seen++ == nth) {
            out = *t;
            return true;
          }
        }
      }
      return false;
    });
    return out;
  }

  template <class T>
  std::size_t count() const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& m : msgs_) n += std::holds_alternative<T>(m);
    return n;
  }

  // Short names of the steps, in order.
  std::vector<std::string> names() const;

  // The kinds of the events reported sent, in order.
  std::vector<std::string> sentKinds() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& ev : sent_) out.push_back(ev.EventKind);
    return out;
  }
  std::vector<proxy::AIEvent> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunProgress> msgs_;
  std::vector<proxy::AIEvent> sent_;
  bool hold_files_ = false;
};

// A clock that moves only when told to.
class ManualClock final : public RunnerClock {
 public:
  Time now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  std::shared_ptr<void> on_jump(std::function<void()> wake) override;

  void set_now(Time t);
  void advance(std::chrono::nanoseconds d);
  // Until somebody watches for jumps (a wait with a deadline has begun).
  bool wait_watched(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time wall_ = Time::from_unix(1'800'000'000);
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + 1000h;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

// The match's proxy event session, as far as the runner can tell.
struct FakeProxyState {
  std::mutex mu;
  int created = 0;
  int started = 0;
  int stopped = 0;
  ProxyEventSessionConfig config;
  Context handler_ctx = Context::background();
  CancelFunc cancel_handler;
  std::optional<Error> start_error;

  // Hands one event to the runner's handler, as the forwarding thread would.
  Status emit(proxy::AIEvent ev);
};

ProxySessionFactory fakeProxyFactory(std::shared_ptr<FakeProxyState> state);

proxy::AIEvent event(std::string kind, std::string agent, std::string content = "c");

// {"type": type, type: member}
std::string envelope(std::string_view type, json member);
std::string pushFile(std::string filename, std::string_view content, std::string save_to = "");
std::string command(std::string action, std::string started_at = "");
std::string matchStatus(std::string status_type, std::string value);

std::vector<json> messagesOf(const test::WsPeer& peer, std::string_view type);
// Until the peer has received at least n messages of the type.
bool waitMessages(const test::WsPeer& peer, std::string_view type, std::size_t n,
                  std::chrono::milliseconds timeout = kWait);

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts Run on a thread of its own.
  void start(std::string url = "");
  // Joins the run (failing the test when it does not end in time).
  Status finish(std::chrono::milliseconds timeout = kWait);
  // What a failed run returned, and the failure it reported.
  struct Failure {
    Error error;
    progress::Failed posted;
  };
  // Joins the run, which must fail and report its error in `phase`; nullopt
  // (the test failed) when it ended well or reported no failure.
  std::optional<Failure> finishFailing(RunPhase phase);
  bool finished() const { return done_.load(); }

  // Up to the reported Connected step; returns the server's side.
  test::WsPeer connect();
  // Up to the file phase (MatchInfo reported).
  test::WsPeer toFiles(json info = json::object());
  // Up to the running session (SessionReady reported).
  test::WsPeer toSession(json info = json::object());

  std::string workDir() const { return work_; }
  void writeSrc(const std::string& name, const std::string& content);

  test::FakeMaster master_;
  std::shared_ptr<SessionActionQueue> actions_ = std::make_shared<SessionActionQueue>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeProxyState> proxy_ = std::make_shared<FakeProxyState>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  OrchestratorDeps deps_;
  std::unique_ptr<Orchestrator> orch_;

  std::mutex bell_mu_;
  std::vector<std::string> bells_;
  std::vector<std::string> bells() {
    std::lock_guard l(bell_mu_);
    return bells_;
  }

  Context ctx_ = Context::background();
  CancelFunc cancel_;

 private:
  std::string work_;
  std::thread runner_;
  std::atomic<bool> done_{false};
  std::mutex result_mu_;
  std::condition_variable result_cv_;
  std::optional<Status> result_;
};

// ---------------------------------------------------------------------------

namespace detail {

inline const char* nameOf(const RunProgress& m) {
  static constexpr const char* kNames[] = {
      "Connected", "WaveStatus", "MatchInfo",  "MatchCompleted", "FileReceived", "FilesDropped", "TimerStarted",
      "ProxyReady", "SessionReady", "Collecting", "Submitted", "EvalStatus", "MatchCollected",
      "MatchClosed", "Kicked", "Left", "Error"};
  static_assert(std::size(kNames) == std::variant_size_v<RunProgress>);
  return kNames[m.index()];
}

}  // namespace detail

inline std::vector<std::string> Recorder::names() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& m : msgs_) out.push_back(detail::nameOf(m));
  return out;
}

inline Time ManualClock::now() const {
  std::lock_guard l(mu_);
  return wall_;
}

inline std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard l(mu_);
  return steady_;
}

inline std::shared_ptr<void> ManualClock::on_jump(std::function<void()> wake) {
  auto w = std::make_shared<std::function<void()>>(std::move(wake));
  {
    std::lock_guard l(mu_);
    watchers_.push_back(w);
  }
  cv_.notify_all();
  return w;
}

inline void ManualClock::set_now(Time t) {
  std::lock_guard l(mu_);
  wall_ = t;
}

inline void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard l(mu_);
    wall_ = wall_.add(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    for (auto& w : watchers_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& w : live) (*w)();
}

inline bool ManualClock::wait_watched(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    for (auto& w : watchers_) {
      if (!w.expired()) return true;
    }
    return false;
  });
}

inline Status FakeProxyState::emit(proxy::AIEvent ev) {
  ProxyEventHandler handler;
  Context ctx = Context::background();
  {
    std::lock_guard l(mu);
    handler = config.HandleEvent;
    ctx = handler_ctx;
  }
  if (!handler) return failf("no handler");
  return handler(ctx, ev);
}

namespace detail {
class FakeProxySession final : public MatchProxySession {
 public:
  explicit FakeProxySession(std::shared_ptr<FakeProxyState> s) : s_(std::move(s)) {}
  Result<ProxyEventSessionInfo> Start(const Context&) override {
    std::lock_guard l(s_->mu);
    if (s_->start_error) return fail(*s_->start_error);
    ++s_->started;
    auto [hctx, cancel] = with_cancel(Context::background());
    s_->handler_ctx = hctx;
    s_->cancel_handler = cancel;
    return ProxyEventSessionInfo{"127.0.0.1:4711", "/tmp/ca.pem", "/tmp/extra.pem", "/tmp/brelvox-env.bat"};
  }
  std::pair<ProxyEventSessionStats, Status> Stop(const Context&) override {
    std::lock_guard l(s_->mu);
    ++s_->stopped;
    if (s_->cancel_handler) s_->cancel_handler();
    return {ProxyEventSessionStats{}, Status{}};
  }

 private:
  std::shared_ptr<FakeProxyState> s_;
};
}  // namespace detail

inline ProxySessionFactory fakeProxyFactory(std::shared_ptr<FakeProxyState> state) {
  return [state](ProxyEventSessionConfig cfg) -> Result<std::unique_ptr<MatchProxySession>> {
    std::lock_guard l(state->mu);
    ++state->created;
    state->config = std::move(cfg);
    return std::unique_ptr<MatchProxySession>(std::make_unique<detail::FakeProxySession>(state));
  };
}

inline proxy::AIEvent event(std::string kind, std::string agent, std::string content) {
  proxy::AIEvent ev;
  ev.EventKind = std::move(kind);
  ev.AgentType = std::move(agent);
  ev.Content = std::move(content);
  ev.Timestamp = Time::from_unix(1'800'000'100);
  return ev;
}

inline std::string envelope(std::string_view type, json member) {
  json j;
  j["type"] = type;
  j[std::string(type)] = std::move(member);
  return j.dump();
}

inline std::string pushFile(std::string filename, std::string_view content, std::string save_to) {
  return envelope("file_push", {{"filename", std::move(filename)},
                                {"content", base64::encode(content)},
                                {"save_to", std::move(save_to)}});
}

inline std::string command(std::string action, std::string started_at) {
  json c = {{"action", std::move(action)}};
  if (!started_at.empty()) c["started_at"] = std::move(started_at);
  return envelope("command", c);
}

inline std::string matchStatus(std::string status_type, std::string value) {
  return envelope("match_status", {{"status_type", std::move(status_type)}, {"value", std::move(value)}});
}

inline std::vector<json> messagesOf(const test::WsPeer& peer, std::string_view type) {
  std::vector<json> out;
  for (const auto& f : peer.frames()) {
    auto j = json::parse(f.data, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(std::move(j));
  }
  return out;
}

inline bool waitMessages(const test::WsPeer& peer, std::string_view type, std::size_t n,
                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (messagesOf(peer, type).size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline void RunnerTest::SetUp() {
  char tmpl[] = "/tmp/brelvox-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  work_ = std::string(tmpl) + "/workspace";
  deps_.proxy_sessions = fakeProxyFactory(proxy_);
  deps_.clock = clock_;
  deps_.bell = [this](std::string_view reason) {
    std::lock_guard l(bell_mu_);
    bells_.emplace_back(reason);
  };
  auto [ctx, cancel] = with_cancel(Context::background());
  ctx_ = ctx;
  cancel_ = cancel;
}

inline void RunnerTest::TearDown() {
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
  orch_.reset();
  master_.stop();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(work_).parent_path(), ec);
}

inline void RunnerTest::start(std::string url) {
  if (url.empty()) url = master_.ws_url();
  if (!orch_) orch_ = std::make_unique<Orchestrator>(deps_);
  orch_->SetSessionActionChannel(actions_);
  runner_ = std::thread([this, url] {
    auto st = orch_->Run(ctx_, url, "player", work_, rec_);
    {
      std::lock_guard l(result_mu_);
      result_ = st;
    }
    done_ = true;
    result_cv_.notify_all();
  });
}

inline Status RunnerTest::finish(std::chrono::milliseconds timeout) {
  std::unique_lock l(result_mu_);
  if (!result_cv_.wait_for(l, timeout, [&] { return result_.has_value(); })) {
    ADD_FAILURE() << "the run did not end; steps so far: " << ::testing::PrintToString(rec_->names());
    l.unlock();
    cancel_();
    runner_.join();
    return failf("run did not end");
  }
  l.unlock();
  runner_.join();
  return *result_;
}

inline std::optional<RunnerTest::Failure> RunnerTest::finishFailing(RunPhase phase) {
  auto st = finish();
  EXPECT_FALSE(st) << "the run ended well";
  if (st) return std::nullopt;
  auto err = rec_->wait<progress::Failed>();
  EXPECT_TRUE(err) << "no failure reported";
  if (!err) return std::nullopt;
  EXPECT_EQ(err->Phase, phase);
  return Failure{st.error(), *err};
}

inline test::WsPeer RunnerTest::connect() {
  start();
  auto peer = master_.ws_session(0, kWait);
  if (!peer) throw std::runtime_error("no WebSocket connection");
  EXPECT_TRUE(rec_->wait<progress::Connected>());
  return *peer;
}

inline test::WsPeer RunnerTest::toFiles(json info) {
  auto peer = connect();
  if (!info.contains("match_id")) info["match_id"] = "m-1";
  peer.send_text(envelope("match_info", info));
  EXPECT_TRUE(rec_->wait<progress::MatchInfo>());
  return peer;
}

inline test::WsPeer RunnerTest::toSession(json info) {
  auto peer = toFiles(std::move(info));
  peer.send_text(command("start_timer"));
  EXPECT_TRUE(rec_->wait<progress::SessionReady>());
  return peer;
}

inline void RunnerTest::writeSrc(const std::string& name, const std::string& content) {
  auto p = std::filesystem::path(work_) / "src" / name;
  std::filesystem::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace brelvox::client::testing
