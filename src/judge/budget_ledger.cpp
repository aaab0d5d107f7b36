#include "judge/budget_ledger.h"

#include "judge/source_policy_error.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

brelvox::Error exhausted() { return newReviewSourcePolicyError(rc::ReviewFailureBudgetExhausted); }

}  // namespace

reviewBudgetLedger::reviewBudgetLedger(std::int64_t remaining, std::int64_t remainingCalls,
                                       std::int64_t maxCallInputTokens, std::int64_t maxCallTokens)
    : remaining_(remaining),
      remainingCalls_(remainingCalls),
      maxCallInputTokens_(maxCallInputTokens),
      maxCallTokens_(maxCallTokens) {}

Result<std::int64_t> reviewBudgetLedger::authorize(std::int64_t input, std::int64_t completion) {
  std::int64_t total = 0;
  if (input <= 0 || completion <= 0 || input > maxCallInputTokens_ ||
      __builtin_add_overflow(input, completion, &total) || total > maxCallTokens_) {
    return fail(exhausted());
  }
  std::lock_guard lock(mu_);
  if (remainingCalls_ <= 0 || remaining_ < total) return fail(exhausted());
  --remainingCalls_;
  remaining_ -= total;
  return total;
}

reviewBudgetLedger::settlement reviewBudgetLedger::settle(std::int64_t reservation, const taskgen::ChatUsage& usage,
                                                          bool known) {
  settlement out;
  std::int64_t charge = reservation;
  std::int64_t reported = 0;
  // Cached prompt tokens are part of the prompt count.
  if (known && usage.PromptTokens >= 0 && usage.CompletionTokens >= 0 &&
      !__builtin_add_overflow(usage.PromptTokens, usage.CompletionTokens, &reported)) {
    charge = reported;
    out.usageKnown = true;
  }
  std::lock_guard lock(mu_);
  if (charge <= reservation) {
    remaining_ += reservation - charge;
  } else if (const std::int64_t excess = charge - reservation; remaining_ >= excess) {
    remaining_ -= excess;
  } else {
    remaining_ = 0;
    out.error = exhausted();
  }
  return out;
}

void reviewBudgetLedger::cancelAuthorization(std::int64_t reservation) {
  if (reservation <= 0) return;
  std::lock_guard lock(mu_);
  remaining_ += reservation;
  ++remainingCalls_;
}

std::int64_t reviewBudgetLedger::remainingTokens() const {
  std::lock_guard lock(mu_);
  return remaining_;
}

std::int64_t reviewBudgetLedger::remainingCalls() const {
  std::lock_guard lock(mu_);
  return remainingCalls_;
}

Result<std::shared_ptr<reviewBudgetLedger>> newReviewBudgetLedger(const rc::PreparedReviewPlan& plan,
                                                                  std::int64_t allowance) {
  if (allowance < 1 || allowance > plan.reserved_tokens || plan.max_calls < 1 || plan.max_call_input_tokens < 1 ||
      plan.max_call_tokens < plan.max_call_input_tokens) {
    return fail(exhausted());
  }
  return std::make_shared<reviewBudgetLedger>(allowance, plan.max_calls, plan.max_call_input_tokens,
                                              plan.max_call_tokens);
}

}  // namespace brelvox::judge
