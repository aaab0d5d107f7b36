#pragma once
// How a challenge result was evaluated: schema versions, server and task
// identity, the runner and its limits, and the review pipeline's settings.
// Carried inside challenge results as they arrive; no behaviour of their own.
//
// JSON: keys in declaration order; the members marked below are left out
// when empty (0, an empty list or an absent record), every other key is
// always written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace brelvox::runmeta {

struct RunnerIdentity {
  std::string mode;
  std::string image;
  std::string tag;
  std::string digest;
  std::string container_id;
  friend bool operator==(const RunnerIdentity&, const RunnerIdentity&) = default;
};

struct ResourceLimits {
  std::int64_t cpu_units = 0;
  std::int64_t memory_bytes = 0;
  std::int64_t timeout_ms = 0;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// Same keys as the review limits of the AI code review.
struct ReviewLimits {
  std::int64_t source_chunk_bytes = 0;
  std::int64_t max_eligible_bytes = 0;
  std::int64_t max_chunks = 0;
  std::int64_t max_prompt_input_tokens = 0;
  std::int64_t extraction_output_tokens = 0;
  std::int64_t relation_output_tokens = 0;
  std::int64_t verification_output_tokens = 0;
  std::int64_t aggregation_output_tokens = 0;
  std::int64_t max_pipeline_tokens = 0;
  std::int64_t max_reviewer_concurrency = 0;
  friend bool operator==(const ReviewLimits&, const ReviewLimits&) = default;
};

// Its members in key order, for the field tables of records that hold one.
void fields(auto& io, json::RecordOf<ReviewLimits> auto& l) {
  io("source_chunk_bytes", l.source_chunk_bytes);
  io("max_eligible_bytes", l.max_eligible_bytes);
  io("max_chunks", l.max_chunks);
  io("max_prompt_input_tokens", l.max_prompt_input_tokens);
  io("extraction_output_tokens", l.extraction_output_tokens);
  io("relation_output_tokens", l.relation_output_tokens);
  io("verification_output_tokens", l.verification_output_tokens);
  io("aggregation_output_tokens", l.aggregation_output_tokens);
  io("max_pipeline_tokens", l.max_pipeline_tokens);
  io("max_reviewer_concurrency", l.max_reviewer_concurrency);
}

struct ReviewCandidateProvenance {
  std::string provider;
  std::string response_mode;
  std::vector<std::string> capabilities;  // omitted when empty
  friend bool operator==(const ReviewCandidateProvenance&, const ReviewCandidateProvenance&) = default;
};

struct ReviewProvenance {
  std::int64_t pipeline_version = 0;
  std::int64_t result_schema_version = 0;
  std::int64_t rubric_version = 0;
  std::int64_t source_policy_version = 0;
  std::int64_t repair_policy_version = 0;
  std::int64_t request_envelope_version = 0;          // omitted when empty
  std::int64_t structured_output_schema_version = 0;  // omitted when empty
  std::int64_t relation_batch_size = 0;               // omitted when empty
  std::vector<ReviewCandidateProvenance> candidates;  // omitted when empty
  std::string semantics_digest;
  ReviewLimits limits;
  friend bool operator==(const ReviewProvenance&, const ReviewProvenance&) = default;
};

struct EvaluationProvenance {
  std::int64_t metadata_schema_version = 0;
  std::int64_t scoring_schema_version = 0;
  std::int64_t evaluator_schema_version = 0;
  std::string server_version;
  std::string server_commit;
  std::string task_version;
  std::string task_checksum;
  std::string test_suite_checksum;
  std::string scoring_config;
  RunnerIdentity runner;
  ResourceLimits limits;
  std::optional<ReviewProvenance> review;  // omitted when absent
  friend bool operator==(const EvaluationProvenance&, const EvaluationProvenance&) = default;
};

void WriteReviewLimits(json::Writer& w, const ReviewLimits& l);
Result<ReviewLimits> ReadReviewLimits(const json::Value& v, const std::string& path,
                                      json::Mode mode = json::Mode::Lenient);
void WriteReviewProvenance(json::Writer& w, const ReviewProvenance& r);
Result<ReviewProvenance> ReadReviewProvenance(const json::Value& v, const std::string& path,
                                              json::Mode mode = json::Mode::Lenient);
void WriteEvaluationProvenance(json::Writer& w, const EvaluationProvenance& p);
Result<EvaluationProvenance> ReadEvaluationProvenance(const json::Value& v, const std::string& path,
                                                      json::Mode mode = json::Mode::Lenient);

// Field tables, so that other packages can nest these records.
BRELVOX_JSON_FIELDS_DECLARE(EvaluationProvenance);

}  // namespace brelvox::runmeta
