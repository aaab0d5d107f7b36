#pragma once
// One candidate's review of a sealed plan: extraction, relation,
// verification and aggregation, each only after the previous succeeded; the
// supported evidence becomes a scored, validated result. Evidence is taken in
// item order whatever order the calls finished in, so its identifiers do not
// depend on timing.

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "judge/grounding.h"
#include "judge/stage_engine.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

v2ReviewCandidateAttempt reviewV2(const Context& ctx, const reviewCandidate& candidate,
                                  const reviewcontract::ReviewRequest& request,
                                  const reviewcontract::PreparedReviewPlan& plan, const v2ReviewCallScope& scope,
                                  bool parallel);

struct v2ReviewRelationStage {
  std::vector<groundedReviewEvidence> evidence;
  v2ReviewStageUsage usage;
  std::int64_t ordinal = 0;
  std::optional<brelvox::Error> err;
};

v2ReviewRelationStage runV2ReviewRelations(const Context& ctx, const reviewCandidate& candidate,
                                           const reviewcontract::ReviewRequest& request,
                                           const std::vector<reviewcontract::ReviewRelationBundle>& bundles,
                                           const v2ReviewCallScope& scope, bool parallel);

}  // namespace brelvox::judge
