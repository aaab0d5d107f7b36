#include "judge/stage_prompts.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "judge/aggregation.h"
#include "judge/review_log.h"
#include "judge/review_path.h"
#include "judge/review_text.h"
#include "judge/source_policy_error.h"
#include "judge/stage_texts.h"
#include "judge/structured_output.h"
#include "reviewcontract/model_response.h"
#include "reviewcontract/result_validation.h"
#include "judge/review_candidate.h"
#include "taskgen/provider_config.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using json::kOmitEmpty;
using json::RecordOf;

constexpr std::string_view kSchemaSeparator = "\n\nOUTPUT SCHEMA:\n";
constexpr std::string_view kRepairInstruction =
    "The previous response failed schema validation. Return a corrected JSON object for the same envelope and "
    "evidence scope. Do not add files, locations, claims, fields, prose or Markdown. Correct only the listed "
    "validation codes.";

// ---- envelope records, members in the order the model sees them ----

struct promptVersions {
  std::int64_t pipeline_version = 0;
  std::int64_t result_schema_version = 0;
  std::int64_t rubric_version = 0;
  std::int64_t source_policy_version = 0;
  std::int64_t repair_policy_version = 0;
};

promptVersions versionsOf(const rc::ReviewRequest& r) {
  return {r.pipeline_version, r.result_schema_version, r.rubric_version, r.source_policy_version,
          r.repair_policy_version};
}

void versionFields(auto& io, auto& v) {
  io("pipeline_version", v.pipeline_version);
  io("result_schema_version", v.result_schema_version);
  io("rubric_version", v.rubric_version);
  io("source_policy_version", v.source_policy_version);
  io("repair_policy_version", v.repair_policy_version);
}

struct v2ReviewPromptMetadata {
  promptVersions versions;
  std::string task_type;
  std::string competition;
  std::vector<std::string> category_checklist;
  std::string chunk_id;
  std::int64_t chunk_ordinal = 0;
  std::optional<v2ReviewPromptRelation> relation;
};

void fields(auto& io, RecordOf<v2ReviewPromptMetadata> auto& r) {
  versionFields(io, r.versions);
  io("task_type", r.task_type);
  io("competition", r.competition);
  io("category_checklist", r.category_checklist);
  io("chunk_id", r.chunk_id);
  io("chunk_ordinal", r.chunk_ordinal);
  io("relation", r.relation);
}

struct v2ReviewVerificationMetadata {
  promptVersions versions;
  std::string task_type;
  std::string competition;
  std::vector<std::string> category_checklist;
  std::int64_t evidence_count = 0;
};

void fields(auto& io, RecordOf<v2ReviewVerificationMetadata> auto& r) {
  versionFields(io, r.versions);
  io("task_type", r.task_type);
  io("competition", r.competition);
  io("category_checklist", r.category_checklist);
  io("evidence_count", r.evidence_count);
}

struct v2ReviewAggregationMetadata {
  promptVersions versions;
  std::string task_type;
  std::string competition;
  std::vector<std::string> category_checklist;
  rc::ReviewCoverage coverage;
};

void fields(auto& io, RecordOf<v2ReviewAggregationMetadata> auto& r) {
  versionFields(io, r.versions);
  io("task_type", r.task_type);
  io("competition", r.competition);
  io("category_checklist", r.category_checklist);
  io("coverage", r.coverage);
}

struct repairEnvelope {
  std::vector<rc::ReviewRepairError> validation_errors;
};

void fields(auto& io, RecordOf<repairEnvelope> auto& r) { io("validation_errors", r.validation_errors); }

// ---- encoding ----

// Segment texts and evidence are written straight from the records they
// belong to, without copying them into envelope records first.
void writeSegment(json::Writer& w, const rc::ReviewChunkSegment& s) {
  w.begin_object()
      .member("path", s.path)
      .member("role", s.role)
      .member("start_line", s.start_line)
      .member("end_line", s.end_line)
      .member("text", s.text)
      .end_object();
}

void writeVerificationEvidence(json::Writer& w, const groundedReviewEvidence& e) {
  w.begin_object().member("id", e.ID).member("kind", e.Kind).member("category", e.Category);
  if (!e.Severity.empty()) w.member("severity", e.Severity);
  w.key("locations").begin_array();
  for (const auto& l : e.Locations) {
    w.begin_object()
        .member("path", l.Location.path)
        .member("start_line", l.Location.start_line)
        .member("end_line", l.Location.end_line)
        .member("quote", l.Quote)
        .member("context", l.Context)
        .end_object();
  }
  w.end_array();
  if (!e.Symbol.empty()) w.member("symbol", e.Symbol);
  w.member("reason", e.Reason).member("confidence", e.Confidence).end_object();
}

void writeAggregationEvidence(json::Writer& w, const groundedReviewEvidence& e) {
  w.begin_object().member("id", e.ID).member("kind", e.Kind).member("category", e.Category);
  if (!e.Severity.empty()) w.member("severity", e.Severity);
  w.member("confidence", e.Confidence).end_object();
}

template <class T, class Fn>
std::string encodeList(const std::vector<T>& list, Fn writeOne) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : list) writeOne(w, e);
  w.end_array();
  return w.take();
}

std::string encodeStrings(const std::vector<std::string>& list) {
  return encodeList(list, [](json::Writer& w, const std::string& s) { w.string(s); });
}

// An object of members already encoded, compact as the writer writes it.
std::string encodeObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [key, encoded] : members) {
    if (out.size() > 1) out += ',';
    out += json::quote(key);
    out += ':';
    out += encoded;
  }
  out += '}';
  return out;
}

std::vector<std::string> checklist(std::string_view taskType) {
  auto lines = v2ReviewCategoryChecklist(taskType);
  return {lines.begin(), lines.end()};
}

std::int64_t bytesOf(std::string_view s) { return static_cast<std::int64_t>(s.size()); }
std::int64_t countOf(std::size_t n) { return static_cast<std::int64_t>(n); }

struct componentBytes {
  std::int64_t metadata = 0;
  std::int64_t taskContext = 0;
  std::int64_t guidance = 0;
  std::int64_t source = 0;
};

v2ReviewExtractionPrompt assemble(std::string_view instruction, std::string_view schema, componentBytes parts,
                                  std::string user) {
  v2ReviewExtractionPrompt p;
  p.System.reserve(instruction.size() + kSchemaSeparator.size() + schema.size());
  p.System.append(instruction).append(kSchemaSeparator).append(schema);
  p.User = std::move(user);
  auto& e = p.Estimate;
  e.system_instruction_bytes = bytesOf(instruction);
  e.schema_bytes = bytesOf(schema);
  e.metadata_bytes = parts.metadata;
  e.task_context_bytes = parts.taskContext;
  e.guidance_bytes = parts.guidance;
  e.source_bytes = parts.source;
  e.initial_input_bytes = bytesOf(p.System) + bytesOf(p.User);
  e.envelope_overhead_bytes = e.initial_input_bytes - e.system_instruction_bytes - e.schema_bytes -
                              e.metadata_bytes - e.task_context_bytes - e.guidance_bytes - e.source_bytes;
  e.possible_repair_bytes = maximumV2ReviewRepairBytes();
  e.worst_case_call_input_bytes = e.initial_input_bytes + e.possible_repair_bytes;
  e.conservative_input_tokens = e.worst_case_call_input_bytes;
  return p;
}

bool validTransport(const rc::ReviewCandidateTransport& t) {
  if (taskgen::SafeProviderLabel(t.provider) != t.provider) return false;
  if (t.response_mode == "json_object") return t.capabilities.empty();
  return t.response_mode == "json_schema" && t.capabilities.size() == 1 &&
         t.capabilities[0] == ReviewCapabilityStructuredOutputs;
}

bool boundedText(std::string_view s, std::int64_t maxBytes) { return bytesOf(s) <= maxBytes && valid_utf8(s); }

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

brelvox::Error refused(std::string_view code) { return newReviewPromptPolicyError(code); }

}  // namespace

Result<std::string> validateV2ReviewRequestContext(const rc::ReviewRequest& r) {
  const auto mismatch = [] { return fail(refused(rc::ReviewFailurePlanMismatch)); };
  for (std::int64_t v : {r.pipeline_version, r.result_schema_version, r.rubric_version, r.source_policy_version,
                         r.repair_policy_version}) {
    if (v != 2) return mismatch();
  }
  if (r.request_envelope_version != 0 || r.structured_output_schema_version != 0) {
    if (r.request_envelope_version != rc::ReviewRequestEnvelopeV1 ||
        r.structured_output_schema_version != rc::ReviewStructuredOutputSchemaV1 ||
        (r.relation_batch_size != 1 && r.relation_batch_size != 4)) {
      return mismatch();
    }
  } else if (r.relation_batch_size != 0) {
    return mismatch();
  }
  if (!std::all_of(r.candidates.begin(), r.candidates.end(), validTransport)) return mismatch();

  const auto tooLarge = [] { return fail(refused(rc::ReviewFailureInputTooLarge)); };
  if (!boundedText(r.task_type, rc::MaxReviewTaskTypeBytes) ||
      !boundedText(r.competition, rc::MaxReviewCompetitionBytes) ||
      !boundedText(r.task_context, rc::MaxReviewTaskContextBytes) ||
      countOf(r.guidance.size()) > rc::MaxReviewGuidanceItems) {
    return tooLarge();
  }
  std::int64_t guidanceBytes = 0;
  for (const auto& g : r.guidance) {
    if (!boundedText(g, rc::MaxReviewGuidanceItemBytes)) return tooLarge();
    guidanceBytes += bytesOf(g);
  }
  if (guidanceBytes > rc::MaxReviewGuidanceBytes) return tooLarge();

  std::string taskType = to_lower_ascii(trim_space(r.task_type));
  return taskType.empty() ? std::string("unknown") : taskType;
}

Result<std::string> validateV2ExtractionPromptInput(const rc::ReviewRequest& request, const rc::ReviewChunk& chunk) {
  auto taskType = validateV2ReviewRequestContext(request);
  if (!taskType) return fail(taskType.error());
  const auto mismatch = [] { return fail(refused(rc::ReviewFailurePlanMismatch)); };
  if (chunk.ordinal < 1 || !isSafeV2ReviewID(chunk.id) || chunk.segments.empty()) return mismatch();
  std::set<std::string> seen;
  std::int64_t bytes = 0;
  for (const auto& s : chunk.segments) {
    auto canonical = canonicalV2ReviewPath(s.path);
    if (!canonical || *canonical != s.path || !rc::ValidReviewFileRole(s.role)) return mismatch();
    if (s.start_line < 1 || s.start_line > s.end_line || s.end_line > rc::MaxReviewLine) return mismatch();
    if (s.text.empty() || !valid_utf8(s.text)) return mismatch();
    if (v2ReviewTextLineCount(s.text) != s.end_line - s.start_line + 1) return mismatch();
    if (!seen.insert(fmt::format("{}:{}:{}", s.path, s.start_line, s.end_line)).second) return mismatch();
    bytes += bytesOf(s.text);
  }
  if (bytes != chunk.source_bytes) return mismatch();
  return *taskType;
}

Result<v2ReviewExtractionPrompt> buildV2EvidencePrompt(const rc::ReviewRequest& request, const rc::ReviewChunk& chunk,
                                                       const v2ReviewPromptRelation* relation,
                                                       std::string_view instruction, std::string_view stage) {
  const auto started = std::chrono::steady_clock::now();
  auto taskType = validateV2ExtractionPromptInput(request, chunk);
  if (!taskType) return fail(taskType.error());
  v2ReviewPromptMetadata meta{.versions = versionsOf(request),
                              .task_type = *taskType,
                              .competition = request.competition,
                              .category_checklist = checklist(*taskType),
                              .chunk_id = chunk.id,
                              .chunk_ordinal = chunk.ordinal,
                              .relation = relation ? std::optional(*relation) : std::nullopt};
  const std::string metadata = json::encode_record(meta);
  const std::string taskContext = json::quote(request.task_context);
  const std::string guidance = encodeStrings(request.guidance);
  const std::string segments = encodeList(chunk.segments, writeSegment);
  auto prompt = assemble(instruction, v2ReviewExtractionPromptSchema(),
                         {bytesOf(metadata), bytesOf(taskContext), bytesOf(guidance), bytesOf(segments)},
                         encodeObject({{"metadata", metadata},
                                       {"task_context", taskContext},
                                       {"guidance", guidance},
                                       {"source_segments", segments}}));
  reviewLog().debug("built V2 review evidence envelope",
                    {{"stage", stage},
                     {"chunk_ordinal", chunk.ordinal},
                     {"segments", static_cast<std::int64_t>(chunk.segments.size())},
                     {"source_bytes", chunk.source_bytes},
                     {"pipeline_version", request.pipeline_version},
                     {"result_schema_version", request.result_schema_version},
                     {"prompt_input_bytes", prompt.Estimate.initial_input_bytes},
                     {"duration", since(started)}});
  return prompt;
}

Result<v2ReviewExtractionPrompt> buildV2ExtractionPrompt(const rc::ReviewRequest& request,
                                                         const rc::ReviewChunk& chunk) {
  return buildV2EvidencePrompt(request, chunk, nullptr, v2ReviewExtractionInstruction(), rc::ReviewStageExtraction);
}

Result<v2ReviewExtractionPrompt> buildV2RelationPrompt(const rc::ReviewRequest& request,
                                                       const rc::ReviewRelationBundle& bundle) {
  auto chunk = v2ReviewRelationChunk(bundle);
  if (!chunk) return fail(chunk.error());
  const v2ReviewPromptRelation relation{bundle.kind, bundle.locations};
  const std::string instruction =
      fmt::format("{}\n\n{}", v2ReviewExtractionInstruction(), v2ReviewRelationAddition());
  return buildV2EvidencePrompt(request, *chunk, &relation, instruction, rc::ReviewStageRelation);
}

Result<v2ReviewExtractionPrompt> buildV2RelationBatchPrompt(const rc::ReviewRequest& request,
                                                            const std::vector<rc::ReviewRelationBundle>& bundles) {
  if (bundles.empty() || bundles.size() > 4) return fail(refused(rc::ReviewFailurePlanMismatch));
  componentBytes parts;
  json::Writer w;
  w.begin_object().key("relations").begin_array();
  for (const auto& bundle : bundles) {
    auto single = buildV2RelationPrompt(request, bundle);
    if (!single) return fail(single.error());
    parts.metadata += single->Estimate.metadata_bytes;
    parts.taskContext += single->Estimate.task_context_bytes;
    parts.guidance += single->Estimate.guidance_bytes;
    parts.source += single->Estimate.source_bytes;
    w.begin_object().member("relation_id", bundle.id).key("request").raw(single->User).end_object();
  }
  w.end_array().end_object();
  const std::string instruction = fmt::format("{}\n\n{}\n\n{}", v2ReviewExtractionInstruction(),
                                              v2ReviewRelationAddition(), v2ReviewRelationBatchAddition());
  auto prompt = assemble(instruction, v2ReviewRelationBatchPromptSchema(), parts, w.take());
  prompt.SchemaName = ReviewRelationBatchSchemaName;
  prompt.StructuredSchema = reviewRelationBatchSchema();
  return prompt;
}

Result<v2ReviewExtractionPrompt> buildV2VerificationPrompt(const rc::ReviewRequest& request,
                                                           const std::vector<groundedReviewEvidence>& items) {
  const auto started = std::chrono::steady_clock::now();
  auto taskType = validateV2ReviewRequestContext(request);
  if (!taskType) return fail(taskType.error());
  const auto mismatch = [] { return fail(refused(rc::ReviewFailurePlanMismatch)); };
  if (items.empty() || countOf(items.size()) > rc::MaxReviewEvidenceItems) return mismatch();
  std::set<std::string_view> ids;
  for (const auto& item : items) {
    if (!isSafeV2ReviewID(item.ID)) return mismatch();
    if (item.Locations.empty() || countOf(item.Locations.size()) > rc::MaxReviewLocationsPerItem) return mismatch();
    if (item.Kind == rc::ReviewEvidenceIssue) {
      if (!rc::ValidateFinding(item.finding())) return mismatch();
    } else if (item.Kind == rc::ReviewEvidenceStrength) {
      if (!rc::ValidateSignal(item.signal())) return mismatch();
    } else {
      return mismatch();
    }
    if (!ids.insert(item.ID).second) return mismatch();
    for (const auto& l : item.Locations) {
      if (l.Quote.empty() || bytesOf(l.Quote) > rc::MaxReviewEvidenceQuoteBytes || l.Context.empty() ||
          bytesOf(l.Context) > rc::MaxReviewEvidenceContextBytes || l.Context.find(l.Quote) == std::string::npos) {
        return mismatch();
      }
    }
  }
  const v2ReviewVerificationMetadata meta{.versions = versionsOf(request),
                                          .task_type = *taskType,
                                          .competition = request.competition,
                                          .category_checklist = checklist(*taskType),
                                          .evidence_count = countOf(items.size())};
  const std::string metadata = json::encode_record(meta);
  const std::string taskContext = json::quote(request.task_context);
  const std::string guidance = encodeStrings(request.guidance);
  const std::string evidence = encodeList(items, writeVerificationEvidence);
  auto prompt = buildV2ReviewStagePrompt(
      v2ReviewVerificationInstruction(), v2ReviewVerificationPromptSchema(), metadata, taskContext, guidance,
      evidence,
      encodeObject(
          {{"metadata", metadata}, {"task_context", taskContext}, {"guidance", guidance}, {"evidence", evidence}}));
  reviewLog().debug("built V2 review verification envelope",
                    {{"stage", rc::ReviewStageVerification},
                     {"items", countOf(items.size())},
                     {"prompt_input_bytes", prompt.Estimate.initial_input_bytes},
                     {"duration", since(started)}});
  return prompt;
}

Result<v2ReviewExtractionPrompt> buildV2AggregationPrompt(const rc::ReviewRequest& request,
                                                          const rc::ReviewCoverage& coverage,
                                                          const std::vector<groundedReviewEvidence>& supported) {
  const auto started = std::chrono::steady_clock::now();
  auto taskType = validateV2ReviewRequestContext(request);
  if (!taskType) return fail(taskType.error());
  const auto mismatch = [] { return fail(refused(rc::ReviewFailurePlanMismatch)); };
  if (!rc::ValidateCoverage(coverage) || !coverage.complete) return mismatch();
  if (countOf(supported.size()) > rc::MaxReviewEvidenceItems || !validateV2SupportedEvidenceBounds(supported)) {
    return fail(refused(rc::ReviewFailurePlanTooLarge));
  }
  std::set<std::string_view> ids;
  for (const auto& item : supported) {
    const bool issue = item.Kind == rc::ReviewEvidenceIssue;
    if (!isSafeV2ReviewID(item.ID) || !rc::ValidReviewEvidenceKind(item.Kind) ||
        !rc::ValidReviewCategory(item.Category) || !rc::ValidReviewConfidence(item.Confidence) ||
        (issue ? !rc::ValidReviewSeverity(item.Severity) : !item.Severity.empty()) || !ids.insert(item.ID).second) {
      return mismatch();
    }
  }
  std::vector<const groundedReviewEvidence*> byID;
  for (const auto& item : supported) byID.push_back(&item);
  std::sort(byID.begin(), byID.end(), [](const auto* a, const auto* b) { return a->ID < b->ID; });

  const v2ReviewAggregationMetadata meta{.versions = versionsOf(request),
                                         .task_type = *taskType,
                                         .competition = request.competition,
                                         .category_checklist = checklist(*taskType),
                                         .coverage = coverage};
  const std::string metadata = json::encode_record(meta);
  const std::string guidance = encodeStrings(request.guidance);
  const std::string evidence =
      encodeList(byID, [](json::Writer& w, const groundedReviewEvidence* e) { writeAggregationEvidence(w, *e); });
  auto prompt = buildV2ReviewStagePrompt(
      v2ReviewAggregationInstruction(), v2ReviewAggregationPromptSchema(), metadata, "", guidance, evidence,
      encodeObject({{"metadata", metadata}, {"guidance", guidance}, {"supported_evidence", evidence}}));
  reviewLog().debug("built V2 review aggregation envelope",
                    {{"stage", rc::ReviewStageAggregation},
                     {"supported_items", countOf(supported.size())},
                     {"prompt_input_bytes", prompt.Estimate.initial_input_bytes},
                     {"duration", since(started)}});
  return prompt;
}

v2ReviewExtractionPrompt buildV2ReviewStagePrompt(std::string_view instruction, std::string_view schema,
                                                  std::string_view metadata, std::string_view taskContext,
                                                  std::string_view guidance, std::string_view payload,
                                                  std::string_view envelope) {
  return assemble(instruction, schema, {bytesOf(metadata), bytesOf(taskContext), bytesOf(guidance), bytesOf(payload)},
                  std::string(envelope));
}

std::string_view v2ReviewRepairInstruction() { return kRepairInstruction; }

std::int64_t maximumV2ReviewRepairBytes() {
  static const std::int64_t bytes = [] {
    repairEnvelope longest;
    for (std::int64_t i = 0; i < rc::MaxReviewRepairErrors; ++i) {
      longest.validation_errors.push_back(
          {std::string(rc::ReviewValidationResponseTooLarge), std::string(rc::MaxReviewRepairFieldBytes, 'x')});
    }
    // "\n\n", the sentences, "\n", then the list.
    return bytesOf(json::encode_record(longest)) + 3 + bytesOf(kRepairInstruction);
  }();
  return bytes;
}

Result<v2ReviewExtractionPrompt> buildV2ReviewRepairPrompt(const v2ReviewExtractionPrompt& failed,
                                                           const std::vector<rc::ReviewRepairError>& errors) {
  if (!rc::ValidateRepairErrors(errors)) return fail(refused(rc::ReviewFailurePlanMismatch));
  const std::string repair =
      fmt::format("\n\n{}\n{}", kRepairInstruction, json::encode_record(repairEnvelope{errors}));
  if (bytesOf(repair) > maximumV2ReviewRepairBytes()) return fail(refused(rc::ReviewFailurePlanMismatch));
  v2ReviewExtractionPrompt out = failed;
  out.System += repair;
  auto& e = out.Estimate;
  e.initial_input_bytes = bytesOf(out.System) + bytesOf(out.User);
  e.worst_case_call_input_bytes = e.initial_input_bytes;
  e.conservative_input_tokens = e.initial_input_bytes;
  e.possible_repair_bytes = 0;
  return out;
}

}  // namespace brelvox::judge
