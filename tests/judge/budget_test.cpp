#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "judge/budget_ledger.h"
#include "judge/call_limiter.h"
#include "judge/source_policy_error.h"

namespace brelvox::judge {
namespace {

using namespace std::chrono_literals;

bool exhausted(const brelvox::Error& e) { return reviewSourcePolicyCode(e) == "review_budget_exhausted"; }

// Polls a condition that another thread will make true.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BudgetLedger, Authorize) {
  reviewBudgetLedger ledger(1000, 10, 100, 150);
  auto r = ledger.authorize(100, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 150);
  EXPECT_EQ(ledger.remainingTokens(), 850);
  EXPECT_EQ(ledger.remainingCalls(), 9);
  for (auto [input, completion] : {std::pair<std::int64_t, std::int64_t>{101, 49}, {0, 10}, {10, 0}, {-1, 10},
                                   {100, 51}, {100, INT64_MAX}}) {
    auto refused = ledger.authorize(input, completion);
    ASSERT_FALSE(refused) << input << "+" << completion;
    EXPECT_TRUE(exhausted(refused.error()));
  }
  EXPECT_EQ(ledger.remainingTokens(), 850);
  EXPECT_EQ(ledger.remainingCalls(), 9);

  reviewBudgetLedger exact(150, 5, 100, 150);
  ASSERT_TRUE(exact.authorize(100, 50));
  EXPECT_EQ(exact.remainingTokens(), 0);
  EXPECT_FALSE(exact.authorize(1, 1));

  reviewBudgetLedger oneCall(1000, 1, 100, 150);
  ASSERT_TRUE(oneCall.authorize(10, 10));
  EXPECT_FALSE(oneCall.authorize(10, 10));
}

TEST(BudgetLedger, SettleAndCancel) {
  struct Case {
    std::string name;
    taskgen::ChatUsage usage;
    bool known;
    bool knownAfter;
    std::int64_t remaining;
    bool fails;
  } cases[] = {
      {"known usage below the reservation is refunded", {60, 20, 40}, true, true, 900, false},
      {"unknown usage charges the reservation", {60, 0, 40}, false, false, 850, false},
      {"a negative count charges the reservation", {-1, 0, 40}, true, false, 850, false},
      {"an overflowing sum charges the reservation", {INT64_MAX, 0, 1}, true, false, 850, false},
      {"an excess within what is left is charged", {200, 0, 50}, true, true, 750, false},
      {"an excess beyond what is left empties the budget", {900, 0, 200}, true, true, 0, true},
  };
  for (const auto& c : cases) {
    reviewBudgetLedger ledger(1000, 10, 100, 150);
    auto reservation = ledger.authorize(100, 50);
    ASSERT_TRUE(reservation);
    auto s = ledger.settle(*reservation, c.usage, c.known);
    EXPECT_EQ(s.usageKnown, c.knownAfter) << c.name;
    EXPECT_EQ(ledger.remainingTokens(), c.remaining) << c.name;
    EXPECT_EQ(s.error.has_value(), c.fails) << c.name;
    if (s.error) {
      EXPECT_TRUE(exhausted(*s.error)) << c.name;
    }
    EXPECT_EQ(ledger.remainingCalls(), 9) << c.name;
  }

  reviewBudgetLedger ledger(1000, 10, 100, 150);
  auto reservation = ledger.authorize(100, 50);
  ASSERT_TRUE(reservation);
  ledger.cancelAuthorization(*reservation);
  EXPECT_EQ(ledger.remainingTokens(), 1000);
  EXPECT_EQ(ledger.remainingCalls(), 10);
  ledger.cancelAuthorization(0);
  EXPECT_EQ(ledger.remainingCalls(), 10);
}

TEST(BudgetLedger, OpenedFromAPlan) {
  reviewcontract::PreparedReviewPlan plan;
  plan.reserved_tokens = 1000;
  plan.max_calls = 12;
  plan.max_call_input_tokens = 100;
  plan.max_call_tokens = 150;
  auto ledger = newReviewBudgetLedger(plan, 1000);
  ASSERT_TRUE(ledger);
  EXPECT_EQ((*ledger)->remainingTokens(), 1000);
  EXPECT_EQ((*ledger)->remainingCalls(), 12);
  EXPECT_TRUE(newReviewBudgetLedger(plan, 999));
  for (std::int64_t allowance : {0, -1, 1001}) EXPECT_FALSE(newReviewBudgetLedger(plan, allowance)) << allowance;
  plan.max_call_tokens = 99;
  EXPECT_FALSE(newReviewBudgetLedger(plan, 1000));
}

TEST(CallLimiter, TheSmallestRegisteredLimitApplies) {
  reviewProviderCallLimiter limiter;
  auto a = limiter.acquire(Context::background(), 4);
  auto b = limiter.acquire(Context::background(), 2);
  ASSERT_TRUE(a && b);
  std::atomic<bool> granted{false};
  std::thread c([&] {
    auto slot = limiter.acquire(Context::background(), 4);
    EXPECT_TRUE(slot);
    granted = true;
  });
  ASSERT_TRUE(eventually([&] { return limiter.state().registered == 3; }));
  EXPECT_FALSE(granted);  // two run and the smallest limit is 2
  b->release();
  c.join();
  EXPECT_TRUE(granted);
  b->release();  // a second release changes nothing
  EXPECT_EQ(limiter.state().active, 1);
  a->release();
  EXPECT_EQ(limiter.state().active, 0);
  EXPECT_EQ(limiter.state().registered, 0);
}

TEST(CallLimiter, ACancelledWaitLeavesNoTrace) {
  reviewProviderCallLimiter limiter;
  auto held = limiter.acquire(Context::background(), 1);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread waiter([&, ctx = ctx] {
    auto slot = limiter.acquire(ctx, 1);
    ASSERT_FALSE(slot);
    EXPECT_TRUE(slot.error().is(kCanceled));
  });
  ASSERT_TRUE(eventually([&] { return limiter.state().registered == 2; }));
  cancel();
  waiter.join();
  EXPECT_EQ(limiter.state().active, 1);
  EXPECT_EQ(limiter.state().registered, 1);

  auto invalid = limiter.acquire(Context::background(), 0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "review provider concurrency limit is invalid");
  EXPECT_EQ(limiter.state().registered, 1);

  // A budget reserved before a failed wait is given back whole.
  reviewBudgetLedger ledger(1000, 3, 100, 150);
  auto reservation = ledger.authorize(100, 50);
  ASSERT_TRUE(reservation);
  auto [done, stop] = with_cancel(Context::background());
  stop();
  ASSERT_FALSE(limiter.acquire(done, 1));
  ledger.cancelAuthorization(*reservation);
  EXPECT_EQ(ledger.remainingTokens(), 1000);
  EXPECT_EQ(ledger.remainingCalls(), 3);
}

// Mixed limits and random cancels: while a caller holds a slot, no more calls
// run than its own limit allows; at the end the limiter is idle.
TEST(CallLimiter, StressMixedLimitsAndCancels) {
  reviewProviderCallLimiter limiter;
  std::atomic<std::int64_t> inFlight{0};
  std::atomic<int> violations{0};
  std::atomic<int> grants{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < 150; ++i) {
        const std::int64_t limit = 1 + static_cast<std::int64_t>(rng() % 4);
        auto [ctx, cancel] = with_cancel(Context::background());
        std::thread canceller;
        if (rng() % 4 == 0) canceller = std::thread([cancel = cancel] { cancel(); });
        auto slot = limiter.acquire(ctx, limit);
        if (slot) {
          ++grants;
          if (inFlight.fetch_add(1) + 1 > limit) ++violations;
          std::this_thread::yield();
          if (inFlight.load() > limit) ++violations;
          inFlight.fetch_sub(1);
          slot->release();
        }
        if (canceller.joinable()) canceller.join();
        cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(grants.load(), 0);
  EXPECT_EQ(limiter.state().active, 0);
  EXPECT_EQ(limiter.state().registered, 0);
}

}  // namespace
}  // namespace brelvox::judge
