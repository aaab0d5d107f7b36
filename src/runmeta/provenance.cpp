#include "runmeta/provenance.h"

#include "runmeta/json_fields.h"

namespace brelvox::runmeta {

using detail::read_list;
using detail::read_record;
using detail::write_int;
using detail::write_list;
using detail::write_text;
using detail::write_texts;

namespace {

void write_candidate(json::Writer& w, const ReviewCandidateProvenance& c) {
  w.begin_object();
  write_text(w, "provider", c.provider);
  write_text(w, "response_mode", c.response_mode);
  write_texts(w, "capabilities", c.capabilities, true);
  w.end_object();
}

Result<ReviewCandidateProvenance> read_candidate(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  ReviewCandidateProvenance c;
  RUNMETA_TRY(r->get("provider", c.provider));
  RUNMETA_TRY(r->get("response_mode", c.response_mode));
  RUNMETA_TRY(r->get("capabilities", c.capabilities));
  RUNMETA_TRY(r->finish());
  return c;
}

Result<RunnerIdentity> read_runner(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  RunnerIdentity x;
  RUNMETA_TRY(r->get("mode", x.mode));
  RUNMETA_TRY(r->get("image", x.image));
  RUNMETA_TRY(r->get("tag", x.tag));
  RUNMETA_TRY(r->get("digest", x.digest));
  RUNMETA_TRY(r->get("container_id", x.container_id));
  RUNMETA_TRY(r->finish());
  return x;
}

Result<ResourceLimits> read_resource_limits(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  ResourceLimits x;
  RUNMETA_TRY(r->get("cpu_units", x.cpu_units));
  RUNMETA_TRY(r->get("memory_bytes", x.memory_bytes));
  RUNMETA_TRY(r->get("timeout_ms", x.timeout_ms));
  RUNMETA_TRY(r->finish());
  return x;
}

}  // namespace

void WriteReviewLimits(json::Writer& w, const ReviewLimits& l) {
  w.begin_object();
  write_int(w, "source_chunk_bytes", l.source_chunk_bytes);
  write_int(w, "max_eligible_bytes", l.max_eligible_bytes);
  write_int(w, "max_chunks", l.max_chunks);
  write_int(w, "max_prompt_input_tokens", l.max_prompt_input_tokens);
  write_int(w, "extraction_output_tokens", l.extraction_output_tokens);
  write_int(w, "relation_output_tokens", l.relation_output_tokens);
  write_int(w, "verification_output_tokens", l.verification_output_tokens);
  write_int(w, "aggregation_output_tokens", l.aggregation_output_tokens);
  write_int(w, "max_pipeline_tokens", l.max_pipeline_tokens);
  write_int(w, "max_reviewer_concurrency", l.max_reviewer_concurrency);
  w.end_object();
}

Result<ReviewLimits> ReadReviewLimits(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  ReviewLimits l;
  RUNMETA_TRY(r->get("source_chunk_bytes", l.source_chunk_bytes));
  RUNMETA_TRY(r->get("max_eligible_bytes", l.max_eligible_bytes));
  RUNMETA_TRY(r->get("max_chunks", l.max_chunks));
  RUNMETA_TRY(r->get("max_prompt_input_tokens", l.max_prompt_input_tokens));
  RUNMETA_TRY(r->get("extraction_output_tokens", l.extraction_output_tokens));
  RUNMETA_TRY(r->get("relation_output_tokens", l.relation_output_tokens));
  RUNMETA_TRY(r->get("verification_output_tokens", l.verification_output_tokens));
  RUNMETA_TRY(r->get("aggregation_output_tokens", l.aggregation_output_tokens));
  RUNMETA_TRY(r->get("max_pipeline_tokens", l.max_pipeline_tokens));
  RUNMETA_TRY(r->get("max_reviewer_concurrency", l.max_reviewer_concurrency));
  RUNMETA_TRY(r->finish());
  return l;
}

void WriteReviewProvenance(json::Writer& w, const ReviewProvenance& p) {
  w.begin_object();
  write_int(w, "pipeline_version", p.pipeline_version);
  write_int(w, "result_schema_version", p.result_schema_version);
  write_int(w, "rubric_version", p.rubric_version);
  write_int(w, "source_policy_version", p.source_policy_version);
  write_int(w, "repair_policy_version", p.repair_policy_version);
  write_int(w, "request_envelope_version", p.request_envelope_version, true);
  write_int(w, "structured_output_schema_version", p.structured_output_schema_version, true);
  write_int(w, "relation_batch_size", p.relation_batch_size, true);
  write_list(w, "candidates", p.candidates, true, write_candidate);
  write_text(w, "semantics_digest", p.semantics_digest);
  w.key("limits");
  WriteReviewLimits(w, p.limits);
  w.end_object();
}

Result<ReviewProvenance> ReadReviewProvenance(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  ReviewProvenance p;
  RUNMETA_TRY(r->get("pipeline_version", p.pipeline_version));
  RUNMETA_TRY(r->get("result_schema_version", p.result_schema_version));
  RUNMETA_TRY(r->get("rubric_version", p.rubric_version));
  RUNMETA_TRY(r->get("source_policy_version", p.source_policy_version));
  RUNMETA_TRY(r->get("repair_policy_version", p.repair_policy_version));
  RUNMETA_TRY(r->get("request_envelope_version", p.request_envelope_version));
  RUNMETA_TRY(r->get("structured_output_schema_version", p.structured_output_schema_version));
  RUNMETA_TRY(r->get("relation_batch_size", p.relation_batch_size));
  RUNMETA_TRY(read_list(*r, "candidates", p.candidates, mode, read_candidate));
  RUNMETA_TRY(r->get("semantics_digest", p.semantics_digest));
  RUNMETA_TRY(read_record(*r, "limits", p.limits, mode, ReadReviewLimits));
  RUNMETA_TRY(r->finish());
  return p;
}

void WriteEvaluationProvenance(json::Writer& w, const EvaluationProvenance& p) {
  w.begin_object();
  write_int(w, "metadata_schema_version", p.metadata_schema_version);
  write_int(w, "scoring_schema_version", p.scoring_schema_version);
  write_int(w, "evaluator_schema_version", p.evaluator_schema_version);
  write_text(w, "server_version", p.server_version);
  write_text(w, "server_commit", p.server_commit);
  write_text(w, "task_version", p.task_version);
  write_text(w, "task_checksum", p.task_checksum);
  write_text(w, "test_suite_checksum", p.test_suite_checksum);
  write_text(w, "scoring_config", p.scoring_config);
  w.key("runner").begin_object();
  write_text(w, "mode", p.runner.mode);
  write_text(w, "image", p.runner.image);
  write_text(w, "tag", p.runner.tag);
  write_text(w, "digest", p.runner.digest);
  write_text(w, "container_id", p.runner.container_id);
  w.end_object();
  w.key("limits").begin_object();
  write_int(w, "cpu_units", p.limits.cpu_units);
  write_int(w, "memory_bytes", p.limits.memory_bytes);
  write_int(w, "timeout_ms", p.limits.timeout_ms);
  w.end_object();
  if (p.review) {
    w.key("review");
    WriteReviewProvenance(w, *p.review);
  }
  w.end_object();
}

Result<EvaluationProvenance> ReadEvaluationProvenance(const json::Value& v, const std::string& path,
                                                      json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  EvaluationProvenance p;
  RUNMETA_TRY(r->get("metadata_schema_version", p.metadata_schema_version));
  RUNMETA_TRY(r->get("scoring_schema_version", p.scoring_schema_version));
  RUNMETA_TRY(r->get("evaluator_schema_version", p.evaluator_schema_version));
  RUNMETA_TRY(r->get("server_version", p.server_version));
  RUNMETA_TRY(r->get("server_commit", p.server_commit));
  RUNMETA_TRY(r->get("task_version", p.task_version));
  RUNMETA_TRY(r->get("task_checksum", p.task_checksum));
  RUNMETA_TRY(r->get("test_suite_checksum", p.test_suite_checksum));
  RUNMETA_TRY(r->get("scoring_config", p.scoring_config));
  RUNMETA_TRY(read_record(*r, "runner", p.runner, mode, read_runner));
  RUNMETA_TRY(read_record(*r, "limits", p.limits, mode, read_resource_limits));
  if (r->has("review")) {
    ReviewProvenance review;
    RUNMETA_TRY(read_record(*r, "review", review, mode, ReadReviewProvenance));
    p.review = std::move(review);
  }
  RUNMETA_TRY(r->finish());
  return p;
}

}  // namespace brelvox::runmeta
