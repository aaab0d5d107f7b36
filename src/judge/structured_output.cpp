#include "judge/structured_output.h"

#include "judge/review_log.h"
#include "reviewcontract/vocabulary.h"
#include "taskgen/provider_error.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

#define BRELVOX_REVIEW_LOCATION_SCHEMA                                                                    \
  R"({"type":"object","properties":{"path":{"type":"string"},"start_line":{"type":"integer"},)"          \
  R"("end_line":{"type":"integer"},"quote":{"type":"string"}},)"                                           \
  R"("required":["path","start_line","end_line","quote"],"additionalProperties":false})"

#define BRELVOX_REVIEW_ITEM_SCHEMA                                                                        \
  R"({"type":"object","properties":{"id":{"type":"string"},"kind":{"type":"string"},)"                    \
  R"("category":{"type":"string"},"severity":{"type":["string","null"]},)"                                 \
  R"("locations":{"type":"array","items":)" BRELVOX_REVIEW_LOCATION_SCHEMA R"(},)"                         \
  R"("symbol":{"type":["string","null"]},"reason":{"type":"string"},"confidence":{"type":"string"}},)"    \
  R"("required":["id","kind","category","severity","locations","symbol","reason","confidence"],)"         \
  R"("additionalProperties":false})"

constexpr std::string_view kExtractionSchema =
    R"({"type":"object","properties":{"items":{"type":"array","items":)" BRELVOX_REVIEW_ITEM_SCHEMA
    R"(}},"required":["items"],"additionalProperties":false})";

constexpr std::string_view kRelationBatchSchema =
    R"({"type":"object","properties":{"groups":{"type":"array","items":)"
    R"({"type":"object","properties":{"relation_id":{"type":"string"},)"
    R"("items":{"type":"array","items":)" BRELVOX_REVIEW_ITEM_SCHEMA R"(}},)"
    R"("required":["relation_id","items"],"additionalProperties":false})"
    R"(}},"required":["groups"],"additionalProperties":false})";

constexpr std::string_view kVerificationSchema =
    R"({"type":"object","properties":{"verdicts":{"type":"array","items":)"
    R"({"type":"object","properties":{"id":{"type":"string"},"verdict":{"type":"string"},)"
    R"("reason_code":{"type":["string","null"]}},"required":["id","verdict","reason_code"],)"
    R"("additionalProperties":false}}},"required":["verdicts"],"additionalProperties":false})";

constexpr std::string_view kAggregationSchema =
    R"({"type":"object","properties":{"assessments":{"type":"array","items":)"
    R"({"type":"object","properties":{"category":{"type":"string"},"level":{"type":"string"},)"
    R"("evidence_ids":{"type":"array","items":{"type":"string"}}},)"
    R"("required":["category","level","evidence_ids"],"additionalProperties":false}}},)"
    R"("required":["assessments"],"additionalProperties":false})";

#undef BRELVOX_REVIEW_ITEM_SCHEMA
#undef BRELVOX_REVIEW_LOCATION_SCHEMA

taskgen::ChatResult setupFailure(std::string_view operation, std::optional<brelvox::Error> cause) {
  taskgen::ChatResult r;
  r.error = taskgen::newProviderError("validation", operation, std::move(cause));
  return r;
}

std::string_view logStage(std::string_view stage) { return rc::ValidReviewStage(stage) ? stage : "unknown"; }

}  // namespace

std::string_view reviewExtractionSchema() { return kExtractionSchema; }
std::string_view reviewRelationBatchSchema() { return kRelationBatchSchema; }
std::string_view reviewVerificationSchema() { return kVerificationSchema; }
std::string_view reviewAggregationSchema() { return kAggregationSchema; }

Result<structuredReviewSchema> structuredReviewStageSchema(std::string_view stage) {
  if (stage == rc::ReviewStageExtraction) return structuredReviewSchema{ReviewExtractionSchemaName, kExtractionSchema};
  if (stage == rc::ReviewStageRelation) return structuredReviewSchema{ReviewRelationSchemaName, kExtractionSchema};
  if (stage == rc::ReviewStageVerification) {
    return structuredReviewSchema{ReviewVerificationSchemaName, kVerificationSchema};
  }
  if (stage == rc::ReviewStageAggregation) {
    return structuredReviewSchema{ReviewAggregationSchemaName, kAggregationSchema};
  }
  return failf("unsupported structured review stage");
}

taskgen::ChatResult callV2ReviewCandidate(const Context& ctx, const reviewCandidate& candidate,
                                          std::string_view stage, const v2ReviewExtractionPrompt& prompt,
                                          std::int64_t maxCompletionTokens) {
  if (!candidate.client) return setupFailure("review client", std::nullopt);
  if (candidate.responseMode != ReviewResponseModeJSONSchema) {
    return candidate.client->ChatJSONOnceWithUsage(ctx, prompt.System, prompt.User, maxCompletionTokens);
  }
  const auto* structured = dynamic_cast<const structuredReviewJSONClient*>(candidate.client.get());
  if (!structured) return setupFailure("structured output client", std::nullopt);
  auto schema = structuredReviewStageSchema(stage);
  if (!schema) return setupFailure("structured output schema", schema.error());
  if (!prompt.SchemaName.empty() && !prompt.StructuredSchema.empty()) {
    schema->name = prompt.SchemaName;
    schema->document = prompt.StructuredSchema;
  }
  reviewLog().debug("V2 structured output request", {{"provider", candidate.name},
                                                     {"stage", logStage(stage)},
                                                     {"schema_name", schema->name},
                                                     {"schema_version", rc::ReviewStructuredOutputSchemaV1}});
  auto out = structured->ChatJSONSchemaOnceWithUsage(ctx, prompt.System, prompt.User, maxCompletionTokens,
                                                     schema->name, schema->document);
  if (out.error) {
    reviewLog().warn("declared structured output capability failed",
                     {{"provider", candidate.name},
                      {"stage", logStage(stage)},
                      {"error_class", taskgen::ProviderErrorClass(*out.error)}});
  }
  return out;
}

}  // namespace brelvox::judge
