#include "judge/review_semantics.h"

#include <array>

#include "base/sha256.h"
#include "judge/stage_prompts.h"
#include "judge/stage_texts.h"
#include "reviewcontract/review_limits.h"
#include "reviewcontract/vocabulary.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using json::kOmitEmpty;
using json::RecordOf;

// The rules of grounding, relations, scoring, feedback and execution, each a
// list of tokens joined with ";".
constexpr std::string_view kGroundingPolicy =
    "normalize-crlf-only;exact-contiguous-quote;inclusive-range;canonical-chunk-membership;"
    "no-whitespace-or-unicode-normalization;ungrounded-items-excluded;duplicate-identity-rejected";
constexpr std::string_view kRelationsPolicy =
    "static-manifest-import-entrypoint-adjacent-relations;two-distinct-paths;all-bundle-endpoints-required;"
    "incomplete-items-excluded;no-execution;max-64-bundles;max-8-adjacent";
constexpr std::string_view kRubricPolicy =
    "levels-critical20-poor40-adequate60-good80-excellent95;weights-30-25-20-25;ceilings-critical20-major60-minor80;"
    "excellent-strength-no-issue;empty-evidence-adequate";
constexpr std::string_view kFeedbackPolicy =
    "supported-negative-only;severity-confidence-path-order;top-2;canonical-locations;no-quotes;utf8-8192-byte-bound";
constexpr std::string_view kExecutionPolicy =
    "candidate-atomic-extraction-relation-verification-aggregation;one-same-provider-repair-per-stage-call;"
    "one-minute-first-response-deadline;implicit-provider-deadline-fair-share;unknown-model-fields-ignored;"
    "known-fields-validated;failed-candidate-evidence-discarded;exact-or-conservative-usage-accounting";

constexpr std::array<std::string_view, 4> kChecklistTaskTypes = {"http", "web", "stdio", "unknown"};

}  // namespace

void writeV2ReviewSemanticsRecord(json::Writer& w) {
  w.begin_object()
      .member("pipeline_version", rc::ReviewPipelineV2)
      .member("result_schema_version", rc::ReviewResultSchemaV2)
      .member("rubric_version", rc::ReviewRubricV2)
      .member("source_policy_version", rc::ReviewSourcePolicyV2)
      .member("repair_policy_version", rc::ReviewRepairPolicyV2)
      .member("extraction_prompt", v2ReviewExtractionInstruction())
      .member("extraction_schema", v2ReviewExtractionPromptSchema())
      .member("relation_prompt", v2ReviewRelationAddition())
      .member("verification_prompt", v2ReviewVerificationInstruction())
      .member("verification_schema", v2ReviewVerificationPromptSchema())
      .member("aggregation_prompt", v2ReviewAggregationInstruction())
      .member("aggregation_schema", v2ReviewAggregationPromptSchema())
      .member("grounding", kGroundingPolicy)
      .member("relations", kRelationsPolicy)
      .member("rubric", kRubricPolicy)
      .member("feedback", kFeedbackPolicy)
      .member("repair", v2ReviewRepairInstruction())
      .member("execution", kExecutionPolicy)
      .member("verification_batch_items", rc::MaxReviewVerificationBatchItems);
  w.key("task_checklists").begin_array();
  for (std::string_view taskType : kChecklistTaskTypes) {
    std::string joined;
    for (const auto& line : v2ReviewCategoryChecklist(taskType)) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    w.string(joined);
  }
  w.end_array().end_object();
}

namespace {

struct structuredRecord {
  std::string legacy_digest;
  std::int64_t request_envelope_version = rc::ReviewRequestEnvelopeV1;
  std::int64_t structured_output_schema_version = rc::ReviewStructuredOutputSchemaV1;
  std::string capability = "structured_outputs";
  std::string response_mode = "json_schema";
};

void fields(auto& io, RecordOf<structuredRecord> auto& r) {
  io("legacy_digest", r.legacy_digest);
  io("request_envelope_version", r.request_envelope_version);
  io("structured_output_schema_version", r.structured_output_schema_version);
  io("capability", r.capability);
  io("response_mode", r.response_mode);
}

struct relationBatchRecord {
  std::string base_digest;
  std::int64_t relation_batch_size = 0;
};

void fields(auto& io, RecordOf<relationBatchRecord> auto& r) {
  io("base_digest", r.base_digest);
  io("relation_batch_size", r.relation_batch_size);
}

struct candidateEntry {
  std::string response_mode;
  std::vector<std::string> capabilities;
};

void fields(auto& io, RecordOf<candidateEntry> auto& r) {
  io("response_mode", r.response_mode);
  io("capabilities", r.capabilities, kOmitEmpty);
}

struct candidatesRecord {
  std::string base_digest;
  std::vector<candidateEntry> candidates;
};

void fields(auto& io, RecordOf<candidatesRecord> auto& r) {
  io("base_digest", r.base_digest);
  io("candidates", r.candidates);
}

// The record's compact JSON, streamed into the hash as it is written.
template <class Write>
std::string digestOf(Write write) {
  Sha256 hash;
  json::Writer w([&](std::string_view piece) { hash.update(piece); });
  write(w);
  w.take();
  return hash.hex();
}

template <class R>
std::string recordDigest(const R& rec) {
  return digestOf([&](json::Writer& w) { json::write_fields(w, rec); });
}

}  // namespace

std::string V2ReviewSemanticsDigest() { return digestOf([](json::Writer& w) { writeV2ReviewSemanticsRecord(w); }); }

std::string V2StructuredReviewSemanticsDigest() {
  return recordDigest(structuredRecord{.legacy_digest = V2ReviewSemanticsDigest()});
}

std::string V2ReviewSemanticsDigestForRelationBatch(std::int64_t batchSize) {
  std::string structured = V2StructuredReviewSemanticsDigest();
  if (batchSize == 1) return structured;
  return recordDigest(relationBatchRecord{std::move(structured), batchSize});
}

std::string V2ReviewSemanticsDigestForCandidates(std::int64_t batchSize,
                                                 const std::vector<rc::ReviewCandidateTransport>& candidates) {
  candidatesRecord rec{.base_digest = V2ReviewSemanticsDigestForRelationBatch(batchSize), .candidates = {}};
  for (const auto& c : candidates) rec.candidates.push_back({c.response_mode, c.capabilities});
  return recordDigest(rec);
}

}  // namespace brelvox::judge
