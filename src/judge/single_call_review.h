#pragma once
// The single-call review: one model call per candidate over the whole task
// description and code, its answer read leniently, and the scores clamped,
// capped and cross-checked against each other and against the test pass
// rate. Only the five scores and the feedback are taken from an answer: the
// code under review reaches the model, so nothing else a model says may
// shape the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "judge/review_candidate.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

// The fixed reviewer instruction, and the user text with the task
// description and the code in place.
std::string_view codeReviewSystemPrompt();
std::string codeReviewUserPrompt(std::string_view taskDescription, std::string_view code);

// Each candidate's share of a token budget: maxTokens / n, one more for the
// first maxTokens % n candidates; all 0 (no limit) without a budget.
std::vector<std::int64_t> tokenBudgetCeilings(std::int64_t maxTokens, std::size_t candidates);

// The whole answer, else the text from its first "{" to its last "}", as a
// JSON object with the five scores and the feedback. A refusal is a provider
// error of class "output_decode" around the last candidate's fault.
Result<reviewcontract::ReviewResult> decodeReviewResult(std::string_view response);

// Clamps the scores to 0..100, caps outliers above 90 at 80, recomputes an
// overall score more than 15 away from the weighted one, and (for a rate of
// 0 or more) caps the scores by the test pass rate; each safeguard that
// changes the result says so in the feedback.
void postProcessReviewResult(reviewcontract::ReviewResult& result, double testPassRate);

// One candidate of the single-call review.
struct reviewAttempt {
  std::optional<reviewcontract::ReviewResult> result;
  reviewcontract::TokenUsage usage;
  bool usageKnown = false;
  std::optional<brelvox::Error> err;
};

reviewAttempt reviewWithCandidate(const Context& ctx, const reviewCandidate& candidate,
                                  std::string_view taskDescription, std::string_view code, double testPassRate,
                                  std::int64_t tokenCap);

}  // namespace brelvox::judge
