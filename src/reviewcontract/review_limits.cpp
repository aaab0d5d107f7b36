#include "reviewcontract/review_limits.h"

namespace brelvox::reviewcontract {
namespace {

Status within(std::string_view key, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) return failf("{} is outside allowed bounds", key);
  return {};
}

std::int64_t or_default(std::int64_t v, std::int64_t def) { return v == 0 ? def : v; }

}  // namespace

ReviewLimits DefaultReviewLimits() {
  return ReviewLimits{
      .source_chunk_bytes = DefaultReviewSourceChunkBytes,
      .max_eligible_bytes = DefaultMaxReviewEligibleBytes,
      .max_chunks = DefaultMaxReviewChunks,
      .max_prompt_input_tokens = DefaultMaxReviewPromptInputTokens,
      .extraction_output_tokens = DefaultReviewExtractionOutputTokens,
      .relation_output_tokens = DefaultReviewRelationOutputTokens,
      .verification_output_tokens = DefaultReviewVerificationOutputTokens,
      .aggregation_output_tokens = DefaultReviewAggregationOutputTokens,
      .max_pipeline_tokens = DefaultMaxReviewPipelineTokens,
      .max_reviewer_concurrency = DefaultMaxReviewerConcurrency,
  };
}

Result<ReviewLimits> ResolveReviewLimits(const ReviewLimits& requested) {
  const ReviewLimits d = DefaultReviewLimits();
  ReviewLimits r{
      .source_chunk_bytes = or_default(requested.source_chunk_bytes, d.source_chunk_bytes),
      .max_eligible_bytes = or_default(requested.max_eligible_bytes, d.max_eligible_bytes),
      .max_chunks = or_default(requested.max_chunks, d.max_chunks),
      .max_prompt_input_tokens = or_default(requested.max_prompt_input_tokens, d.max_prompt_input_tokens),
      .extraction_output_tokens = or_default(requested.extraction_output_tokens, d.extraction_output_tokens),
      .relation_output_tokens = or_default(requested.relation_output_tokens, d.relation_output_tokens),
      .verification_output_tokens = or_default(requested.verification_output_tokens, d.verification_output_tokens),
      .aggregation_output_tokens = or_default(requested.aggregation_output_tokens, d.aggregation_output_tokens),
      .max_pipeline_tokens = or_default(requested.max_pipeline_tokens, d.max_pipeline_tokens),
      .max_reviewer_concurrency = or_default(requested.max_reviewer_concurrency, d.max_reviewer_concurrency),
  };
  if (auto st = ValidateResolvedReviewLimits(r); !st) return fail(st.error());
  return r;
}

Status ValidateResolvedReviewLimits(const ReviewLimits& l) {
  BRELVOX_TRY(within("source_chunk_bytes", l.source_chunk_bytes, 1, MaxConfiguredReviewSourceChunkBytes));
  BRELVOX_TRY(within("max_eligible_bytes", l.max_eligible_bytes, l.source_chunk_bytes, MaxConfiguredReviewEligibleBytes));
  BRELVOX_TRY(within("max_chunks", l.max_chunks, 1, DefaultMaxReviewChunks));
  BRELVOX_TRY(within("max_prompt_input_tokens", l.max_prompt_input_tokens, 1, MaxConfiguredReviewPromptTokens));
  BRELVOX_TRY(within("extraction_output_tokens", l.extraction_output_tokens, 1, MaxConfiguredReviewOutputTokens));
  BRELVOX_TRY(within("relation_output_tokens", l.relation_output_tokens, 1, MaxConfiguredReviewOutputTokens));
  BRELVOX_TRY(within("verification_output_tokens", l.verification_output_tokens, 1, MaxConfiguredReviewOutputTokens));
  BRELVOX_TRY(within("aggregation_output_tokens", l.aggregation_output_tokens, 1, MaxConfiguredReviewOutputTokens));
  BRELVOX_TRY(within("max_pipeline_tokens", l.max_pipeline_tokens, 1, MaxConfiguredReviewPipelineTokens));
  BRELVOX_TRY(within("max_reviewer_concurrency", l.max_reviewer_concurrency, 1, MaxConfiguredReviewerConcurrency));
  return {};
}

}  // namespace brelvox::reviewcontract
