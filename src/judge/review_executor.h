#pragma once
// Executing a sealed plan: prove it still fits the request and the reviewer,
// open the review's budget, and try the reviewer's candidates one after the
// other until one gives a valid result or the chain has to stop. A result is
// always returned; on failure it has status "unavailable" and a failure code,
// with the plan's coverage and the usage spent so far.

#include "base/error.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

// The failure code of an error: a policy error's own code, then
// "review_timeout" for an expiry, "review_canceled" for a cancellation, else
// "review_unavailable".
reviewcontract::ReviewFailureCode reviewFailureCodeForError(const brelvox::Error& err);

reviewcontract::ReviewResult v2ReviewFailureResult(const reviewcontract::ReviewRequest& request,
                                                   const reviewcontract::ReviewCoverage& coverage,
                                                   std::string_view code, const reviewcontract::TokenUsage& usage,
                                                   bool usageKnown);

struct reviewOutcome {
  reviewcontract::ReviewResult result;
  std::optional<brelvox::Error> err;  // none only when the review succeeded
};

}  // namespace brelvox::judge
