#include "judge/reviewer.h"

#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "judge/review_log.h"
#include "reviewcontract/review_limits.h"
#include "taskgen/chat_client.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

// A limit: base-10, an optional sign, nothing else, above 0; blank is 0 (the
// default).
Result<std::int64_t> parseLimit(std::string_view text, std::string_view name) {
  std::string_view v = trim_space(text);
  if (v.empty()) return std::int64_t{0};
  std::string_view digits = v;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0 ||
      (v.front() == '+' && digits.front() == '-')) {
    return fail(taskgen::configurationError(fmt::format("{} must be a positive integer", name), name,
                                            "must be a positive integer"));
  }
  return n;
}

Result<rc::ReviewLimits> resolveReviewerLimits(const ReviewerConfig& cfg) {
  rc::ReviewLimits limits;
  struct row {
    const std::string* text;
    std::string_view variable;
    std::string_view limit;  // its name in the limits' own errors
    std::int64_t* target;
  };
  const row table[] = {
      {&cfg.SourceChunkBytes, "AI_REVIEW_SOURCE_CHUNK_BYTES", "source_chunk_bytes", &limits.source_chunk_bytes},
      {&cfg.MaxEligibleBytes, "AI_REVIEW_MAX_ELIGIBLE_BYTES", "max_eligible_bytes", &limits.max_eligible_bytes},
      {&cfg.MaxChunks, "AI_REVIEW_MAX_CHUNKS", "max_chunks", &limits.max_chunks},
      {&cfg.MaxPromptInputTokens, "AI_REVIEW_MAX_PROMPT_INPUT_TOKENS", "max_prompt_input_tokens",
       &limits.max_prompt_input_tokens},
      {&cfg.ExtractionOutputTokens, "AI_REVIEW_EXTRACTION_OUTPUT_TOKENS", "extraction_output_tokens",
       &limits.extraction_output_tokens},
      {&cfg.RelationOutputTokens, "AI_REVIEW_RELATION_OUTPUT_TOKENS", "relation_output_tokens",
       &limits.relation_output_tokens},
      {&cfg.VerificationOutputTokens, "AI_REVIEW_VERIFICATION_OUTPUT_TOKENS", "verification_output_tokens",
       &limits.verification_output_tokens},
      {&cfg.AggregationOutputTokens, "AI_REVIEW_AGGREGATION_OUTPUT_TOKENS", "aggregation_output_tokens",
       &limits.aggregation_output_tokens},
      {&cfg.MaxPipelineTokens, "AI_REVIEW_MAX_PIPELINE_TOKENS", "max_pipeline_tokens", &limits.max_pipeline_tokens},
      {&cfg.MaxReviewerConcurrency, "AI_REVIEW_MAX_CONCURRENCY", "max_reviewer_concurrency",
       &limits.max_reviewer_concurrency},
  };
  for (const auto& r : table) {
    auto n = parseLimit(*r.text, r.variable);
    if (!n) return fail(n.error());
    *r.target = *n;
  }
  auto resolved = rc::ResolveReviewLimits(limits);
  if (!resolved) {
    Error err = Error::wrap("invalid AI review limits", resolved.error());
    const std::string why = resolved.error().text();
    for (const auto& r : table) {
      if (why.starts_with(std::string(r.limit) + " ")) {
        return fail(taskgen::configurationError(err, r.variable, why.substr(r.limit.size() + 1)));
      }
    }
    return fail(err);
  }
  return resolved;
}

Result<std::int64_t> resolveReviewerRelationBatchSize(std::string_view text) {
  const std::string_view v = trim_space(text);
  if (v.empty() || v == "1") return std::int64_t{1};
  if (v == "4") return std::int64_t{4};
  return fail(taskgen::configurationError("AI_REVIEW_RELATION_BATCH_SIZE must be 1 or 4", "AI_REVIEW_RELATION_BATCH_SIZE",
                                          "must be 1 or 4"));
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

Reviewer::Reviewer(reviewerProfile profile) : profile_(std::move(profile)) {
  if (!profile_.limiter) profile_.limiter = &processReviewProviderLimiter();
}

std::chrono::nanoseconds Reviewer::reviewProviderTimeout() const {
  return profile_.providerTimeout.count() > 0 ? profile_.providerTimeout : profile_.timeout;
}

std::chrono::nanoseconds Reviewer::reviewFirstResponseTimeout() const {
  return profile_.firstResponseTimeout.count() > 0 ? profile_.firstResponseTimeout
                                                   : DefaultReviewFirstResponseTimeout;
}

ReviewerConfig ReviewerConfigFromEnv() {
  auto env = [](const char* name) { return taskgen::ProcessLookupEnv(name).first; };
  ReviewerConfig cfg;
  cfg.ProviderList = env("AI_REVIEW_PROVIDERS");
  cfg.Timeout = env("AI_REVIEW_TIMEOUT");
  cfg.ProviderTimeout = env("AI_REVIEW_PROVIDER_TIMEOUT");
  cfg.FirstResponseTimeout = env("AI_REVIEW_FIRST_RESPONSE_TIMEOUT");
  cfg.LookupEnv = taskgen::ProcessLookupEnv;
  cfg.SourceChunkBytes = env("AI_REVIEW_SOURCE_CHUNK_BYTES");
  cfg.MaxEligibleBytes = env("AI_REVIEW_MAX_ELIGIBLE_BYTES");
  cfg.MaxChunks = env("AI_REVIEW_MAX_CHUNKS");
  cfg.MaxPromptInputTokens = env("AI_REVIEW_MAX_PROMPT_INPUT_TOKENS");
  cfg.ExtractionOutputTokens = env("AI_REVIEW_EXTRACTION_OUTPUT_TOKENS");
  cfg.RelationOutputTokens = env("AI_REVIEW_RELATION_OUTPUT_TOKENS");
  cfg.VerificationOutputTokens = env("AI_REVIEW_VERIFICATION_OUTPUT_TOKENS");
  cfg.AggregationOutputTokens = env("AI_REVIEW_AGGREGATION_OUTPUT_TOKENS");
  cfg.MaxPipelineTokens = env("AI_REVIEW_MAX_PIPELINE_TOKENS");
  cfg.MaxReviewerConcurrency = env("AI_REVIEW_MAX_CONCURRENCY");
  cfg.RelationBatchSize = env("AI_REVIEW_RELATION_BATCH_SIZE");
  return cfg;
}

Result<ResolvedReviewerConfig> ResolveReviewerConfig(const ReviewerConfig& cfg) {
  ResolvedReviewerConfig out;
  out.Config = cfg;
  auto timeout = taskgen::ResolveTimeout(cfg.Timeout, "AI_REVIEW_TIMEOUT", DefaultReviewTimeout);
  if (!timeout) return fail(timeout.error());
  auto providerTimeout =
      taskgen::ResolveTimeout(cfg.ProviderTimeout, "AI_REVIEW_PROVIDER_TIMEOUT", std::chrono::nanoseconds(0));
  if (!providerTimeout) return fail(providerTimeout.error());
  auto firstResponse = taskgen::ResolveTimeout(cfg.FirstResponseTimeout, "AI_REVIEW_FIRST_RESPONSE_TIMEOUT",
                                               DefaultReviewFirstResponseTimeout);
  if (!firstResponse) return fail(firstResponse.error());
  auto limits = resolveReviewerLimits(cfg);
  if (!limits) return fail(limits.error());
  auto batch = resolveReviewerRelationBatchSize(cfg.RelationBatchSize);
  if (!batch) return fail(batch.error());

  std::vector<taskgen::OpenAIProvider> providers = cfg.Providers;
  if (providers.empty()) {
    auto resolved = taskgen::ResolveOpenAIProviders(
        cfg.ProviderList, cfg.LookupEnv ? cfg.LookupEnv : taskgen::EnvLookup(taskgen::ProcessLookupEnv),
        "AI_REVIEW_PROVIDERS");
    if (!resolved) return fail(resolved.error());
    providers = std::move(*resolved);
  }
  auto selected = taskgen::SelectOpenAIProviders(providers, cfg.SelectedProvider, cfg.ModelOverride);
  if (!selected) return fail(selected.error());

  out.Providers = std::move(*selected);
  out.Timeout = *timeout;
  out.ProviderTimeout = *providerTimeout;
  out.FirstResponseTimeout = *firstResponse;
  out.Limits = *limits;
  out.RelationBatchSize = *batch;
  out.Available = !out.Providers.empty();
  if (!out.Available) out.UnavailableReason = "AI_REVIEW_PROVIDERS is not configured";
  return out;
}

Result<std::shared_ptr<Reviewer>> NewConfiguredReviewer(const ReviewerConfig& cfg) {
  auto resolved = ResolveReviewerConfig(cfg);
  if (!resolved) return fail(resolved.error());
  if (!resolved->Available) return failf("AI code review provider is not available");
  return NewReviewerWithProfile(resolved->Providers, resolved->Timeout, resolved->ProviderTimeout,
                                resolved->FirstResponseTimeout, resolved->Limits, resolved->RelationBatchSize);
}

Result<std::shared_ptr<Reviewer>> NewReviewerWithProfile(const std::vector<taskgen::OpenAIProvider>& providers,
                                                         std::chrono::nanoseconds timeout,
                                                         std::chrono::nanoseconds providerTimeout,
                                                         std::chrono::nanoseconds firstResponseTimeout,
                                                         const rc::ReviewLimits& limits,
                                                         std::int64_t relationBatchSize) {
  if (providers.empty()) return failf("AI code review provider is not available");
  if (providers.size() > MaxReviewCandidates) {
    return failf("AI provider list must contain at most {} entries", MaxReviewCandidates);
  }
  auto resolved = rc::ResolveReviewLimits(limits);
  if (!resolved) return fail(Error::wrap("invalid AI review limits", resolved.error()));
  if (relationBatchSize != 1 && relationBatchSize != 4) return failf("AI review relation batch size must be 1 or 4");

  reviewerProfile profile{.timeout = timeout,
                          .providerTimeout = providerTimeout,
                          .firstResponseTimeout = firstResponseTimeout,
                          .limits = *resolved,
                          .relationBatchSize = relationBatchSize,
                          .candidates = {},
                          .limiter = &processReviewProviderLimiter()};
  for (const auto& p : providers) {
    auto client = p.NewClient();
    // The client's own text may name the endpoint: only the provider is said.
    if (!client) return failf("configure AI review provider {}", quote(p.Name()));
    reviewCandidate c{.name = p.Name(),
                      .model = p.Model(),
                      .endpointID = p.EndpointID(),
                      .responseMode = std::string(p.HasCapability(ReviewCapabilityStructuredOutputs)
                                                      ? ReviewResponseModeJSONSchema
                                                      : ReviewResponseModeJSONObject),
                      .capabilities = p.Capabilities(),
                      .client = std::make_shared<const taskgen::Client>(std::move(*client))};
    reviewLog().info("code review provider configured", {{"provider", c.name},
                                                         {"model", c.model},
                                                         {"endpoint_id", c.endpointID},
                                                         {"capabilities", joined(c.capabilities)},
                                                         {"response_mode", c.responseMode}});
    profile.candidates.push_back(std::move(c));
  }
  return std::make_shared<Reviewer>(std::move(profile));
}

}  // namespace brelvox::judge
