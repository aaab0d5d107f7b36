#include "judge/review_plan.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/sha256.h"
#include "judge/aggregation.h"
#include "judge/relation_bundles.h"
#include "judge/review_log.h"
#include "judge/review_path.h"
#include "judge/review_semantics.h"
#include "judge/reviewer.h"
#include "judge/source_corpus.h"
#include "judge/source_policy_error.h"
#include "judge/stage_prompts.h"
#include "reviewcontract/result_validation.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

brelvox::Error tooLarge() { return newReviewSourcePolicyError(rc::ReviewFailurePlanTooLarge); }
brelvox::Error mismatch() { return newReviewSourcePolicyError(rc::ReviewFailurePlanMismatch); }

// Sums and products of a plan, each step checked; the first refusal sticks.
struct checkedSum {
  std::int64_t value = 0;
  bool ok = true;
  void add(std::int64_t v) {
    if (!ok) return;
    auto r = addV2ReviewPlanInt64(value, v);
    ok = r.has_value();
    if (ok) value = *r;
  }
};

Status validateV2PlannedPrompt(const v2ReviewExtractionPrompt& p, std::int64_t maxPromptInputTokens) {
  const auto& e = p.Estimate;
  if (e.initial_input_bytes < 1 || e.worst_case_call_input_bytes < e.initial_input_bytes ||
      e.initial_input_bytes > maxPromptInputTokens || e.worst_case_call_input_bytes > maxPromptInputTokens) {
    return fail(newReviewSourcePolicyError(rc::ReviewFailureInputTooLarge));
  }
  return {};
}

void writeSegments(json::Writer& w, const std::vector<rc::ReviewChunkSegment>& segments) {
  w.key("segments").begin_array();
  for (const auto& s : segments) {
    w.begin_object()
        .member("path", s.path)
        .member("role", s.role)
        .member("start_line", s.start_line)
        .member("end_line", s.end_line)
        .member("text", s.text)
        .end_object();
  }
  w.end_array();
}

void writeRequest(json::Writer& w, const rc::ReviewRequest& r, const rc::ReviewLimits& limits,
                  const std::vector<std::pair<std::string, const rc::ReviewFile*>>& files) {
  w.begin_object()
      .member("pipeline_version", r.pipeline_version)
      .member("result_schema_version", r.result_schema_version)
      .member("rubric_version", r.rubric_version)
      .member("source_policy_version", r.source_policy_version)
      .member("repair_policy_version", r.repair_policy_version);
  if (r.request_envelope_version != 0) w.member("request_envelope_version", r.request_envelope_version);
  if (r.structured_output_schema_version != 0) {
    w.member("structured_output_schema_version", r.structured_output_schema_version);
  }
  if (r.relation_batch_size != 0) w.member("relation_batch_size", r.relation_batch_size);
  if (!r.semantics_digest.empty()) w.member("semantics_digest", r.semantics_digest);
  if (!r.candidates.empty()) {
    w.key("candidates").begin_array();
    for (const auto& c : r.candidates) json::write_fields(w, c);
    w.end_array();
  }
  w.member("task_type", r.task_type).member("task_context", r.task_context);
  w.key("guidance");
  if (r.guidance.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& g : r.guidance) w.string(g);
    w.end_array();
  }
  w.member("competition", r.competition);
  w.key("limits");
  json::write_fields(w, limits);
  w.key("files").begin_array();
  for (const auto& [path, file] : files) {
    w.begin_object().member("path", path).member("data", base64::encode(file->data)).end_object();
  }
  w.end_array().end_object();
}

}  // namespace

Result<std::int64_t> addV2ReviewPlanInt64(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &out)) return fail(tooLarge());
  return out;
}

Result<std::int64_t> multiplyV2ReviewPlanInt64(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &out)) return fail(tooLarge());
  return out;
}

Result<rc::ReviewStagePlan> finalizeV2ReviewStagePlan(rc::ReviewStagePlan plan) {
  auto calls = addV2ReviewPlanInt64(plan.initial_calls_per_candidate, plan.max_repair_calls_per_candidate);
  if (!calls) return fail(calls.error());
  auto completion = multiplyV2ReviewPlanInt64(*calls, plan.completion_tokens_per_call);
  if (!completion) return fail(completion.error());
  checkedSum reserved;
  reserved.add(plan.initial_input_tokens);
  reserved.add(plan.repair_input_tokens);
  reserved.add(*completion);
  if (!reserved.ok) return fail(tooLarge());
  auto maxCall = addV2ReviewPlanInt64(plan.max_call_input_tokens, plan.completion_tokens_per_call);
  if (!maxCall) return fail(maxCall.error());
  plan.reserved_tokens_per_candidate = reserved.value;
  plan.max_call_tokens = *maxCall;
  return plan;
}

Result<rc::ReviewStagePlan> knownV2ReviewStagePlan(std::string_view stage,
                                                   const std::vector<v2ReviewExtractionPrompt>& prompts,
                                                   std::int64_t completionTokens) {
  rc::ReviewStagePlan plan;
  plan.stage = std::string(stage);
  plan.initial_calls_per_candidate = static_cast<std::int64_t>(prompts.size());
  plan.max_repair_calls_per_candidate = plan.initial_calls_per_candidate;
  checkedSum initial;
  checkedSum repair;
  for (const auto& p : prompts) {
    initial.add(p.Estimate.initial_input_bytes);
    repair.add(p.Estimate.worst_case_call_input_bytes);
    plan.max_call_input_tokens = std::max(plan.max_call_input_tokens, p.Estimate.worst_case_call_input_bytes);
  }
  if (!initial.ok || !repair.ok) return fail(tooLarge());
  plan.initial_input_tokens = initial.value;
  plan.repair_input_tokens = repair.value;
  plan.completion_tokens_per_call = completionTokens;
  return finalizeV2ReviewStagePlan(std::move(plan));
}

Result<rc::ReviewStagePlan> cappedV2ReviewStagePlan(std::string_view stage, std::int64_t calls,
                                                    std::int64_t inputTokens, std::int64_t completionTokens) {
  auto input = multiplyV2ReviewPlanInt64(calls, inputTokens);
  if (!input) return fail(input.error());
  rc::ReviewStagePlan plan;
  plan.stage = std::string(stage);
  plan.initial_calls_per_candidate = calls;
  plan.max_repair_calls_per_candidate = calls;
  plan.initial_input_tokens = *input;
  plan.repair_input_tokens = *input;
  plan.completion_tokens_per_call = completionTokens;
  plan.max_call_input_tokens = inputTokens;
  return finalizeV2ReviewStagePlan(std::move(plan));
}

groundedReviewEvidence representativeV2ReviewEvidence(const rc::ReviewChunk& chunk) {
  groundedReviewEvidence e{.ID = "planned.e01",
                           .Kind = std::string(rc::ReviewEvidenceIssue),
                           .Category = std::string(rc::ReviewCategoryStructure),
                           .Severity = std::string(rc::ReviewSeverityMinor),
                           .Locations = {},
                           .Symbol = "",
                           .Reason = "bounded planning evidence",
                           .Confidence = std::string(rc::ReviewConfidenceLow)};
  if (chunk.segments.empty()) return e;
  const auto& s = chunk.segments.front();
  std::string_view firstLine = s.text;
  firstLine = firstLine.substr(0, firstLine.find('\n'));
  std::string quote = firstLine.empty() ? std::string(" ") : std::string(firstLine);
  quote = truncateV2ReviewUTF8(quote, rc::MaxReviewEvidenceQuoteBytes);
  e.Locations.push_back(groundedReviewLocation{.Location = {s.path, s.start_line, s.start_line},
                                               .Quote = quote,
                                               .Context = quote});
  return e;
}

Result<rc::PreparedReviewPlan> PrepareV2ReviewPlan(rc::ReviewRequest request, std::int64_t candidateCount) {
  auto limits = rc::ResolveReviewLimits(request.limits);
  if (!limits) return fail(tooLarge());
  request.limits = *limits;
  if (auto taskType = validateV2ReviewRequestContext(request); !taskType) return fail(taskType.error());
  auto corpus = buildReviewCorpus(request.files, request.limits);
  if (!corpus) return fail(corpus.error());
  auto bundles = deriveV2ReviewRelationBundles(*corpus);
  if (!bundles) return fail(bundles.error());
  const std::int64_t batchSize = effectiveV2RelationBatchSize(request.relation_batch_size);
  const auto chunkCount = static_cast<std::int64_t>(corpus->chunks.size());
  const auto relationCount = static_cast<std::int64_t>(bundles->size());
  auto ceiling = v2ReviewCallCeilingForProfile(chunkCount, relationCount, candidateCount, batchSize);
  if (!ceiling) return fail(ceiling.error());
  const std::int64_t maxPrompt = request.limits.max_prompt_input_tokens;

  rc::PreparedReviewPlan plan;
  auto planned = [&](Result<v2ReviewExtractionPrompt> prompt, std::string_view stage, std::int64_t ordinal,
                     std::vector<v2ReviewExtractionPrompt>& into) -> Status {
    if (!prompt) return fail(prompt.error());
    BRELVOX_TRY(validateV2PlannedPrompt(*prompt, maxPrompt));
    prompt->Estimate.stage = std::string(stage);
    prompt->Estimate.ordinal = ordinal;
    plan.prompt_estimates.push_back(prompt->Estimate);
    into.push_back(std::move(*prompt));
    return {};
  };

  std::vector<v2ReviewExtractionPrompt> extraction;
  for (std::size_t i = 0; i < corpus->chunks.size(); ++i) {
    BRELVOX_TRY(planned(buildV2ExtractionPrompt(request, corpus->chunks[i]), rc::ReviewStageExtraction,
                        static_cast<std::int64_t>(i + 1), extraction));
  }
  std::vector<v2ReviewExtractionPrompt> relation;
  std::int64_t relationOrdinal = 0;
  if (batchSize == 4) {
    for (std::size_t from = 0; from < bundles->size(); from += 4) {
      const std::vector<rc::ReviewRelationBundle> group(bundles->begin() + static_cast<std::ptrdiff_t>(from),
                                                        bundles->begin() +
                                                            static_cast<std::ptrdiff_t>(std::min(from + 4, bundles->size())));
      BRELVOX_TRY(planned(buildV2RelationBatchPrompt(request, group), rc::ReviewStageRelation, ++relationOrdinal,
                          relation));
    }
  }
  for (const auto& bundle : *bundles) {
    BRELVOX_TRY(planned(buildV2RelationPrompt(request, bundle), rc::ReviewStageRelation, ++relationOrdinal, relation));
  }
  std::vector<v2ReviewExtractionPrompt> unused;
  BRELVOX_TRY(planned(buildV2VerificationPrompt(request, {representativeV2ReviewEvidence(corpus->chunks.front())}),
                      rc::ReviewStageVerification, 1, unused));
  BRELVOX_TRY(planned(buildV2AggregationPrompt(request, corpus->coverage, {}), rc::ReviewStageAggregation, 1, unused));

  auto relationCompletion = multiplyV2ReviewPlanInt64(request.limits.relation_output_tokens, batchSize);
  if (!relationCompletion) return fail(relationCompletion.error());
  Result<rc::ReviewStagePlan> stages[] = {
      knownV2ReviewStagePlan(rc::ReviewStageExtraction, extraction, request.limits.extraction_output_tokens),
      knownV2ReviewStagePlan(rc::ReviewStageRelation, relation, *relationCompletion),
      cappedV2ReviewStagePlan(rc::ReviewStageVerification, ceiling->VerificationCalls, maxPrompt,
                              request.limits.verification_output_tokens),
      cappedV2ReviewStagePlan(rc::ReviewStageAggregation, ceiling->AggregationCalls, maxPrompt,
                              request.limits.aggregation_output_tokens),
  };
  checkedSum input;
  checkedSum reserved;
  for (auto& stage : stages) {
    if (!stage) return fail(stage.error());
    input.add(stage->initial_input_tokens);
    input.add(stage->repair_input_tokens);
    reserved.add(stage->reserved_tokens_per_candidate);
    plan.max_call_input_tokens = std::max(plan.max_call_input_tokens, stage->max_call_input_tokens);
    plan.max_call_tokens = std::max(plan.max_call_tokens, stage->max_call_tokens);
    plan.stage_plans.push_back(std::move(*stage));
  }
  if (!input.ok || !reserved.ok) return fail(tooLarge());
  auto promptInput = multiplyV2ReviewPlanInt64(input.value, candidateCount);
  if (!promptInput) return fail(promptInput.error());
  auto reservedTokens = multiplyV2ReviewPlanInt64(reserved.value, candidateCount);
  if (!reservedTokens) return fail(reservedTokens.error());
  if (*reservedTokens > request.limits.max_pipeline_tokens) return fail(tooLarge());

  plan.schema_version = rc::ReviewPlanSchemaV1;
  plan.pipeline_version = request.pipeline_version;
  plan.rubric_version = request.rubric_version;
  plan.source_policy_version = request.source_policy_version;
  plan.repair_policy_version = request.repair_policy_version;
  plan.coverage = corpus->coverage;
  plan.candidate_count = candidateCount;
  plan.initial_calls = ceiling->InitialCalls;
  plan.max_repair_calls = ceiling->MaxRepairCalls;
  plan.max_calls = ceiling->MaxCalls;
  plan.prompt_input_estimate = *promptInput;
  plan.reserved_tokens = *reservedTokens;
  plan.limits = request.limits;
  plan.chunks = std::move(corpus->chunks);
  plan.relation_bundles = std::move(*bundles);
  auto digest = v2ReviewPlanDigest(request, plan);
  if (!digest) return fail(digest.error());
  plan.digest = std::move(*digest);
  reviewLog().info("prepared V2 review plan", {{"pipeline_version", plan.pipeline_version},
                                               {"rubric_version", plan.rubric_version},
                                               {"source_policy_version", plan.source_policy_version},
                                               {"repair_policy_version", plan.repair_policy_version},
                                               {"candidates", candidateCount},
                                               {"chunks", chunkCount},
                                               {"relations", relationCount},
                                               {"relation_batch_size", batchSize},
                                               {"initial_calls", plan.initial_calls},
                                               {"max_repair_calls", plan.max_repair_calls},
                                               {"reserved_tokens", plan.reserved_tokens}});
  return plan;
}

Result<rc::PreparedReviewPlan> Reviewer::PrepareReviewPlan(const rc::ReviewRequest& request) const {
  if (candidates().empty()) return failf("AI code review provider is not available");
  auto resolved = rc::ResolveReviewLimits(limits());
  if (!resolved) return fail(resolved.error());
  rc::ReviewRequest adjusted = request;
  adjusted.limits = *resolved;
  return PrepareV2ReviewPlan(std::move(adjusted), static_cast<std::int64_t>(candidates().size()));
}

Result<std::string> v2ReviewPlanDigest(const rc::ReviewRequest& request, const rc::PreparedReviewPlan& plan) {
  std::vector<std::pair<std::string, const rc::ReviewFile*>> files;
  files.reserve(request.files.size());
  for (const auto& f : request.files) {
    auto path = canonicalV2ReviewPath(f.path);
    if (!path) return fail(newReviewSourcePolicyError(rc::ReviewFailureInvalidSource));
    files.emplace_back(std::move(*path), &f);
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Sha256 hash;
  json::Writer w([&](std::string_view piece) { hash.update(piece); });
  w.begin_object().member("semantics_digest",
                          request.semantics_digest.empty() ? V2ReviewSemanticsDigest() : request.semantics_digest);
  w.key("request");
  writeRequest(w, request, plan.limits, files);
  w.member("schema_version", plan.schema_version)
      .member("pipeline_version", plan.pipeline_version)
      .member("rubric_version", plan.rubric_version)
      .member("source_policy_version", plan.source_policy_version)
      .member("repair_policy_version", plan.repair_policy_version);
  w.key("coverage");
  json::write_fields(w, plan.coverage);
  w.member("candidate_count", plan.candidate_count)
      .member("initial_calls", plan.initial_calls)
      .member("max_repair_calls", plan.max_repair_calls)
      .member("max_calls", plan.max_calls)
      .member("prompt_input_estimate", plan.prompt_input_estimate)
      .member("reserved_tokens", plan.reserved_tokens)
      .member("max_call_input_tokens", plan.max_call_input_tokens)
      .member("max_call_tokens", plan.max_call_tokens);
  w.key("stage_plans").begin_array();
  for (const auto& s : plan.stage_plans) json::write_fields(w, s);
  w.end_array().key("prompt_estimates").begin_array();
  for (const auto& e : plan.prompt_estimates) json::write_fields(w, e);
  w.end_array().key("chunks").begin_array();
  for (const auto& c : plan.chunks) {
    w.begin_object().member("id", c.id).member("ordinal", c.ordinal).member("source_bytes", c.source_bytes);
    writeSegments(w, c.segments);
    w.end_object();
  }
  w.end_array().key("relations").begin_array();
  for (const auto& b : plan.relation_bundles) {
    w.begin_object().member("id", b.id).member("ordinal", b.ordinal).member("kind", b.kind);
    w.key("locations").begin_array();
    for (const auto& l : b.locations) json::write_fields(w, l);
    w.end_array();
    writeSegments(w, b.segments);
    w.end_object();
  }
  w.end_array().end_object();
  w.take();
  return hash.hex();
}

Status verifyV2ReviewPlanDigest(const rc::ReviewRequest& request, const rc::PreparedReviewPlan& plan) {
  auto digest = v2ReviewPlanDigest(request, plan);
  if (!digest) return fail(digest.error());
  if (plan.digest.empty() || plan.digest != *digest) return fail(mismatch());
  return {};
}

Status validateV2ReviewStagePlans(const rc::PreparedReviewPlan& plan, const v2ReviewCallCeiling& ceiling) {
  if (plan.stage_plans.size() != rc::ReviewStages.size()) return fail(mismatch());
  if (plan.reserved_tokens <= 0 || plan.reserved_tokens > plan.limits.max_pipeline_tokens) return fail(mismatch());
  if (plan.max_call_input_tokens <= 0 || plan.max_call_input_tokens > plan.limits.max_prompt_input_tokens ||
      plan.max_call_tokens < plan.max_call_input_tokens) {
    return fail(mismatch());
  }
  const std::int64_t calls[] = {ceiling.ExtractionCalls, ceiling.RelationCalls, ceiling.VerificationCalls,
                                ceiling.AggregationCalls};
  checkedSum input;
  checkedSum reserved;
  std::int64_t maxInput = 0;
  std::int64_t maxCall = 0;
  for (std::size_t i = 0; i < plan.stage_plans.size(); ++i) {
    const auto& s = plan.stage_plans[i];
    if (s.stage != rc::ReviewStages[i] || s.initial_calls_per_candidate != calls[i] ||
        s.max_repair_calls_per_candidate != calls[i] || s.completion_tokens_per_call <= 0) {
      return fail(mismatch());
    }
    rc::ReviewStagePlan bare{.stage = s.stage,
                             .initial_calls_per_candidate = s.initial_calls_per_candidate,
                             .max_repair_calls_per_candidate = s.max_repair_calls_per_candidate,
                             .initial_input_tokens = s.initial_input_tokens,
                             .repair_input_tokens = s.repair_input_tokens,
                             .completion_tokens_per_call = s.completion_tokens_per_call,
                             .reserved_tokens_per_candidate = 0,
                             .max_call_input_tokens = s.max_call_input_tokens,
                             .max_call_tokens = 0};
    auto again = finalizeV2ReviewStagePlan(bare);
    if (!again || *again != s) return fail(mismatch());
    input.add(s.initial_input_tokens);
    input.add(s.repair_input_tokens);
    reserved.add(s.reserved_tokens_per_candidate);
    maxInput = std::max(maxInput, s.max_call_input_tokens);
    maxCall = std::max(maxCall, s.max_call_tokens);
  }
  if (!input.ok || !reserved.ok) return fail(mismatch());
  auto promptInput = multiplyV2ReviewPlanInt64(input.value, plan.candidate_count);
  auto reservedTokens = multiplyV2ReviewPlanInt64(reserved.value, plan.candidate_count);
  if (!promptInput || !reservedTokens || *promptInput != plan.prompt_input_estimate ||
      *reservedTokens != plan.reserved_tokens || maxInput != plan.max_call_input_tokens ||
      maxCall != plan.max_call_tokens) {
    return fail(mismatch());
  }
  return {};
}

Status validateV2ExecutionPlan(const rc::ReviewRequest& request, const rc::PreparedReviewPlan& plan,
                               std::int64_t candidateCount) {
  if (auto taskType = validateV2ReviewRequestContext(request); !taskType) return fail(taskType.error());
  auto requestLimits = rc::ResolveReviewLimits(request.limits);
  auto planLimits = rc::ResolveReviewLimits(plan.limits);
  if (!requestLimits || !planLimits || *planLimits != plan.limits || *requestLimits != plan.limits) {
    return fail(mismatch());
  }
  if (plan.schema_version != rc::ReviewPlanSchemaV1 || plan.pipeline_version != request.pipeline_version ||
      plan.rubric_version != request.rubric_version || plan.source_policy_version != request.source_policy_version ||
      plan.repair_policy_version != request.repair_policy_version) {
    return fail(mismatch());
  }
  const auto chunkCount = static_cast<std::int64_t>(plan.chunks.size());
  if (candidateCount != plan.candidate_count || chunkCount != plan.coverage.total_chunks ||
      chunkCount != plan.coverage.reviewed_chunks) {
    return fail(mismatch());
  }
  if (!request.candidates.empty() && static_cast<std::int64_t>(request.candidates.size()) != candidateCount) {
    return fail(mismatch());
  }
  if (!rc::ValidateCoverage(plan.coverage) || !plan.coverage.complete) return fail(mismatch());
  auto ceiling = v2ReviewCallCeilingForProfile(chunkCount, static_cast<std::int64_t>(plan.relation_bundles.size()),
                                               candidateCount, effectiveV2RelationBatchSize(request.relation_batch_size));
  if (!ceiling) return fail(ceiling.error());
  if (plan.initial_calls != ceiling->InitialCalls || plan.max_repair_calls != ceiling->MaxRepairCalls ||
      plan.max_calls != ceiling->MaxCalls) {
    return fail(mismatch());
  }
  BRELVOX_TRY(validateV2ReviewStagePlans(plan, *ceiling));
  if (static_cast<std::int64_t>(plan.prompt_estimates.size()) != ceiling->RelationCalls + chunkCount + 2) {
    return fail(mismatch());
  }
  for (const auto& e : plan.prompt_estimates) {
    if (!rc::ValidReviewStage(e.stage) || e.ordinal < 1 || e.initial_input_bytes < 1 ||
        e.worst_case_call_input_bytes < e.initial_input_bytes ||
        e.worst_case_call_input_bytes > plan.limits.max_prompt_input_tokens) {
      return fail(mismatch());
    }
  }
  return verifyV2ReviewPlanDigest(request, plan);
}

}  // namespace brelvox::judge
