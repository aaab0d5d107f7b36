#include <gtest/gtest.h>

#include <string>

#include "reviewcontract/vocabulary.h"

namespace brelvox::reviewcontract {
namespace {

TEST(ReviewVocabulary, ValuesAreExactAndCaseSensitive) {
  struct Case {
    bool (*valid)(std::string_view);
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {ValidReviewStatus, "complete", true},          {ValidReviewStatus, "Complete", false},
      {ValidReviewStatus, "", false},                  {ValidReviewStatus, "done", false},
      {ValidReviewFailureCode, "review_provider_chain_failed", true},
      {ValidReviewFailureCode, "review_failed", false}, {ValidReviewValidationCode, "response_too_large", true},
      {ValidReviewCategory, "best_practices", true},  {ValidReviewCategory, "best practices", false},
      {ValidReviewSeverity, "critical", true},        {ValidReviewSeverity, "blocker", false},
      {ValidReviewConfidence, "medium", true},        {ValidReviewEvidenceKind, "strength", true},
      {ValidReviewEvidenceKind, "issue ", false},     {ValidReviewVerificationVerdict, "uncertain", true},
      {ValidReviewFileRole, "presentation", true},    {ValidReviewFileRole, "source", false},
      {ValidReviewRelationKind, "manifest_entrypoint", true},
      {ValidReviewStage, "aggregation", true},        {ValidReviewStage, "summary", false},
      {ValidRubricLevel, "excellent", true},          {ValidRubricLevel, "great", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid(c.value), c.want) << c.value;
}

TEST(ReviewVocabulary, ReasonCodesPairWithVerdicts) {
  struct Case {
    const char* code;
    const char* verdict;
    bool want;
  };
  const Case cases[] = {
      {"", "supported", true},
      {"exact_support", "supported", true},
      {"ambiguous", "supported", false},
      {"ambiguous", "uncertain", true},
      {"insufficient_context", "uncertain", true},
      {"", "uncertain", false},
      {"ambiguous", "unsupported", false},
      {"speculative", "unsupported", true},
      {"contradicted", "unsupported", true},
      {"task_irrelevant", "unsupported", true},
      {"category_mismatch", "unsupported", true},
      {"claim_exceeds_evidence", "unsupported", true},
      {"", "unsupported", false},
      {"exact_support", "", false},
      {"", "", false},
      {"exact_support", "Supported", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidReasonCodeFor(c.code, c.verdict), c.want) << c.code << "/" << c.verdict;
}

TEST(ReviewVocabulary, StatusTextsAndRating) {
  struct Case {
    const char* status;
    const char* text;
    bool rated;
  };
  const Case cases[] = {
      {"complete", "AI review completed.", true},
      {"disabled", "AI review was disabled for this evaluation.", false},
      {"rejected", "AI review could not evaluate the submitted source.", false},
      {"incomplete", "AI review did not complete; no review score was produced.", false},
      {"unavailable", "AI review was unavailable; no review score was produced.", false},
      {"", "AI review status is unavailable; no review score was produced.", false},
      {"COMPLETE", "AI review status is unavailable; no review score was produced.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReviewStatusMessage(c.status), c.text) << c.status;
    EXPECT_EQ(RatedReviewStatus(c.status), c.rated) << c.status;
  }
}

}  // namespace
}  // namespace brelvox::reviewcontract
