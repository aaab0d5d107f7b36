#pragma once
// The review's named limits, and the resolved limits of one review with their
// defaults and permitted bounds.

#include <cstdint>

#include "base/error.h"
#include "runmeta/provenance.h"

namespace brelvox::reviewcontract {

// Bounds of the contract's records and model answers.
inline constexpr std::int64_t MaxReviewEvidenceItems = 32;
inline constexpr std::int64_t MaxReviewFindings = 24;
inline constexpr std::int64_t MaxReviewSignals = 8;
inline constexpr std::int64_t MaxReviewExclusions = 32;
inline constexpr std::int64_t MaxReviewLocationsPerItem = 4;
inline constexpr std::int64_t MaxReviewIDBytes = 64;
inline constexpr std::int64_t MaxReviewPathBytes = 512;
inline constexpr std::int64_t MaxReviewSymbolBytes = 160;
inline constexpr std::int64_t MaxReviewReasonBytes = 1024;
inline constexpr std::int64_t MaxReviewProviderBytes = 128;
inline constexpr std::int64_t MaxReviewModelBytes = 256;
inline constexpr std::int64_t MaxReviewTaskTypeBytes = 32;
inline constexpr std::int64_t MaxReviewCompetitionBytes = 64;
inline constexpr std::int64_t MaxReviewTaskContextBytes = 65536;
inline constexpr std::int64_t MaxReviewGuidanceItems = 16;
inline constexpr std::int64_t MaxReviewGuidanceItemBytes = 2048;
inline constexpr std::int64_t MaxReviewGuidanceBytes = 16384;
inline constexpr std::int64_t MaxReviewFeedbackBytes = 8192;
inline constexpr std::int64_t MaxReviewEvidenceQuoteBytes = 2048;
inline constexpr std::int64_t MaxReviewEvidenceContextBytes = 8192;
inline constexpr std::int64_t MaxReviewRepairErrors = 8;
inline constexpr std::int64_t MaxReviewRepairFieldBytes = 128;
inline constexpr std::int64_t MaxReviewRelationBundles = 64;
inline constexpr std::int64_t MaxReviewAdjacentRelations = 8;
inline constexpr std::int64_t MaxReviewVerificationBatchItems = 8;
inline constexpr std::int64_t MaxReviewModelResponseBytes = 65536;
inline constexpr std::int64_t MaxReviewLine = 10000000;

// The limits of one review; a zero field of a request's limits means the
// default. The record is the one run metadata carries, key for key.
using ReviewLimits = runmeta::ReviewLimits;

inline constexpr std::int64_t DefaultReviewSourceChunkBytes = 24576;
inline constexpr std::int64_t DefaultMaxReviewEligibleBytes = 1048576;
inline constexpr std::int64_t DefaultMaxReviewChunks = 64;  // also the most permitted
inline constexpr std::int64_t DefaultMaxReviewPromptInputTokens = 4194304;
inline constexpr std::int64_t DefaultReviewExtractionOutputTokens = 4096;
inline constexpr std::int64_t DefaultReviewRelationOutputTokens = 4096;
inline constexpr std::int64_t DefaultReviewVerificationOutputTokens = 2048;
inline constexpr std::int64_t DefaultReviewAggregationOutputTokens = 1024;
inline constexpr std::int64_t DefaultMaxReviewPipelineTokens = std::int64_t{1} << 33;
inline constexpr std::int64_t DefaultMaxReviewerConcurrency = 4;

inline constexpr std::int64_t MaxConfiguredReviewSourceChunkBytes = 262144;
inline constexpr std::int64_t MaxConfiguredReviewEligibleBytes = 16777216;
inline constexpr std::int64_t MaxConfiguredReviewPromptTokens = 8388608;
inline constexpr std::int64_t MaxConfiguredReviewOutputTokens = 65536;  // each of the four stages
inline constexpr std::int64_t MaxConfiguredReviewPipelineTokens = std::int64_t{1} << 36;
inline constexpr std::int64_t MaxConfiguredReviewerConcurrency = 64;

ReviewLimits DefaultReviewLimits();

// Zero fields take their defaults (a negative one is kept, and refused); the
// whole is then validated. On failure: all-zero limits and the error.
Result<ReviewLimits> ResolveReviewLimits(const ReviewLimits& requested);

// "<key> is outside allowed bounds" for the first field out of its bounds
// (the eligible bytes must also reach the chunk size).
Status ValidateResolvedReviewLimits(const ReviewLimits& limits);

}  // namespace brelvox::reviewcontract
