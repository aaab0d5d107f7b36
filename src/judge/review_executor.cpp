#include "judge/review_executor.h"

#include "base/saturating.h"

#include "judge/candidate_pipeline.h"
#include "judge/review_log.h"
#include "judge/review_plan.h"
#include "judge/reviewer.h"
#include "judge/reviewer_errors.h"
#include "judge/source_policy_error.h"
#include "reviewcontract/result_validation.h"
#include "taskgen/attempt_context.h"
#include "taskgen/provider_error.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

bool allZero(const rc::ReviewLimits& l) { return l == rc::ReviewLimits{}; }

}  // namespace

rc::ReviewFailureCode reviewFailureCodeForError(const brelvox::Error& err) {
  if (const auto* p = err.as<ReviewSourcePolicyError>(); p && rc::ValidReviewFailureCode(p->Code)) return p->Code;
  if (err.is(kDeadlineExceeded)) return std::string(rc::ReviewFailureTimeout);
  if (err.is(kCanceled)) return std::string(rc::ReviewFailureCanceled);
  return std::string(rc::ReviewFailureUnavailable);
}

rc::ReviewResult v2ReviewFailureResult(const rc::ReviewRequest& request, const rc::ReviewCoverage& coverage,
                                       std::string_view code, const rc::TokenUsage& usage, bool usageKnown) {
  rc::ReviewResult r;
  r.schema_version = request.result_schema_version;
  r.pipeline_version = request.pipeline_version;
  r.rubric_version = request.rubric_version;
  r.source_policy_version = request.source_policy_version;
  r.repair_policy_version = request.repair_policy_version;
  r.status = std::string(rc::ReviewStatusUnavailable);
  r.failure_code = rc::ValidReviewFailureCode(code) ? std::string(code) : std::string(rc::ReviewFailureUnavailable);
  r.coverage = coverage;
  r.usage = usage;
  r.usage_known = usageKnown;
  return r;
}

reviewOutcome Reviewer::ReviewPrepared(const Context& ctx, const rc::ReviewRequest& request,
                                       const rc::PreparedReviewPlan& plan) const {
  return ReviewPreparedWithAllowance(ctx, request, plan, plan.reserved_tokens);
}

reviewOutcome Reviewer::ReviewPreparedWithAllowance(const Context& ctx, const rc::ReviewRequest& given,
                                                    const rc::PreparedReviewPlan& plan,
                                                    std::int64_t allowance) const {
  rc::TokenUsage usage;
  bool usageKnown = true;
  rc::ReviewRequest request = given;
  auto failed = [&](std::string_view code, brelvox::Error err) {
    return reviewOutcome{v2ReviewFailureResult(request, plan.coverage, code, usage, usageKnown), std::move(err)};
  };
  if (candidates().empty()) {
    return failed(rc::ReviewFailureUnavailable, Error("AI code review provider is not available"));
  }
  if (allZero(request.limits)) request.limits = plan.limits;
  const auto candidateCount = static_cast<std::int64_t>(candidates().size());
  if (auto st = validateV2ExecutionPlan(request, plan, candidateCount); !st) {
    return failed(reviewFailureCodeForError(st.error()), st.error());
  }
  request.limits = plan.limits;
  const std::int64_t active = limits().max_reviewer_concurrency;
  if (active > 0 && active != plan.limits.max_reviewer_concurrency) {
    reviewLog().info("[FIX:operational-review-concurrency] applying active reviewer concurrency after plan validation",
                     {{"published_concurrency", plan.limits.max_reviewer_concurrency},
                      {"active_concurrency", active}});
    request.limits.max_reviewer_concurrency = active;
  }
  auto ledger = newReviewBudgetLedger(plan, allowance);
  if (!ledger) return failed(rc::ReviewFailureBudgetExhausted, ledger.error());
  const v2ReviewCallScope scope{ledger->get(), &limiter(), request.limits.max_reviewer_concurrency};
  const bool parallel = allowance == plan.reserved_tokens;
  if (!parallel) {
    reviewLog().warn("V2 review using serial stage fallback", {{"reason", "partial_allowance"},
                                                               {"allowance", allowance},
                                                               {"reserved_tokens", plan.reserved_tokens}});
  }

  ReviewerChainError chain;
  auto canceled = [&] {
    const brelvox::Error cause = *ctx.err();
    return failed(reviewFailureCodeForError(cause), Error::wrap("V2 code review canceled", cause));
  };
  for (std::size_t i = 0; i < candidates().size(); ++i) {
    const auto& candidate = candidates()[i];
    const auto ordinal = static_cast<std::int64_t>(i + 1);
    if (ctx.done()) return canceled();
    reviewLog().info("V2 review candidate pipeline started",
                     {{"provider", candidate.name},
                      {"model", candidate.model},
                      {"ordinal", ordinal},
                      {"chunks", static_cast<std::int64_t>(plan.chunks.size())},
                      {"relations", static_cast<std::int64_t>(plan.relation_bundles.size())}});
    auto [attemptCtx, release] =
        taskgen::ProviderAttemptContext(ctx, reviewProviderTimeout(), 1, reviewFirstResponseTimeout());
    auto attempt = reviewV2(attemptCtx, candidate, request, plan, scope, parallel);
    const bool timedOut = attemptCtx.done() && attemptCtx.err()->is(kDeadlineExceeded);
    release();
    usage.input = saturating_add(usage.input, attempt.usage.input);
    usage.cached_input = saturating_add(usage.cached_input, attempt.usage.cached_input);
    usage.output = saturating_add(usage.output, attempt.usage.output);
    usageKnown = usageKnown && attempt.usageKnown;

    if (!attempt.err && !timedOut && attempt.result) {
      auto result = std::move(*attempt.result);
      result.usage = usage;
      result.usage_known = usageKnown;
      if (auto st = rc::ValidateV2Result(result); !st) {
        taskgen::ProviderError invalid{.Class = "validation",
                                       .Operation = "validate V2 review result",
                                       .Attempts = 1,
                                       .HTTPStatusClass = "",
                                       .Temporary = true,
                                       .cause = st.error()};
        return failed(rc::ReviewFailureModelInvalid, invalid.toError());
      }
      reviewLog().info("V2 review candidate pipeline completed", {{"provider", candidate.name},
                                                                  {"model", candidate.model},
                                                                  {"ordinal", ordinal},
                                                                  {"calls", attempt.calls},
                                                                  {"usage_input", usage.input},
                                                                  {"usage_cached_input", usage.cached_input},
                                                                  {"usage_output", usage.output},
                                                                  {"usage_known", usageKnown},
                                                                  {"budget_remaining", (*ledger)->remainingTokens()}});
      if (usageKnown && usage.input > 0) {
        reviewLog().info("V2 review prompt cache summary",
                         {{"provider", candidate.name},
                          {"model", candidate.model},
                          {"cached_input", usage.cached_input},
                          {"total_input", usage.input},
                          {"cache_hit_ratio", static_cast<double>(usage.cached_input) / static_cast<double>(usage.input)}});
      }
      return reviewOutcome{std::move(result), std::nullopt};
    }

    if (ctx.done()) return canceled();
    brelvox::Error err = attempt.err ? *attempt.err : Error(kDeadlineExceeded);
    if (const auto* policy = err.as<ReviewSourcePolicyError>()) return failed(policy->Code, err);
    std::string cls = v2ReviewProviderErrorClass(err);
    if (timedOut) {
      err = Error(kDeadlineExceeded);
      cls = "timeout";
    }
    if (err.as<taskgen::ProviderError>() && taskgen::ProviderErrorPermanent(err)) {
      const auto status = taskgen::ProviderErrorHTTPStatusClass(err);
      reviewLog().warn("permanent V2 review provider failure",
                       {{"provider", candidate.name},
                        {"operation", taskgen::ProviderErrorOperation(err)},
                        {"status_class", status.empty() ? std::string("unknown") : status},
                        {"attempt", std::max(1, taskgen::ProviderErrorAttempts(err))}});
    }
    chain.Attempts.push_back(ReviewerAttemptError{.Provider = candidate.name,
                                                  .Class = cls,
                                                  .Stage = attempt.stage,
                                                  .Ordinal = attempt.ordinal,
                                                  .Calls = attempt.calls,
                                                  .cause = err});
    if (i + 1 < candidates().size()) {
      reviewLog().warn("V2 review candidate fallback", {{"provider", candidate.name},
                                                        {"model", candidate.model},
                                                        {"ordinal", ordinal},
                                                        {"stage", safeV2ReviewStage(attempt.stage)},
                                                        {"stage_ordinal", attempt.ordinal},
                                                        {"calls", attempt.calls},
                                                        {"error_class", cls}});
    }
  }
  reviewLog().error("V2 review provider chain failed",
                    {{"candidates", static_cast<std::int64_t>(chain.Attempts.size())}, {"usage_known", usageKnown}});
  return failed(rc::ReviewFailureProviderChainFailed, chain.toError());
}

}  // namespace brelvox::judge
