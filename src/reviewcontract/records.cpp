#include "reviewcontract/records.h"

namespace brelvox::reviewcontract {

std::int64_t ReviewResult::EffectivePipelineVersion() const {
  return pipeline_version == 0 ? ReviewPipelineV1 : pipeline_version;
}

ReviewStatus ReviewResult::EffectiveStatus() const {
  if (EffectivePipelineVersion() == ReviewPipelineV1) {
    return ReviewStatus(skipped ? ReviewStatusDisabled : ReviewStatusComplete);
  }
  return ValidReviewStatus(status) ? status : ReviewStatus(ReviewStatusUnavailable);
}

}  // namespace brelvox::reviewcontract
