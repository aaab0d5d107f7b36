#include "runmeta/provenance.h"

#include "base/json_fields.h"

namespace brelvox::runmeta {

using json::read_fields;
using json::RecordOf;
using json::write_fields;
using json::kOmitEmpty;

// The members of each record, in key order; the flag marks those left out
// when empty.

void fields(auto& io, RecordOf<ReviewCandidateProvenance> auto& c) {
  io("provider", c.provider);
  io("response_mode", c.response_mode);
  io("capabilities", c.capabilities, kOmitEmpty);
}

void fields(auto& io, RecordOf<RunnerIdentity> auto& x) {
  io("mode", x.mode);
  io("image", x.image);
  io("tag", x.tag);
  io("digest", x.digest);
  io("container_id", x.container_id);
}

void fields(auto& io, RecordOf<ResourceLimits> auto& x) {
  io("cpu_units", x.cpu_units);
  io("memory_bytes", x.memory_bytes);
  io("timeout_ms", x.timeout_ms);
}

void fields(auto& io, RecordOf<ReviewProvenance> auto& p) {
  io("pipeline_version", p.pipeline_version);
  io("result_schema_version", p.result_schema_version);
  io("rubric_version", p.rubric_version);
  io("source_policy_version", p.source_policy_version);
  io("repair_policy_version", p.repair_policy_version);
  io("request_envelope_version", p.request_envelope_version, kOmitEmpty);
  io("structured_output_schema_version", p.structured_output_schema_version, kOmitEmpty);
  io("relation_batch_size", p.relation_batch_size, kOmitEmpty);
  io("candidates", p.candidates, kOmitEmpty);
  io("semantics_digest", p.semantics_digest);
  io("limits", p.limits);
}

void fields(auto& io, RecordOf<EvaluationProvenance> auto& p) {
  io("metadata_schema_version", p.metadata_schema_version);
  io("scoring_schema_version", p.scoring_schema_version);
  io("evaluator_schema_version", p.evaluator_schema_version);
  io("server_version", p.server_version);
  io("server_commit", p.server_commit);
  io("task_version", p.task_version);
  io("task_checksum", p.task_checksum);
  io("test_suite_checksum", p.test_suite_checksum);
  io("scoring_config", p.scoring_config);
  io("runner", p.runner);
  io("limits", p.limits);
  io("review", p.review);
}

BRELVOX_JSON_FIELDS_DEFINE(EvaluationProvenance)

void WriteReviewLimits(json::Writer& w, const ReviewLimits& l) { write_fields(w, l); }

Result<ReviewLimits> ReadReviewLimits(const json::Value& v, const std::string& path, json::Mode mode) {
  return read_fields<ReviewLimits>(v, path, mode);
}

void WriteReviewProvenance(json::Writer& w, const ReviewProvenance& p) { write_fields(w, p); }

Result<ReviewProvenance> ReadReviewProvenance(const json::Value& v, const std::string& path, json::Mode mode) {
  return read_fields<ReviewProvenance>(v, path, mode);
}

void WriteEvaluationProvenance(json::Writer& w, const EvaluationProvenance& p) { write_fields(w, p); }

Result<EvaluationProvenance> ReadEvaluationProvenance(const json::Value& v, const std::string& path,
                                                      json::Mode mode) {
  return read_fields<EvaluationProvenance>(v, path, mode);
}

}  // namespace brelvox::runmeta
