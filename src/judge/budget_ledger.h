#pragma once
// The budget of one review run: the tokens and calls it may still spend, and
// the per-call caps of its sealed plan. Every provider call is authorised
// before it starts (its declared input and completion are reserved) and
// settled after it returns (the reported usage is charged, or the whole
// reservation when the usage is unknown or unsound). One ledger serves every
// candidate of a run, so a fallback candidate spends what the earlier ones
// left. Refusals are "review_budget_exhausted" policy errors.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "reviewcontract/records.h"
#include "taskgen/chat_client.h"

namespace brelvox::judge {

class reviewBudgetLedger {
 public:
  reviewBudgetLedger(std::int64_t remaining, std::int64_t remainingCalls, std::int64_t maxCallInputTokens,
                     std::int64_t maxCallTokens);

  // The reservation (input + completion) or a refusal; a refusal changes
  // nothing.
  Result<std::int64_t> authorize(std::int64_t inputTokens, std::int64_t completionTokens);

  struct settlement {
    bool usageKnown = false;  // the reported usage was charged
    std::optional<brelvox::Error> error;
  };
  // Charges the reported usage when known and sound, else the reservation;
  // an overspend beyond what is left empties the budget and fails. The call
  // stays spent either way.
  settlement settle(std::int64_t reservation, const taskgen::ChatUsage& usage, bool known);

  // Gives back a reservation and its call (a call that never started).
  void cancelAuthorization(std::int64_t reservation);

  std::int64_t remainingTokens() const;
  std::int64_t remainingCalls() const;

 private:
  mutable std::mutex mu_;
  std::int64_t remaining_;
  std::int64_t remainingCalls_;
  const std::int64_t maxCallInputTokens_;
  const std::int64_t maxCallTokens_;
};

// A ledger holding allowance tokens and the plan's calls and caps; refused
// when the allowance is below 1 or above the plan's reservation, or the plan's
// caps are unusable.
Result<std::shared_ptr<reviewBudgetLedger>> newReviewBudgetLedger(const reviewcontract::PreparedReviewPlan& plan,
                                                                  std::int64_t allowance);

}  // namespace brelvox::judge
