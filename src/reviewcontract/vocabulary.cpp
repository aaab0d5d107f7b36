#include "reviewcontract/vocabulary.h"

#include <algorithm>

namespace brelvox::reviewcontract {
namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

bool ValidReviewStatus(std::string_view v) { return one_of(ReviewStatuses, v); }
bool ValidReviewFailureCode(std::string_view v) { return one_of(ReviewFailureCodes, v); }
bool ValidReviewValidationCode(std::string_view v) { return one_of(ReviewValidationCodes, v); }
bool ValidReviewCategory(std::string_view v) { return one_of(ReviewCategories, v); }
bool ValidReviewSeverity(std::string_view v) { return one_of(ReviewSeverities, v); }
bool ValidReviewConfidence(std::string_view v) { return one_of(ReviewConfidences, v); }
bool ValidReviewEvidenceKind(std::string_view v) { return one_of(ReviewEvidenceKinds, v); }
bool ValidReviewVerificationVerdict(std::string_view v) { return one_of(ReviewVerificationVerdicts, v); }
bool ValidReviewFileRole(std::string_view v) { return one_of(ReviewFileRoles, v); }
bool ValidReviewRelationKind(std::string_view v) { return one_of(ReviewRelationKinds, v); }
bool ValidReviewStage(std::string_view v) { return one_of(ReviewStages, v); }
bool ValidRubricLevel(std::string_view v) { return one_of(RubricLevels, v); }

bool ValidReasonCodeFor(std::string_view code, std::string_view verdict) {
  if (verdict == ReviewVerdictSupported) return code.empty() || code == ReviewReasonExactSupport;
  if (verdict == ReviewVerdictUncertain) return code == ReviewReasonInsufficientContext || code == ReviewReasonAmbiguous;
  if (verdict == ReviewVerdictUnsupported) {
    return code == ReviewReasonSpeculative || code == ReviewReasonContradicted || code == ReviewReasonTaskIrrelevant ||
           code == ReviewReasonCategoryMismatch || code == ReviewReasonClaimExceedsEvidence;
  }
  return false;
}

bool RatedReviewStatus(std::string_view status) { return status == ReviewStatusComplete; }

std::string_view ReviewStatusMessage(std::string_view status) {
  if (status == ReviewStatusComplete) return "AI review completed.";
  if (status == ReviewStatusDisabled) return "AI review was disabled for this evaluation.";
  if (status == ReviewStatusRejected) return "AI review could not evaluate the submitted source.";
  if (status == ReviewStatusIncomplete) return "AI review did not complete; no review score was produced.";
  if (status == ReviewStatusUnavailable) return "AI review was unavailable; no review score was produced.";
  return "AI review status is unavailable; no review score was produced.";
}

}  // namespace brelvox::reviewcontract
