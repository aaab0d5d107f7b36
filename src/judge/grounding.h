#pragma once
// Evidence decoding and grounding: a stage's answer is decoded strictly, and
// every location it claims is checked byte for byte against the source the
// prompt showed (a chunk, or a relation bundle seen as one). Items whose every
// location is grounded are kept, the others dropped; a malformed answer is a
// typed validation error that the stage engine may turn into one repair
// request.
//
// Only CR LF pairs are normalised (to LF); white space, letter case and
// Unicode forms must match exactly, a quote must occur contiguously within
// the claimed lines, and ranges are inclusive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reviewcontract/model_response.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

using reviewcontract::ReviewChunk;
using reviewcontract::ReviewRelationBundle;

struct groundedReviewLocation {
  reviewcontract::ReviewLocation Location;
  std::string Quote;    // the model's quote, CR LF turned into LF
  std::string Context;  // the exact text of the claimed lines, CR LF turned into LF
  friend bool operator==(const groundedReviewLocation&, const groundedReviewLocation&) = default;
};

struct groundedReviewEvidence {
  std::string ID;
  reviewcontract::ReviewEvidenceKind Kind;
  reviewcontract::ReviewCategory Category;
  reviewcontract::ReviewSeverity Severity;  // empty for a strength
  std::vector<groundedReviewLocation> Locations;
  std::string Symbol;
  std::string Reason;
  reviewcontract::ReviewConfidence Confidence;

  reviewcontract::ReviewFinding finding() const;
  reviewcontract::ReviewSignal signal() const;
  friend bool operator==(const groundedReviewEvidence&, const groundedReviewEvidence&) = default;
};

// A model answer that failed validation. Reason is log-safe and never reaches
// the model.
struct reviewStageValidationError {
  reviewcontract::ReviewValidationCode Code;
  std::string Field;   // "response", "items[3].locations[0]", ...
  std::string Reason;  // decoding failures only

  // Code, then ":" and Field when there is one; "invalid_schema" for a code
  // that is not a validation code.
  std::string Error() const;
  reviewcontract::ReviewRepairError repairError() const;
  brelvox::Error toError() const;
};

// The validation error in the chain, if any.
const reviewStageValidationError* stageValidationError(const brelvox::Error& err);

// The extraction stage's decoder.
Result<std::vector<groundedReviewEvidence>> decodeAndGroundV2Extraction(std::string_view raw,
                                                                        const ReviewChunk& chunk);
// The single-relation stage's decoder: the grounded items that cite every
// endpoint of the relation.
Result<std::vector<groundedReviewEvidence>> decodeAndGroundV2RelationExtraction(std::string_view raw,
                                                                                const ReviewRelationBundle& bundle);
// The relation-batch stage's decoder: one list per bundle, in bundle order;
// the first failure fails the whole batch.
Result<std::vector<std::vector<groundedReviewEvidence>>> decodeAndGroundV2RelationBatch(
    std::string_view raw, const std::vector<ReviewRelationBundle>& bundles);

Result<std::vector<groundedReviewEvidence>> groundV2Extraction(const ReviewChunk& chunk,
                                                               const reviewcontract::ModelExtractionResponse& response);
Result<groundedReviewEvidence> groundV2EvidenceItem(const ReviewChunk& chunk,
                                                    const reviewcontract::ModelEvidenceItem& item, std::size_t index);

struct groundedLocationResult {
  groundedReviewLocation location;
  bool grounded = false;
};
groundedLocationResult groundV2ReviewLocation(const ReviewChunk& chunk,
                                              const reviewcontract::ModelEvidenceLocation& location);

struct lineRangeResult {
  std::string_view text;  // a view into the segment text
  bool fits = false;
};
// Lines start..end of a text whose first line is segmentStart.
lineRangeResult v2ReviewLineRange(std::string_view text, std::int64_t segmentStart, std::int64_t start,
                                  std::int64_t end);

// Kind, category, severity, symbol and the sorted locations, joined by zero
// bytes: the same claim about the same lines, however worded.
std::string groundedV2ReviewIdentity(const groundedReviewEvidence& item);

// A bundle as the chunk its prompt shows; a malformed bundle is a
// "review_plan_mismatch" policy error.
Result<ReviewChunk> v2ReviewRelationChunk(const ReviewRelationBundle& bundle);

// Copies with identifiers prefix.e01, prefix.e02, ... (at least two digits).
Result<std::vector<groundedReviewEvidence>> namespaceV2GroundedEvidence(
    const std::vector<groundedReviewEvidence>& items, std::string_view prefix);

// The validation code of a decoder's refusal, and its log-safe reason.
reviewcontract::ReviewValidationCode classifyV2ModelDecodeError(const brelvox::Error& err);
std::string safeV2ReviewValidationReason(const brelvox::Error& err);

}  // namespace brelvox::judge
