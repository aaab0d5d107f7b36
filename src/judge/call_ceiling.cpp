#include "judge/call_ceiling.h"

#include "judge/source_policy_error.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {

namespace {
constexpr std::int64_t kMaxCandidates = 8;
constexpr std::int64_t kVerificationCallsPerItem = 4;
}  // namespace

std::int64_t effectiveV2RelationBatchSize(std::int64_t size) { return size == 4 ? 4 : 1; }

Result<v2ReviewCallCeiling> v2ReviewCallCeilingForProfile(std::int64_t chunkCount, std::int64_t relationCount,
                                                          std::int64_t candidateCount, std::int64_t relationBatchSize) {
  const std::int64_t C = chunkCount, R = relationCount, K = candidateCount;
  if (C < 1 || C > reviewcontract::DefaultMaxReviewChunks || R < 0 || R > reviewcontract::MaxReviewRelationBundles ||
      K < 1 || K > kMaxCandidates || (relationBatchSize != 1 && relationBatchSize != 4)) {
    return fail(newReviewSourcePolicyError(reviewcontract::ReviewFailurePlanMismatch));
  }
  // A batch that fails is split into single-relation calls, so a batched
  // stage may make one batch call per four relations and one call per relation.
  const std::int64_t relationCalls = relationBatchSize == 1 ? R : (R > 0 ? R + (R + 3) / 4 : 0);
  v2ReviewCallCeiling c;
  c.ExtractionCalls = C;
  c.RelationCalls = relationCalls;
  c.VerificationCalls = kVerificationCallsPerItem * (C + R);
  c.AggregationCalls = 1;
  c.InitialCallsPerCandidate = c.ExtractionCalls + c.RelationCalls + c.VerificationCalls + c.AggregationCalls;
  c.InitialCalls = K * c.InitialCallsPerCandidate;
  c.MaxRepairCalls = c.InitialCalls;
  c.MaxCalls = 2 * c.InitialCalls;
  return c;
}

}  // namespace brelvox::judge
