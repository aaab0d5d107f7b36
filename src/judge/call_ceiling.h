#pragma once
// The most model calls a review of a given shape may make: per stage, per
// candidate and in all, from the chunk count, the relation count, the
// candidate count and the relation batch size alone. A plan records it; a
// plan's executor recomputes it, so a plan sealed for another shape is
// refused.

#include <cstdint>

#include "base/error.h"

namespace brelvox::judge {

struct v2ReviewCallCeiling {
  std::int64_t ExtractionCalls = 0;           // one per chunk
  std::int64_t RelationCalls = 0;             // see effectiveV2RelationBatchSize
  std::int64_t VerificationCalls = 0;         // 4 per chunk and relation
  std::int64_t AggregationCalls = 0;          // always 1
  std::int64_t InitialCallsPerCandidate = 0;  // the four above
  std::int64_t InitialCalls = 0;              // times the candidates
  std::int64_t MaxRepairCalls = 0;            // one repair per initial call
  std::int64_t MaxCalls = 0;                  // initial and repair calls
  friend bool operator==(const v2ReviewCallCeiling&, const v2ReviewCallCeiling&) = default;
};

// 1 to 64 chunks, 0 to 64 relations, 1 to 8 candidates and a batch size of 1
// or 4; anything else is "review_plan_mismatch" (ReviewSourcePolicyError).
Result<v2ReviewCallCeiling> v2ReviewCallCeilingForProfile(std::int64_t chunkCount, std::int64_t relationCount,
                                                          std::int64_t candidateCount, std::int64_t relationBatchSize);

// 4 when the size is 4, else 1: an absent size (0) means batches of one.
std::int64_t effectiveV2RelationBatchSize(std::int64_t size);

}  // namespace brelvox::judge
