#pragma once
// The verification stage's answer: one verdict per evidence item of a batch,
// no more and no other. Only items judged "supported" go on to aggregation;
// the others are counted, and neither their number nor their content changes
// a score.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "judge/grounding.h"
#include "reviewcontract/model_response.h"

namespace brelvox::judge {

struct reviewVerificationOutcome {
  std::vector<groundedReviewEvidence> Supported;  // in batch order, unchanged
  std::int64_t Unsupported = 0;
  std::int64_t Uncertain = 0;
};

// The verification stage's decoder; every failure is a
// reviewStageValidationError.
Result<reviewVerificationOutcome> decodeAndVerifyV2Evidence(std::string_view raw,
                                                            const std::vector<groundedReviewEvidence>& batch);

// The verdicts applied to the batch; the order of the verdicts does not
// matter.
Result<reviewVerificationOutcome> verifyV2GroundedEvidence(
    const std::vector<groundedReviewEvidence>& batch, const std::vector<reviewcontract::ModelVerification>& verdicts);

}  // namespace brelvox::judge
