#pragma once
// The stages' model answers: their records, strict decoding and validation.
//
// Decoding is strict about the text (size, UTF-8, repeated member names,
// anything after the value) and tolerant of members the format does not know,
// which are ignored. Known members bind as Go's decoder binds them: exact or
// case-insensitive names, the later member winning, null leaving the field
// empty, integers refusing fractions. Every refusal carries a
// ModelResponseFault detail, so callers classify it by kind, never by text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "reviewcontract/records.h"

namespace brelvox::reviewcontract {

struct ModelEvidenceLocation {
  std::string path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string quote;
  friend bool operator==(const ModelEvidenceLocation&, const ModelEvidenceLocation&) = default;
};

struct ModelEvidenceItem {
  std::string id;
  ReviewEvidenceKind kind;
  ReviewCategory category;
  ReviewSeverity severity;  // empty for a strength
  std::vector<ModelEvidenceLocation> locations;
  std::string symbol;
  std::string reason;
  ReviewConfidence confidence;
  friend bool operator==(const ModelEvidenceItem&, const ModelEvidenceItem&) = default;
};

// A list the answer must hold: absent (or null) is not the same as empty.
template <class T>
using RequiredList = std::optional<std::vector<T>>;

struct ModelExtractionResponse {
  RequiredList<ModelEvidenceItem> items;
  friend bool operator==(const ModelExtractionResponse&, const ModelExtractionResponse&) = default;
};

struct ModelRelationGroup {
  std::string relation_id;
  RequiredList<ModelEvidenceItem> items;
  friend bool operator==(const ModelRelationGroup&, const ModelRelationGroup&) = default;
};

struct ModelRelationBatchResponse {
  std::vector<ModelRelationGroup> groups;
  friend bool operator==(const ModelRelationBatchResponse&, const ModelRelationBatchResponse&) = default;
};

struct ModelVerification {
  std::string id;
  ReviewVerificationVerdict verdict;
  ReviewVerificationReasonCode reason_code;
  friend bool operator==(const ModelVerification&, const ModelVerification&) = default;
};

struct ModelVerificationResponse {
  RequiredList<ModelVerification> verdicts;
  friend bool operator==(const ModelVerificationResponse&, const ModelVerificationResponse&) = default;
};

struct ModelCategoryAssessment {
  ReviewCategory category;
  RubricLevel level;
  std::optional<std::vector<std::string>> evidence_ids;  // required
  friend bool operator==(const ModelCategoryAssessment&, const ModelCategoryAssessment&) = default;
};

struct ModelAggregationResponse {
  std::vector<ModelCategoryAssessment> assessments;
  friend bool operator==(const ModelAggregationResponse&, const ModelAggregationResponse&) = default;
};

// Why an answer was refused.
struct ModelResponseFault {
  enum class Kind {
    Size,        // empty, or over MaxReviewModelResponseBytes
    UTF8,        // not valid UTF-8
    Duplicate,   // a member name twice in one object
    Syntax,      // malformed JSON
    EndOfInput,  // the JSON text ends inside its value
    Trailing,    // a further value after the first
    Type,        // a member of the wrong JSON type; `path` names it ("items[0].locations[0].start_line")
    Validation,  // well-formed but against the format's rules
  };
  Kind kind;
  std::string path;  // Type only
};

Result<ModelExtractionResponse> DecodeModelExtraction(std::string_view raw);
Result<ModelRelationBatchResponse> DecodeModelRelationBatch(std::string_view raw);
Result<ModelVerificationResponse> DecodeModelVerification(std::string_view raw);
Result<ModelAggregationResponse> DecodeModelAggregation(std::string_view raw);

Status ValidateModelExtraction(const ModelExtractionResponse& response);
Status ValidateModelVerification(const ModelVerificationResponse& response);
Status ValidateModelAggregation(const ModelAggregationResponse& response);

// 1 to 8 entries with valid codes, fields of ASCII letters, digits and
// ".", "_", "-", "[", "]" up to 128 bytes, no (code, field) pair twice.
Status ValidateRepairErrors(const std::vector<ReviewRepairError>& errors);

// ---- JSON members, in key order ----

void fields(auto& io, json::RecordOf<ModelEvidenceLocation> auto& r) {
  io("path", r.path);
  io("start_line", r.start_line);
  io("end_line", r.end_line);
  io("quote", r.quote);
}

void fields(auto& io, json::RecordOf<ModelEvidenceItem> auto& r) {
  io("id", r.id);
  io("kind", r.kind);
  io("category", r.category);
  io("severity", r.severity, json::kOmitEmpty);
  io("locations", r.locations);
  io("symbol", r.symbol, json::kOmitEmpty);
  io("reason", r.reason);
  io("confidence", r.confidence);
}

void fields(auto& io, json::RecordOf<ModelExtractionResponse> auto& r) { io("items", r.items); }

void fields(auto& io, json::RecordOf<ModelRelationGroup> auto& r) {
  io("relation_id", r.relation_id);
  io("items", r.items);
}

void fields(auto& io, json::RecordOf<ModelRelationBatchResponse> auto& r) { io("groups", r.groups); }

void fields(auto& io, json::RecordOf<ModelVerification> auto& r) {
  io("id", r.id);
  io("verdict", r.verdict);
  io("reason_code", r.reason_code, json::kOmitEmpty);
}

void fields(auto& io, json::RecordOf<ModelVerificationResponse> auto& r) { io("verdicts", r.verdicts); }

void fields(auto& io, json::RecordOf<ModelCategoryAssessment> auto& r) {
  io("category", r.category);
  io("level", r.level);
  io("evidence_ids", r.evidence_ids);
}

void fields(auto& io, json::RecordOf<ModelAggregationResponse> auto& r) { io("assessments", r.assessments); }

}  // namespace brelvox::reviewcontract
