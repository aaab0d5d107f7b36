#include "judge/candidate_pipeline.h"

#include <algorithm>

#include "judge/aggregation.h"
#include "judge/call_ceiling.h"
#include "judge/stage_prompts.h"
#include "judge/verification.h"
#include "reviewcontract/result_validation.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using evidenceList = std::vector<groundedReviewEvidence>;

constexpr std::size_t kRelationBatch = 4;

std::size_t workersFor(const rc::ReviewRequest& request) {
  return static_cast<std::size_t>(std::max<std::int64_t>(1, request.limits.max_reviewer_concurrency));
}

// One call with repair of a prompt that may not build; a builder's refusal
// fails the item with no call.
template <class T>
v2ReviewStageOutcome<T> callWith(const Context& ctx, const reviewCandidate& candidate, std::string_view stage,
                                 Result<v2ReviewExtractionPrompt> prompt, std::int64_t maxTokens,
                                 const v2ReviewCallScope& scope,
                                 const std::function<Result<T>(std::string_view)>& decode) {
  if (!prompt) return v2ReviewStageOutcome<T>{std::nullopt, {}, prompt.error()};
  return runV2ReviewStage<T>(ctx, candidate, stage, *prompt, maxTokens, scope, decode);
}

v2ReviewStageOutcome<evidenceList> runV2SingleRelation(const Context& ctx, const reviewCandidate& candidate,
                                                       const rc::ReviewRequest& request,
                                                       const rc::ReviewRelationBundle& bundle,
                                                       const v2ReviewCallScope& scope) {
  return callWith<evidenceList>(
      ctx, candidate, rc::ReviewStageRelation, buildV2RelationPrompt(request, bundle),
      request.limits.relation_output_tokens, scope,
      [&](std::string_view raw) { return decodeAndGroundV2RelationExtraction(raw, bundle); });
}

// Each bundle's evidence renamed into its namespace, in bundle order.
v2ReviewRelationStage renamed(v2ReviewRelationStage stage, const std::vector<rc::ReviewRelationBundle>& bundles,
                              const std::vector<evidenceList>& perBundle) {
  for (std::size_t i = 0; i < perBundle.size(); ++i) {
    auto named = namespaceV2GroundedEvidence(perBundle[i], bundles[i].id);
    if (!named) {
      stage.evidence.clear();
      stage.ordinal = static_cast<std::int64_t>(i + 1);
      stage.err = named.error();
      return stage;
    }
    stage.evidence.insert(stage.evidence.end(), named->begin(), named->end());
  }
  return stage;
}

}  // namespace

v2ReviewRelationStage runV2ReviewRelations(const Context& ctx, const reviewCandidate& candidate,
                                           const rc::ReviewRequest& request,
                                           const std::vector<rc::ReviewRelationBundle>& bundles,
                                           const v2ReviewCallScope& scope, bool parallel) {
  v2ReviewRelationStage out;
  if (effectiveV2RelationBatchSize(request.relation_batch_size) == 1) {
    auto slots = runV2ReviewStageItems<evidenceList>(
        ctx, rc::ReviewStageRelation, bundles.size(), parallel, workersFor(request),
        [&](const Context& itemCtx, std::size_t i) {
          return runV2SingleRelation(itemCtx, candidate, request, bundles[i], scope);
        });
    out.usage = mergedV2ReviewStageUsage(slots);
    auto failure = firstV2ReviewStageFailure(ctx, slots);
    if (failure.err) {
      out.ordinal = failure.ordinal;
      out.err = failure.err;
      return out;
    }
    std::vector<evidenceList> perBundle;
    for (auto& s : slots) perBundle.push_back(std::move(s.value));
    return renamed(std::move(out), bundles, perBundle);
  }

  const std::size_t batches = (bundles.size() + kRelationBatch - 1) / kRelationBatch;
  const std::int64_t maxTokens = kRelationBatch * request.limits.relation_output_tokens;
  auto slots = runV2ReviewStageItems<std::vector<evidenceList>>(
      ctx, rc::ReviewStageRelation, batches, parallel, workersFor(request),
      [&](const Context& itemCtx, std::size_t k) {
        const std::vector<rc::ReviewRelationBundle> group(
            bundles.begin() + static_cast<std::ptrdiff_t>(k * kRelationBatch),
            bundles.begin() + static_cast<std::ptrdiff_t>(std::min((k + 1) * kRelationBatch, bundles.size())));
        auto batch = callWith<std::vector<evidenceList>>(
            itemCtx, candidate, rc::ReviewStageRelation, buildV2RelationBatchPrompt(request, group), maxTokens, scope,
            [&](std::string_view raw) { return decodeAndGroundV2RelationBatch(raw, group); });
        if (!batch.err || !v2ReviewRepairError(*batch.err)) return batch;
        // Still invalid after its repair: each relation on its own.
        reviewLog().warn("V2 relation batch split after validation",
                         {{"batch_ordinal", static_cast<std::int64_t>(k + 1)},
                          {"relations", static_cast<std::int64_t>(group.size())},
                          {"reason", v2ReviewProviderErrorClass(batch.err)}});
        v2ReviewStageOutcome<std::vector<evidenceList>> split{std::vector<evidenceList>{}, batch.usage, std::nullopt};
        for (const auto& bundle : group) {
          auto single = runV2SingleRelation(itemCtx, candidate, request, bundle, scope);
          split.usage.merge(single.usage);
          if (single.err) {
            split.value.reset();
            split.err = single.err;
            return split;
          }
          split.value->push_back(std::move(*single.value));
        }
        reviewLog().debug("V2 relation batch split completed", {{"batch_ordinal", static_cast<std::int64_t>(k + 1)},
                                                                {"relations", static_cast<std::int64_t>(group.size())},
                                                                {"calls", split.usage.calls}});
        return split;
      });
  out.usage = mergedV2ReviewStageUsage(slots);
  auto failure = firstV2ReviewStageFailure(ctx, slots);
  if (failure.err) {
    out.ordinal = failure.ordinal;
    out.err = failure.err;
    return out;
  }
  std::vector<evidenceList> perBundle;
  std::int64_t splitBatches = 0;
  for (auto& s : slots) {
    if (s.usage.calls > 2) ++splitBatches;
    for (auto& list : s.value) perBundle.push_back(std::move(list));
  }
  out = renamed(std::move(out), bundles, perBundle);
  if (out.err) return out;
  const auto batchCount = static_cast<std::int64_t>(batches);
  reviewLog().info("V2 relation batching completed",
                   {{"relations", static_cast<std::int64_t>(bundles.size())},
                    {"batches", batchCount},
                    {"calls", out.usage.calls},
                    {"planned_call_reduction", static_cast<std::int64_t>(bundles.size()) - batchCount},
                    {"split_batches", splitBatches},
                    {"split_rate", batchCount == 0 ? 0.0 : static_cast<double>(splitBatches) / batchCount}});
  return out;
}

v2ReviewCandidateAttempt reviewV2(const Context& ctx, const reviewCandidate& candidate,
                                  const rc::ReviewRequest& request, const rc::PreparedReviewPlan& plan,
                                  const v2ReviewCallScope& scope, bool parallel) {
  v2ReviewCandidateAttempt attempt;
  const auto& limits = request.limits;
  const std::size_t workers = workersFor(request);
  auto failAt = [&](std::string_view stage, std::int64_t ordinal, brelvox::Error err) {
    attempt.stage = std::string(stage);
    attempt.ordinal = ordinal;
    attempt.err = std::move(err);
    return attempt;
  };

  auto extraction = runV2ReviewStageItems<evidenceList>(
      ctx, rc::ReviewStageExtraction, plan.chunks.size(), parallel, workers,
      [&](const Context& itemCtx, std::size_t i) {
        const auto& chunk = plan.chunks[i];
        return callWith<evidenceList>(itemCtx, candidate, rc::ReviewStageExtraction,
                                      buildV2ExtractionPrompt(request, chunk), limits.extraction_output_tokens, scope,
                                      [&](std::string_view raw) { return decodeAndGroundV2Extraction(raw, chunk); });
      });
  if (addV2ReviewStageResults(ctx, attempt, rc::ReviewStageExtraction, extraction)) return attempt;
  evidenceList evidence;
  for (std::size_t i = 0; i < extraction.size(); ++i) {
    auto named = namespaceV2GroundedEvidence(extraction[i].value, plan.chunks[i].id);
    if (!named) return failAt(rc::ReviewStageExtraction, static_cast<std::int64_t>(i + 1), named.error());
    evidence.insert(evidence.end(), named->begin(), named->end());
  }

  auto relations = runV2ReviewRelations(ctx, candidate, request, plan.relation_bundles, scope, parallel);
  attempt.add(relations.usage);
  if (relations.err) return failAt(rc::ReviewStageRelation, relations.ordinal, *relations.err);
  evidence.insert(evidence.end(), relations.evidence.begin(), relations.evidence.end());

  const auto batchSize = static_cast<std::size_t>(rc::MaxReviewVerificationBatchItems);
  const std::size_t batches = (evidence.size() + batchSize - 1) / batchSize;
  auto verification = runV2ReviewStageItems<reviewVerificationOutcome>(
      ctx, rc::ReviewStageVerification, batches, parallel, workers, [&](const Context& itemCtx, std::size_t k) {
        const evidenceList batch(evidence.begin() + static_cast<std::ptrdiff_t>(k * batchSize),
                                 evidence.begin() + static_cast<std::ptrdiff_t>(std::min((k + 1) * batchSize,
                                                                                         evidence.size())));
        return callWith<reviewVerificationOutcome>(
            itemCtx, candidate, rc::ReviewStageVerification, buildV2VerificationPrompt(request, batch),
            limits.verification_output_tokens, scope,
            [&](std::string_view raw) { return decodeAndVerifyV2Evidence(raw, batch); });
      });
  if (addV2ReviewStageResults(ctx, attempt, rc::ReviewStageVerification, verification)) return attempt;
  evidenceList supported;
  for (auto& s : verification) {
    supported.insert(supported.end(), s.value.Supported.begin(), s.value.Supported.end());
  }
  auto bounded = boundedV2SupportedEvidence(supported);
  if (!bounded) return failAt(rc::ReviewStageVerification, 0, bounded.error());

  auto prompt = buildV2AggregationPrompt(request, plan.coverage, *bounded);
  if (!prompt) return failAt(rc::ReviewStageAggregation, 0, prompt.error());
  auto scored = runV2ReviewStage<rc::RubricScore>(
      ctx, candidate, rc::ReviewStageAggregation, *prompt, limits.aggregation_output_tokens, scope,
      [&](std::string_view raw) { return decodeAndScoreV2Aggregation(raw, *bounded); });
  attempt.add(scored.usage);
  if (scored.err) return failAt(rc::ReviewStageAggregation, 1, *scored.err);

  auto findings = v2ReviewFindings(*bounded);
  if (!findings) {
    return failAt(rc::ReviewStageAggregation, 1,
                  reviewStageValidationError{std::string(rc::ReviewValidationInvalidEvidence), "supported_evidence", ""}
                      .toError());
  }
  rc::ReviewResult result;
  result.schema_version = request.result_schema_version;
  result.pipeline_version = request.pipeline_version;
  result.rubric_version = request.rubric_version;
  result.source_policy_version = request.source_policy_version;
  result.repair_policy_version = request.repair_policy_version;
  result.status = std::string(rc::ReviewStatusComplete);
  result.overall_score = scored.value->overall_score;
  result.structure = scored.value->structure;
  result.error_handling = scored.value->error_handling;
  result.readability = scored.value->readability;
  result.best_practices = scored.value->best_practices;
  result.feedback = renderV2ReviewFeedback(*findings);
  result.findings = std::move(*findings);
  result.coverage = plan.coverage;
  result.provider = candidate.name;
  result.model = candidate.model;
  result.usage = attempt.usage;
  result.usage_known = attempt.usageKnown;
  if (!rc::ValidateV2Result(result)) {
    return failAt(rc::ReviewStageAggregation, 1,
                  reviewStageValidationError{std::string(rc::ReviewValidationInvalidSchema), "result", ""}.toError());
  }
  attempt.result = std::move(result);
  return attempt;
}

}  // namespace brelvox::judge
