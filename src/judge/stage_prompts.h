#pragma once
// The prompt of every model call of a review: a system text (the stage's
// fixed instruction, "\n\nOUTPUT SCHEMA:\n" and the stage's prompt schema)
// and a user message that is one compact JSON data envelope, with an estimate
// measured on exactly those bytes. The plan and the pipeline call the same
// builders, so an estimate made while planning is the size later sent.
//
// Every builder first checks the request and the planned source or evidence
// against the rules the plan was sealed under; what does not fit is refused
// with a failure code (ReviewSourcePolicyError) and nothing is built. The
// builders hold no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "judge/grounding.h"
#include "judge/review_prompt.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

// The cross-file relation a relation prompt shows.
struct v2ReviewPromptRelation {
  reviewcontract::ReviewRelationKind kind;
  std::vector<reviewcontract::ReviewLocation> required_locations;
  friend bool operator==(const v2ReviewPromptRelation&, const v2ReviewPromptRelation&) = default;
};

void fields(auto& io, json::RecordOf<v2ReviewPromptRelation> auto& r) {
  io("kind", r.kind);
  io("required_locations", r.required_locations);
}

// The checks every builder makes first: versions, transports, then the sizes
// of the request's texts. The task type trimmed and lower-cased ("unknown"
// when empty).
Result<std::string> validateV2ReviewRequestContext(const reviewcontract::ReviewRequest& request);
// The request checks, then the chunk's: identity, canonical segment paths,
// roles, line ranges that match the texts, no segment twice, the byte total.
Result<std::string> validateV2ExtractionPromptInput(const reviewcontract::ReviewRequest& request,
                                                    const reviewcontract::ReviewChunk& chunk);

// An extraction or relation prompt (relation may be null) with the given
// instruction; stage names the log record.
Result<v2ReviewExtractionPrompt> buildV2EvidencePrompt(const reviewcontract::ReviewRequest& request,
                                                       const reviewcontract::ReviewChunk& chunk,
                                                       const v2ReviewPromptRelation* relation,
                                                       std::string_view instruction, std::string_view stage);
Result<v2ReviewExtractionPrompt> buildV2ExtractionPrompt(const reviewcontract::ReviewRequest& request,
                                                         const reviewcontract::ReviewChunk& chunk);
Result<v2ReviewExtractionPrompt> buildV2RelationPrompt(const reviewcontract::ReviewRequest& request,
                                                       const reviewcontract::ReviewRelationBundle& bundle);
// One to four bundles in one call, each bundle's relation envelope embedded.
Result<v2ReviewExtractionPrompt> buildV2RelationBatchPrompt(
    const reviewcontract::ReviewRequest& request, const std::vector<reviewcontract::ReviewRelationBundle>& bundles);
// One to 32 grounded items, each shown with its quotes and contexts.
Result<v2ReviewExtractionPrompt> buildV2VerificationPrompt(const reviewcontract::ReviewRequest& request,
                                                           const std::vector<groundedReviewEvidence>& items);
// The supported items' metadata only (no locations, quotes or reasons),
// sorted by ID, with the plan's complete coverage; an empty list is valid.
Result<v2ReviewExtractionPrompt> buildV2AggregationPrompt(const reviewcontract::ReviewRequest& request,
                                                          const reviewcontract::ReviewCoverage& coverage,
                                                          const std::vector<groundedReviewEvidence>& supported);

// System, User and the estimate from the encoded parts of an envelope.
v2ReviewExtractionPrompt buildV2ReviewStagePrompt(std::string_view instruction, std::string_view schema,
                                                  std::string_view metadata, std::string_view taskContext,
                                                  std::string_view guidance, std::string_view payload,
                                                  std::string_view envelope);

// The fixed sentences a repair prompt appends before its error list.
std::string_view v2ReviewRepairInstruction();
// The longest repair text a prompt can get: eight errors of the longest code
// and field, with the header.
std::int64_t maximumV2ReviewRepairBytes();
// The failed prompt with the repair text (the sentences and the validation
// errors as JSON) appended to its system text; its estimate allows no further
// repair.
Result<v2ReviewExtractionPrompt> buildV2ReviewRepairPrompt(
    const v2ReviewExtractionPrompt& failed, const std::vector<reviewcontract::ReviewRepairError>& errors);

}  // namespace brelvox::judge
