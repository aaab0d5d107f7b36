#pragma once
// From verified evidence to a scored result. The supported items of a
// candidate are ordered, de-duplicated and bounded; the aggregation answer
// (one discrete level per category, citing supported items) is checked
// against them and scored by the rubric; the supported issues become the
// result's findings and a short feedback text. The model chooses levels and
// cites identifiers; every number and text of the result is computed here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "judge/grounding.h"
#include "reviewcontract/records.h"
#include "reviewcontract/rubric.h"

namespace brelvox::judge {

// The highest score a category keeps while it holds a supported issue of
// this severity: critical 20, major 60, minor 80 (0 for anything else).
double v2ReviewSeverityCeiling(std::string_view severity);

// The one order of evidence: issues first; among issues the more severe
// first; then the more confident, then the first location's path and start
// line (none: "" and 0), category, reason and ID. Sorts with it are stable.
bool lessV2ReviewEvidence(const groundedReviewEvidence& a, const groundedReviewEvidence& b);
bool lessV2ReviewFinding(const reviewcontract::ReviewFinding& a, const reviewcontract::ReviewFinding& b);

// "invalid evidence kind", "duplicate strength category" or "supported
// evidence exceeds bounds" (24 issues, 8 strengths, 32 items); callers put
// their own code on it.
Status validateV2SupportedEvidenceBounds(const std::vector<groundedReviewEvidence>& items);

// The supported items of all verification batches, sorted, without repeated
// claims, with at most 24 issues and one strength per category: the kept
// issues, then the kept strengths. Only malformed items fail.
Result<std::vector<groundedReviewEvidence>> boundedV2SupportedEvidence(
    const std::vector<groundedReviewEvidence>& items);

// The aggregation stage's decoder; every failure is a
// reviewStageValidationError.
Result<reviewcontract::RubricScore> decodeAndScoreV2Aggregation(
    std::string_view raw, const std::vector<groundedReviewEvidence>& supported);
Result<reviewcontract::RubricScore> scoreV2Aggregation(const reviewcontract::ModelAggregationResponse& response,
                                                       const std::vector<groundedReviewEvidence>& supported);

// The supported issues as findings, in evidence order; a finding that fails
// validation is that validation's error.
Result<std::vector<reviewcontract::ReviewFinding>> v2ReviewFindings(
    const std::vector<groundedReviewEvidence>& supported);

// The first two findings in evidence order, one line, at most 8192 bytes;
// quotes, contexts and strengths never appear.
std::string renderV2ReviewFeedback(const std::vector<reviewcontract::ReviewFinding>& findings);

// At most limit bytes, never ending inside a character: a longer text is cut
// and ends in "..." (a limit below 4 gives that many full stops).
std::string truncateV2ReviewUTF8(std::string_view text, std::int64_t limit);

}  // namespace brelvox::judge
