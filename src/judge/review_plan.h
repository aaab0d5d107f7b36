#pragma once
// The sealed plan of a review: the corpus and relation bundles, every prompt
// that can be built ahead of time measured, the calls and tokens each
// candidate may spend fixed stage by stage, and a SHA-256 digest that binds
// the plan to its request. One byte of prompt text counts as one token.
// Before running, the executor proves that a plan still fits its request and
// reviewer (validateV2ExecutionPlan), the digest last.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "judge/call_ceiling.h"
#include "judge/grounding.h"
#include "judge/review_prompt.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

// Checked plan arithmetic: a negative operand or an overflow is
// "review_plan_too_large".
Result<std::int64_t> addV2ReviewPlanInt64(std::int64_t a, std::int64_t b);
Result<std::int64_t> multiplyV2ReviewPlanInt64(std::int64_t a, std::int64_t b);

// A stage of measured prompts: each may be repaired once, at its worst-case
// size.
Result<reviewcontract::ReviewStagePlan> knownV2ReviewStagePlan(std::string_view stage,
                                                               const std::vector<v2ReviewExtractionPrompt>& prompts,
                                                               std::int64_t completionTokens);
// A stage of calls planned at an input cap.
Result<reviewcontract::ReviewStagePlan> cappedV2ReviewStagePlan(std::string_view stage, std::int64_t calls,
                                                                std::int64_t inputTokens,
                                                                std::int64_t completionTokens);
// Derives the reservation and the per-call cap from the other fields.
Result<reviewcontract::ReviewStagePlan> finalizeV2ReviewStagePlan(reviewcontract::ReviewStagePlan plan);

// The item that stands for any verification batch while planning; never
// sent.
groundedReviewEvidence representativeV2ReviewEvidence(const reviewcontract::ReviewChunk& chunk);

Result<reviewcontract::PreparedReviewPlan> PrepareV2ReviewPlan(reviewcontract::ReviewRequest request,
                                                               std::int64_t candidateCount);

Result<std::string> v2ReviewPlanDigest(const reviewcontract::ReviewRequest& request,
                                       const reviewcontract::PreparedReviewPlan& plan);
Status verifyV2ReviewPlanDigest(const reviewcontract::ReviewRequest& request,
                                const reviewcontract::PreparedReviewPlan& plan);

// The plan still matches the request, the executing reviewer's candidate
// count and the planning rules; "review_plan_mismatch" otherwise.
Status validateV2ExecutionPlan(const reviewcontract::ReviewRequest& request,
                               const reviewcontract::PreparedReviewPlan& plan, std::int64_t candidateCount);
Status validateV2ReviewStagePlans(const reviewcontract::PreparedReviewPlan& plan,
                                  const v2ReviewCallCeiling& ceiling);

}  // namespace brelvox::judge
