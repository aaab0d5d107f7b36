#include "base/signal_hub.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace brelvox {
namespace {

using namespace std::chrono_literals;

// Before main and so before any thread: every thread of this binary then has
// the hub's signals blocked, and a real signal can only reach the hub.
const bool kSignalsBlocked = (SignalHub::block_signals(), true);

// A gate a callback waits at until the test opens it.
class Gate {
 public:
  void enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_ > 0; });
    --open_;
  }
  bool wait_entered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }
  void open_one() {
    std::lock_guard lk(mu_);
    ++open_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int open_ = 0;
};

class Received {
 public:
  void add(Signal s) {
    std::lock_guard lk(mu_);
    got_.push_back(s);
    cv_.notify_all();
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<Signal> all() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Signal> got_;
};

TEST(SignalHub, RealSignalsReachEverySubscriber) {
  ASSERT_TRUE(kSignalsBlocked);
  Received a, b;
  auto sub_a = SignalHub::instance().subscribe([&](Signal s) { a.add(s); });
  auto sub_b = SignalHub::instance().subscribe([&](Signal s) { b.add(s); });
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(a.wait_count(1));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(a.wait_count(2));
  ASSERT_TRUE(b.wait_count(2));
  EXPECT_EQ(a.all(), (std::vector<Signal>{Signal::Interrupt, Signal::Terminate}));
  EXPECT_EQ(b.all(), a.all());

  // An ended subscription hears nothing more.
  sub_b.reset();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(a.wait_count(3));
  EXPECT_EQ(b.all().size(), 2u);
}

TEST(SignalHub, UnsubscribeWaitsForRunningCallbacks) {
  Gate gate;
  std::atomic<int> finished{0};
  auto sub = SignalHub::instance().subscribe([&](Signal) {
    gate.enter();
    finished.fetch_add(1);
  });
  // The same callback running twice at once: on the hub's thread for a real
  // signal and on another thread through deliver().
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::jthread deliverer([] { SignalHub::instance().deliver(Signal::Terminate); });
  ASSERT_TRUE(gate.wait_entered(2));

  std::atomic<bool> reset_done{false};
  std::jthread unsubscriber([&] {
    sub.reset();
    reset_done.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(reset_done.load());
  gate.open_one();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(reset_done.load()) << "returned while one callback still ran";
  gate.open_one();
  unsubscriber.join();
  EXPECT_TRUE(reset_done.load());
  EXPECT_EQ(finished.load(), 2);
}

TEST(SignalHub, CallbackMayEndItsOwnSubscription) {
  SignalSubscription sub;
  Received got;
  sub = SignalHub::instance().subscribe([&](Signal s) {
    sub.reset();
    got.add(s);
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(got.wait_count(1));
  // Ended from inside: a later delivery does not reach it.
  Received other;
  auto keep = SignalHub::instance().subscribe([&](Signal s) { other.add(s); });
  SignalHub::instance().deliver(Signal::Interrupt);
  ASSERT_TRUE(other.wait_count(1));
  EXPECT_EQ(got.all().size(), 1u);
}

TEST(SignalHubDeathTest, UnwatchedSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SignalHub::block_signals();
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace brelvox
