#include "judge/stage_engine.h"

#include "base/saturating.h"

#include "judge/grounding.h"
#include "judge/source_policy_error.h"
#include "judge/stage_prompts.h"
#include "judge/structured_output.h"
#include "reviewcontract/vocabulary.h"
#include "taskgen/provider_error.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

bool inconsistent(const taskgen::ChatUsage& u) {
  return u.PromptTokens < 0 || u.CachedPromptTokens < 0 || u.PromptTokens < u.CachedPromptTokens ||
         u.CompletionTokens < 0;
}

}  // namespace

void v2ReviewStageUsage::addCall(const taskgen::ChatUsage& call, bool known) {
  usage.input = saturating_add(usage.input, call.PromptTokens);
  usage.cached_input = saturating_add(usage.cached_input, call.CachedPromptTokens);
  usage.output = saturating_add(usage.output, call.CompletionTokens);
  usageKnown = usageKnown && known;
  ++calls;
}

void v2ReviewStageUsage::merge(const v2ReviewStageUsage& other) {
  usage.input = saturating_add(usage.input, other.usage.input);
  usage.cached_input = saturating_add(usage.cached_input, other.usage.cached_input);
  usage.output = saturating_add(usage.output, other.usage.output);
  usageKnown = usageKnown && other.usageKnown;
  calls += other.calls;
}

void v2ReviewCandidateAttempt::add(const v2ReviewStageUsage& account) {
  usage.input = saturating_add(usage.input, account.usage.input);
  usage.cached_input = saturating_add(usage.cached_input, account.usage.cached_input);
  usage.output = saturating_add(usage.output, account.usage.output);
  usageKnown = usageKnown && account.usageKnown;
  calls += account.calls;
}

std::string_view safeV2ReviewStage(std::string_view stage) {
  return rc::ValidReviewStage(stage) ? stage : std::string_view("unknown");
}

v2ReviewProviderCall callV2ReviewProvider(const Context& ctx, const reviewCandidate& candidate,
                                          std::string_view stage, const v2ReviewExtractionPrompt& prompt,
                                          std::int64_t maxTokens, const v2ReviewCallScope& scope) {
  const auto started = std::chrono::steady_clock::now();
  v2ReviewProviderCall out;
  if (!scope.ledger) {
    out.err = newReviewSourcePolicyError(rc::ReviewFailureBudgetExhausted);
    return out;
  }
  auto reservation = scope.ledger->authorize(prompt.Estimate.initial_input_bytes, maxTokens);
  if (!reservation) {
    out.err = reservation.error();
    return out;
  }
  const auto waitStarted = std::chrono::steady_clock::now();
  auto slot = scope.limiter ? scope.limiter->acquire(ctx, scope.maxConcurrency)
                            : processReviewProviderLimiter().acquire(ctx, scope.maxConcurrency);
  if (!slot) {
    scope.ledger->cancelAuthorization(*reservation);
    out.err = slot.error();
    return out;
  }
  const auto waited = std::chrono::steady_clock::now() - waitStarted;
  auto result = callV2ReviewCandidate(ctx, candidate, stage, prompt, maxTokens);
  auto settled = scope.ledger->settle(*reservation, result.usage, result.usageKnown);
  if (inconsistent(result.usage)) {
    out.usage = {};
    out.known = false;
  } else {
    out.usage = result.usage;
    out.known = settled.usageKnown;
  }
  out.err = settled.error ? settled.error : result.error;
  out.raw = std::move(result.content);
  out.called = true;
  reviewLog().debug("V2 review stage call completed",
                    {{"provider", candidate.name},
                     {"model", candidate.model},
                     {"stage", safeV2ReviewStage(stage)},
                     {"usage_input", out.usage.PromptTokens},
                     {"usage_cached_input", out.usage.CachedPromptTokens},
                     {"usage_output", out.usage.CompletionTokens},
                     {"usage_known", out.known},
                     {"error_class", v2ReviewProviderErrorClass(out.err)},
                     {"wait_duration", waited},
                     {"duration", std::chrono::steady_clock::now() - started}});
  slot->release();
  return out;
}

std::optional<rc::ReviewRepairError> v2ReviewRepairError(const brelvox::Error& err) {
  if (const auto* v = stageValidationError(err); v && rc::ValidReviewValidationCode(v->Code)) {
    return rc::ReviewRepairError{v->Code, v->Field};
  }
  if (err.as<taskgen::ProviderError>() && taskgen::ProviderErrorClass(err) == "invalid_json") {
    return rc::ReviewRepairError{std::string(rc::ReviewValidationInvalidJSON), "response"};
  }
  return std::nullopt;
}

std::string v2ReviewProviderErrorClass(const std::optional<brelvox::Error>& err) {
  if (!err) return "none";
  if (err->is(kDeadlineExceeded)) return "timeout";
  if (err->is(kCanceled)) return "canceled";
  if (const auto* v = stageValidationError(*err)) {
    return v->Code == rc::ReviewValidationInvalidJSON ? "invalid_json" : "validation";
  }
  return taskgen::SafeProviderErrorClass(taskgen::ProviderErrorClass(*err));
}

void logV2ReviewValidationFailure(const reviewCandidate& candidate, std::string_view stage, std::string_view attempt,
                                  const brelvox::Error& err) {
  const auto* v = stageValidationError(err);
  if (!v) return;
  std::vector<logging::Attr> attrs = {
      {"provider", candidate.name},
      {"model", candidate.model},
      {"stage", safeV2ReviewStage(stage)},
      {"attempt", attempt},
      {"code", rc::ValidReviewValidationCode(v->Code) ? v->Code : std::string(rc::ReviewValidationInvalidSchema)}};
  if (!v->Field.empty()) attrs.emplace_back("field", v->Field);
  if (!v->Reason.empty()) attrs.emplace_back("reason", v->Reason);
  reviewLog().with(std::move(attrs)).warn("[FIX:review-validation-diagnostic] V2 review stage validation failed");
}

namespace detail {

brelvox::Error itemErrorAfterContext(const Context& ctx, const brelvox::Error& err) {
  if (err.is(kCanceled) || err.is(kDeadlineExceeded)) return *ctx.err();
  return err;
}

Result<v2ReviewExtractionPrompt> repairPromptFor(const reviewCandidate& candidate, std::string_view stage,
                                                 const v2ReviewExtractionPrompt& prompt,
                                                 const rc::ReviewRepairError& entry) {
  auto repair = buildV2ReviewRepairPrompt(prompt, {entry});
  if (!repair) return repair;
  reviewLog().warn("V2 review stage repair", {{"provider", candidate.name},
                                              {"model", candidate.model},
                                              {"stage", safeV2ReviewStage(stage)},
                                              {"code", entry.code}});
  return repair;
}

void logStageStarted(std::string_view stage, std::size_t count, bool parallel) {
  reviewLog().debug("V2 review stage started", {{"stage", safeV2ReviewStage(stage)},
                                                {"planned_items", static_cast<std::int64_t>(count)},
                                                {"parallel", parallel}});
}

void logStageCompleted(std::string_view stage, std::size_t count, std::int64_t calls, std::int64_t failureOrdinal,
                       bool parallel, std::chrono::steady_clock::duration duration) {
  reviewLog().debug("V2 review stage completed", {{"stage", safeV2ReviewStage(stage)},
                                                  {"planned_items", static_cast<std::int64_t>(count)},
                                                  {"actual_calls", calls},
                                                  {"failure_ordinal", failureOrdinal},
                                                  {"parallel", parallel},
                                                  {"duration", duration}});
}

}  // namespace detail

}  // namespace brelvox::judge
