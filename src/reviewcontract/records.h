#pragma once
// The records of the review contract: requests, plans, coverage, results and
// the published view of a result.
//
// Every record lists its JSON members once in a `fields` overload (the field
// tables of base/json_fields.h), so json::encode_record and json::read_fields
// serve them all. Members without a key (file contents, task context,
// guidance, segment texts, a plan's chunks and bundles) are never written.
// A nested record (a result's coverage, a request's limits) is always
// written, even where the members around it are left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "reviewcontract/review_limits.h"
#include "reviewcontract/vocabulary.h"
#include "runmeta/observed_usage.h"

namespace brelvox::reviewcontract {

// Token usage of a review's model calls (only the four counts are checked).
using TokenUsage = runmeta::TokenUsage;

struct ReviewFile {
  std::string path;  // as the caller gave it, before canonicalisation
  std::string data;  // content bytes
  friend bool operator==(const ReviewFile&, const ReviewFile&) = default;
};

struct ReviewCandidateTransport {
  std::string provider;       // the provider's safe label
  std::string response_mode;  // "json_object" or "json_schema"
  std::vector<std::string> capabilities;
  friend bool operator==(const ReviewCandidateTransport&, const ReviewCandidateTransport&) = default;
};

struct ReviewRequest {
  std::int64_t pipeline_version = 0;
  std::int64_t result_schema_version = 0;
  std::int64_t rubric_version = 0;
  std::int64_t source_policy_version = 0;
  std::int64_t repair_policy_version = 0;
  // Zero in a plain request; set when the request is bound to candidates.
  std::int64_t request_envelope_version = 0;
  std::int64_t structured_output_schema_version = 0;
  std::int64_t relation_batch_size = 0;
  std::string semantics_digest;
  std::vector<ReviewCandidateTransport> candidates;
  std::string task_type;
  std::string task_context;
  std::vector<std::string> guidance;
  std::string competition;
  std::vector<ReviewFile> files;
  ReviewLimits limits;
  friend bool operator==(const ReviewRequest&, const ReviewRequest&) = default;
};

struct ReviewLocation {
  std::string path;
  std::int64_t start_line = 0;  // from 1
  std::int64_t end_line = 0;    // inclusive
  friend bool operator==(const ReviewLocation&, const ReviewLocation&) = default;
};

struct ReviewExclusion {
  std::string reason;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  friend bool operator==(const ReviewExclusion&, const ReviewExclusion&) = default;
};

struct ReviewCoverage {
  std::int64_t eligible_files = 0;
  std::int64_t reviewed_files = 0;
  std::int64_t excluded_files = 0;
  std::int64_t eligible_bytes = 0;
  std::int64_t reviewed_bytes = 0;
  std::int64_t excluded_bytes = 0;
  std::int64_t total_chunks = 0;
  std::int64_t reviewed_chunks = 0;
  std::vector<ReviewExclusion> exclusions;
  bool complete = false;
  friend bool operator==(const ReviewCoverage&, const ReviewCoverage&) = default;
};

struct ReviewCorpusFile {
  std::string path;
  ReviewFileRole role;
  std::int64_t bytes = 0;
  std::int64_t line_count = 0;
  friend bool operator==(const ReviewCorpusFile&, const ReviewCorpusFile&) = default;
};

struct ReviewChunkSegment {
  std::string path;
  ReviewFileRole role;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string text;  // the exact source text of those lines
  friend bool operator==(const ReviewChunkSegment&, const ReviewChunkSegment&) = default;
};

struct ReviewChunk {
  std::string id;  // "chunk-0001"
  std::int64_t ordinal = 0;
  std::int64_t source_bytes = 0;
  std::vector<ReviewChunkSegment> segments;
  friend bool operator==(const ReviewChunk&, const ReviewChunk&) = default;
};

// Held in memory only.
struct ReviewCorpus {
  std::vector<ReviewCorpusFile> files;
  std::vector<ReviewChunk> chunks;
  ReviewCoverage coverage;
  friend bool operator==(const ReviewCorpus&, const ReviewCorpus&) = default;
};

struct ReviewRelationBundle {
  std::string id;  // "relation-0001"
  std::int64_t ordinal = 0;
  ReviewRelationKind kind;
  std::vector<ReviewLocation> locations;
  std::vector<ReviewChunkSegment> segments;
  friend bool operator==(const ReviewRelationBundle&, const ReviewRelationBundle&) = default;
};

struct ReviewStagePlan {
  ReviewStage stage;
  std::int64_t initial_calls_per_candidate = 0;
  std::int64_t max_repair_calls_per_candidate = 0;
  std::int64_t initial_input_tokens = 0;
  std::int64_t repair_input_tokens = 0;
  std::int64_t completion_tokens_per_call = 0;
  std::int64_t reserved_tokens_per_candidate = 0;
  std::int64_t max_call_input_tokens = 0;
  std::int64_t max_call_tokens = 0;
  friend bool operator==(const ReviewStagePlan&, const ReviewStagePlan&) = default;
};

// Sizes in bytes, but for the tokens.
struct ReviewPromptEstimate {
  ReviewStage stage;
  std::int64_t ordinal = 0;
  std::int64_t system_instruction_bytes = 0;
  std::int64_t schema_bytes = 0;
  std::int64_t metadata_bytes = 0;
  std::int64_t task_context_bytes = 0;
  std::int64_t guidance_bytes = 0;
  std::int64_t source_bytes = 0;
  std::int64_t envelope_overhead_bytes = 0;
  std::int64_t initial_input_bytes = 0;
  std::int64_t possible_repair_bytes = 0;
  std::int64_t worst_case_call_input_bytes = 0;
  std::int64_t conservative_input_tokens = 0;
  friend bool operator==(const ReviewPromptEstimate&, const ReviewPromptEstimate&) = default;
};

struct PreparedReviewPlan {
  std::int64_t schema_version = 0;
  std::int64_t pipeline_version = 0;
  std::int64_t rubric_version = 0;
  std::int64_t source_policy_version = 0;
  std::int64_t repair_policy_version = 0;
  std::string digest;
  ReviewCoverage coverage;
  std::int64_t candidate_count = 0;
  std::int64_t initial_calls = 0;
  std::int64_t max_repair_calls = 0;
  std::int64_t max_calls = 0;
  std::int64_t prompt_input_estimate = 0;
  std::int64_t reserved_tokens = 0;
  std::int64_t max_call_input_tokens = 0;
  std::int64_t max_call_tokens = 0;
  ReviewLimits limits;
  std::vector<ReviewStagePlan> stage_plans;
  std::vector<ReviewPromptEstimate> prompt_estimates;
  std::vector<ReviewChunk> chunks;
  std::vector<ReviewRelationBundle> relation_bundles;
  friend bool operator==(const PreparedReviewPlan&, const PreparedReviewPlan&) = default;
};

// An accepted issue.
struct ReviewFinding {
  std::string id;
  ReviewCategory category;
  ReviewSeverity severity;
  std::vector<ReviewLocation> locations;
  std::string symbol;
  std::string reason;
  ReviewConfidence confidence;
  friend bool operator==(const ReviewFinding&, const ReviewFinding&) = default;
};

// An accepted strength; never written.
struct ReviewSignal {
  std::string id;
  ReviewCategory category;
  std::vector<ReviewLocation> locations;
  std::string symbol;
  std::string reason;
  ReviewConfidence confidence;
  friend bool operator==(const ReviewSignal&, const ReviewSignal&) = default;
};

// One entry of a repair request; the (code, field) pair is its identity.
struct ReviewRepairError {
  ReviewValidationCode code;
  std::string field;  // the offending field's path, such as "response"
  friend bool operator==(const ReviewRepairError&, const ReviewRepairError&) = default;
};

struct ReviewResult {
  std::int64_t schema_version = 0;
  std::int64_t pipeline_version = 0;  // 0 or 1: a legacy result
  std::int64_t rubric_version = 0;
  std::int64_t source_policy_version = 0;
  std::int64_t repair_policy_version = 0;
  ReviewStatus status;
  ReviewFailureCode failure_code;
  double overall_score = 0;
  double structure = 0;
  double error_handling = 0;
  double readability = 0;
  double best_practices = 0;
  std::vector<ReviewFinding> findings;
  ReviewCoverage coverage;
  ReviewConfidence confidence;
  std::string feedback;
  bool skipped = false;     // legacy
  std::string skip_reason;  // legacy
  std::string provider;
  std::string model;
  TokenUsage usage;
  bool usage_known = false;
  double estimated_cost = 0;
  bool cost_known = false;

  // The pipeline version, 1 for a result that carries none.
  std::int64_t EffectivePipelineVersion() const;
  // A legacy result is "disabled" when skipped, else "complete", whatever its
  // status says; any other result has its status when that is valid, else
  // "unavailable".
  ReviewStatus EffectiveStatus() const;

  friend bool operator==(const ReviewResult&, const ReviewResult&) = default;
};

// A coverage as the master server publishes it: without the exclusions.
struct ReviewCoverageProjection {
  std::int64_t eligible_files = 0;
  std::int64_t reviewed_files = 0;
  std::int64_t excluded_files = 0;
  std::int64_t eligible_bytes = 0;
  std::int64_t reviewed_bytes = 0;
  std::int64_t excluded_bytes = 0;
  std::int64_t total_chunks = 0;
  std::int64_t reviewed_chunks = 0;
  bool complete = false;
  friend bool operator==(const ReviewCoverageProjection&, const ReviewCoverageProjection&) = default;
};

// The master server's published view of a review inside a challenge result.
struct ReviewProjection {
  std::int64_t schema_version = 0;
  std::int64_t pipeline_version = 0;
  std::int64_t rubric_version = 0;
  std::int64_t source_policy_version = 0;
  std::int64_t repair_policy_version = 0;
  ReviewStatus status;
  ReviewFailureCode failure_code;
  std::string status_message;  // when empty, readers show ReviewStatusMessage(status)
  bool rated = false;
  double overall_score = 0;
  double structure = 0;
  double error_handling = 0;
  double readability = 0;
  double best_practices = 0;
  ReviewConfidence confidence;
  std::optional<ReviewCoverageProjection> coverage;
  std::vector<ReviewFinding> findings;
  std::string feedback;
  bool skipped = false;
  std::string skip_reason;
  std::string provider;
  std::string model;
  friend bool operator==(const ReviewProjection&, const ReviewProjection&) = default;
};

// ---- JSON members, in key order ----

using json::kOmitEmpty;
using json::RecordOf;

void fields(auto& io, RecordOf<ReviewFile> auto& r) { io("path", r.path); }

void fields(auto& io, RecordOf<ReviewCandidateTransport> auto& r) {
  io("provider", r.provider);
  io("response_mode", r.response_mode);
  io("capabilities", r.capabilities, kOmitEmpty);
}

void fields(auto& io, RecordOf<ReviewRequest> auto& r) {
  io("pipeline_version", r.pipeline_version);
  io("result_schema_version", r.result_schema_version);
  io("rubric_version", r.rubric_version);
  io("source_policy_version", r.source_policy_version);
  io("repair_policy_version", r.repair_policy_version);
  io("request_envelope_version", r.request_envelope_version, kOmitEmpty);
  io("structured_output_schema_version", r.structured_output_schema_version, kOmitEmpty);
  io("relation_batch_size", r.relation_batch_size, kOmitEmpty);
  io("semantics_digest", r.semantics_digest, kOmitEmpty);
  io("candidates", r.candidates, kOmitEmpty);
  io("task_type", r.task_type);
  io("competition", r.competition);
  io("limits", r.limits);
}

void fields(auto& io, RecordOf<ReviewLocation> auto& r) {
  io("path", r.path);
  io("start_line", r.start_line);
  io("end_line", r.end_line);
}

void fields(auto& io, RecordOf<ReviewExclusion> auto& r) {
  io("reason", r.reason);
  io("files", r.files);
  io("bytes", r.bytes);
}

void fields(auto& io, RecordOf<ReviewCoverage> auto& r) {
  io("eligible_files", r.eligible_files);
  io("reviewed_files", r.reviewed_files);
  io("excluded_files", r.excluded_files);
  io("eligible_bytes", r.eligible_bytes);
  io("reviewed_bytes", r.reviewed_bytes);
  io("excluded_bytes", r.excluded_bytes);
  io("total_chunks", r.total_chunks);
  io("reviewed_chunks", r.reviewed_chunks);
  io("exclusions", r.exclusions, kOmitEmpty);
  io("complete", r.complete);
}

void fields(auto& io, RecordOf<ReviewCorpusFile> auto& r) {
  io("role", r.role);
  io("bytes", r.bytes);
  io("line_count", r.line_count);
}

void fields(auto& io, RecordOf<ReviewChunkSegment> auto& r) {
  io("path", r.path);
  io("role", r.role);
  io("start_line", r.start_line);
  io("end_line", r.end_line);
}

void fields(auto& io, RecordOf<ReviewChunk> auto& r) {
  io("id", r.id);
  io("ordinal", r.ordinal);
  io("source_bytes", r.source_bytes);
}

void fields(auto& io, RecordOf<ReviewRelationBundle> auto& r) {
  io("id", r.id);
  io("ordinal", r.ordinal);
  io("kind", r.kind);
  io("locations", r.locations);
}

void fields(auto& io, RecordOf<ReviewStagePlan> auto& r) {
  io("stage", r.stage);
  io("initial_calls_per_candidate", r.initial_calls_per_candidate);
  io("max_repair_calls_per_candidate", r.max_repair_calls_per_candidate);
  io("initial_input_tokens", r.initial_input_tokens);
  io("repair_input_tokens", r.repair_input_tokens);
  io("completion_tokens_per_call", r.completion_tokens_per_call);
  io("reserved_tokens_per_candidate", r.reserved_tokens_per_candidate);
  io("max_call_input_tokens", r.max_call_input_tokens);
  io("max_call_tokens", r.max_call_tokens);
}

void fields(auto& io, RecordOf<ReviewPromptEstimate> auto& r) {
  io("stage", r.stage, kOmitEmpty);
  io("ordinal", r.ordinal, kOmitEmpty);
  io("system_instruction_bytes", r.system_instruction_bytes);
  io("schema_bytes", r.schema_bytes);
  io("metadata_bytes", r.metadata_bytes);
  io("task_context_bytes", r.task_context_bytes);
  io("guidance_bytes", r.guidance_bytes);
  io("source_bytes", r.source_bytes);
  io("envelope_overhead_bytes", r.envelope_overhead_bytes);
  io("initial_input_bytes", r.initial_input_bytes);
  io("possible_repair_bytes", r.possible_repair_bytes);
  io("worst_case_call_input_bytes", r.worst_case_call_input_bytes);
  io("conservative_input_tokens", r.conservative_input_tokens);
}

void fields(auto& io, RecordOf<PreparedReviewPlan> auto& r) {
  io("schema_version", r.schema_version);
  io("pipeline_version", r.pipeline_version);
  io("rubric_version", r.rubric_version);
  io("source_policy_version", r.source_policy_version);
  io("repair_policy_version", r.repair_policy_version);
  io("digest", r.digest);
  io("coverage", r.coverage);
  io("candidate_count", r.candidate_count);
  io("initial_calls", r.initial_calls);
  io("max_repair_calls", r.max_repair_calls);
  io("max_calls", r.max_calls);
  io("prompt_input_estimate", r.prompt_input_estimate);
  io("reserved_tokens", r.reserved_tokens);
  io("max_call_input_tokens", r.max_call_input_tokens);
  io("max_call_tokens", r.max_call_tokens);
  io("limits", r.limits);
  io("stage_plans", r.stage_plans);
  io("prompt_estimates", r.prompt_estimates);
}

void fields(auto& io, RecordOf<ReviewFinding> auto& r) {
  io("id", r.id);
  io("category", r.category);
  io("severity", r.severity);
  io("locations", r.locations);
  io("symbol", r.symbol, kOmitEmpty);
  io("reason", r.reason);
  io("confidence", r.confidence);
}

void fields(auto& io, RecordOf<ReviewRepairError> auto& r) {
  io("code", r.code);
  io("field", r.field, kOmitEmpty);
}

void fields(auto& io, RecordOf<ReviewResult> auto& r) {
  io("schema_version", r.schema_version, kOmitEmpty);
  io("pipeline_version", r.pipeline_version, kOmitEmpty);
  io("rubric_version", r.rubric_version, kOmitEmpty);
  io("source_policy_version", r.source_policy_version, kOmitEmpty);
  io("repair_policy_version", r.repair_policy_version, kOmitEmpty);
  io("status", r.status, kOmitEmpty);
  io("failure_code", r.failure_code, kOmitEmpty);
  io("overall_score", r.overall_score);
  io("structure", r.structure);
  io("error_handling", r.error_handling);
  io("readability", r.readability);
  io("best_practices", r.best_practices);
  io("findings", r.findings, kOmitEmpty);
  io("coverage", r.coverage);
  io("confidence", r.confidence, kOmitEmpty);
  io("feedback", r.feedback);
  io("skipped", r.skipped, kOmitEmpty);
  io("skip_reason", r.skip_reason, kOmitEmpty);
  io("provider", r.provider, kOmitEmpty);
  io("model", r.model, kOmitEmpty);
  io("usage", r.usage);
  io("usage_known", r.usage_known);
  io("estimated_cost_usd", r.estimated_cost);
  io("cost_known", r.cost_known);
}

void fields(auto& io, RecordOf<ReviewCoverageProjection> auto& r) {
  io("eligible_files", r.eligible_files);
  io("reviewed_files", r.reviewed_files);
  io("excluded_files", r.excluded_files);
  io("eligible_bytes", r.eligible_bytes);
  io("reviewed_bytes", r.reviewed_bytes);
  io("excluded_bytes", r.excluded_bytes);
  io("total_chunks", r.total_chunks);
  io("reviewed_chunks", r.reviewed_chunks);
  io("complete", r.complete);
}

void fields(auto& io, RecordOf<ReviewProjection> auto& r) {
  io("schema_version", r.schema_version);
  io("pipeline_version", r.pipeline_version);
  io("rubric_version", r.rubric_version);
  io("source_policy_version", r.source_policy_version);
  io("repair_policy_version", r.repair_policy_version);
  io("status", r.status);
  io("failure_code", r.failure_code, kOmitEmpty);
  io("status_message", r.status_message);
  io("rated", r.rated);
  io("overall_score", r.overall_score);
  io("structure", r.structure);
  io("error_handling", r.error_handling);
  io("readability", r.readability);
  io("best_practices", r.best_practices);
  io("confidence", r.confidence, kOmitEmpty);
  io("coverage", r.coverage);
  io("findings", r.findings, kOmitEmpty);
  io("feedback", r.feedback, kOmitEmpty);
  io("skipped", r.skipped, kOmitEmpty);
  io("skip_reason", r.skip_reason, kOmitEmpty);
  io("provider", r.provider, kOmitEmpty);
  io("model", r.model, kOmitEmpty);
}

}  // namespace brelvox::reviewcontract
