#pragma once
// The two ways a stage call reaches a candidate: "json_object" asks for some
// JSON object (the format is described in the system message); "json_schema",
// for providers that declare "structured_outputs", also sends a strict JSON
// Schema that constrains the answer's shape. Either way the answer is decoded
// and validated in full afterwards: the schemas shape, they do not check.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "judge/review_candidate.h"
#include "judge/review_prompt.h"
#include "taskgen/chat_client.h"

namespace brelvox::judge {

// The four documents use only type, properties, required,
// additionalProperties and items: every object closed and every property
// required (optional values are typed as string or null).
inline constexpr std::string_view ReviewExtractionSchemaName = "review_extraction_v1";
inline constexpr std::string_view ReviewRelationSchemaName = "review_relation_v1";
inline constexpr std::string_view ReviewRelationBatchSchemaName = "review_relation_batch_v1";
inline constexpr std::string_view ReviewVerificationSchemaName = "review_verification_v1";
inline constexpr std::string_view ReviewAggregationSchemaName = "review_aggregation_v1";

std::string_view reviewExtractionSchema();
std::string_view reviewRelationBatchSchema();
std::string_view reviewVerificationSchema();
std::string_view reviewAggregationSchema();

struct structuredReviewSchema {
  std::string_view name;
  std::string_view document;
};

// The schema of a stage ("relation" uses the extraction document; the batch
// schema is chosen only by a relation batch prompt); any other text gives
// "unsupported structured review stage".
Result<structuredReviewSchema> structuredReviewStageSchema(std::string_view stage);

// One stage call in the candidate's response mode; never falls back from a
// failed structured call to a plain one. The client's results come back
// unchanged; set-up faults are provider errors of class "validation" with no
// call made.
taskgen::ChatResult callV2ReviewCandidate(const Context& ctx, const reviewCandidate& candidate,
                                          std::string_view stage, const v2ReviewExtractionPrompt& prompt,
                                          std::int64_t maxCompletionTokens);

}  // namespace brelvox::judge
