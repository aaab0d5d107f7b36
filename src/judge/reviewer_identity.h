#pragma once
// The identity under which a reviewer configuration is published: the
// pipeline's versions, the resolved limits, the candidate chain and the
// semantics digest over the candidates' transports. A review published under
// an identity is later run again with exactly its candidates.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {

struct EvaluatorReviewerCandidateIdentity {
  std::string provider;
  std::string model;
  std::string endpoint_id;
  std::string response_mode;  // "json_object" or "json_schema"
  std::vector<std::string> capabilities;
  friend bool operator==(const EvaluatorReviewerCandidateIdentity&,
                         const EvaluatorReviewerCandidateIdentity&) = default;
};

struct EvaluatorReviewerIdentity {
  bool enabled = false;
  std::vector<EvaluatorReviewerCandidateIdentity> candidates;  // in chain order
  std::int64_t pipeline_version = 0;
  std::int64_t result_schema_version = 0;
  std::int64_t rubric_version = 0;
  std::int64_t source_policy_version = 0;
  std::int64_t repair_policy_version = 0;
  std::int64_t request_envelope_version = 0;
  std::int64_t structured_output_schema_version = 0;
  std::int64_t relation_batch_size = 0;
  std::string semantics_digest;
  reviewcontract::ReviewLimits limits;
  std::string provider;  // never set by a reviewer
  std::string model;     // never set by a reviewer
  friend bool operator==(const EvaluatorReviewerIdentity&, const EvaluatorReviewerIdentity&) = default;
};

// Whether a candidate answering in the active mode can serve one published
// with another: equal modes (empty counts as "json_object"), and an active
// "json_schema" also serves a published "json_object".
bool CanExecuteReviewResponseMode(std::string_view active, std::string_view published);

std::string WriteReviewerIdentity(const EvaluatorReviewerIdentity& identity);
Result<EvaluatorReviewerIdentity> ReadReviewerIdentity(const json::Value& v);

void fields(auto& io, json::RecordOf<EvaluatorReviewerCandidateIdentity> auto& c) {
  io("provider", c.provider);
  io("model", c.model);
  io("endpoint_id", c.endpoint_id);
  io("response_mode", c.response_mode, json::kOmitEmpty);
  io("capabilities", c.capabilities, json::kOmitEmpty);
}

void fields(auto& io, json::RecordOf<EvaluatorReviewerIdentity> auto& i) {
  io("enabled", i.enabled);
  io("candidates", i.candidates, json::kOmitEmpty);
  io("pipeline_version", i.pipeline_version, json::kOmitEmpty);
  io("result_schema_version", i.result_schema_version, json::kOmitEmpty);
  io("rubric_version", i.rubric_version, json::kOmitEmpty);
  io("source_policy_version", i.source_policy_version, json::kOmitEmpty);
  io("repair_policy_version", i.repair_policy_version, json::kOmitEmpty);
  io("request_envelope_version", i.request_envelope_version, json::kOmitEmpty);
  io("structured_output_schema_version", i.structured_output_schema_version, json::kOmitEmpty);
  io("relation_batch_size", i.relation_batch_size, json::kOmitEmpty);
  io("semantics_digest", i.semantics_digest, json::kOmitEmpty);
  io("limits", i.limits);
  io("provider", i.provider, json::kOmitEmpty);
  io("model", i.model, json::kOmitEmpty);
}

}  // namespace brelvox::judge
