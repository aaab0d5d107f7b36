#pragma once
// The review's version numbers and vocabularies.
//
// Every vocabulary is a lower-case text restricted to the values listed here;
// records hold it as a plain string so that a value from outside can be read
// whole and then refused by the validity tests, which compare byte for byte
// (the empty text is never valid).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brelvox::reviewcontract {

// Versions that tie a request, a plan and a result to one pipeline generation.
inline constexpr std::int64_t ReviewPipelineV1 = 1;  // legacy single-call review
inline constexpr std::int64_t ReviewPipelineV2 = 2;  // staged review
inline constexpr std::int64_t ReviewResultSchemaV1 = 1;
inline constexpr std::int64_t ReviewResultSchemaV2 = 2;
inline constexpr std::int64_t ReviewRubricV1 = 1;
inline constexpr std::int64_t ReviewRubricV2 = 2;
inline constexpr std::int64_t ReviewSourcePolicyV1 = 1;
inline constexpr std::int64_t ReviewSourcePolicyV2 = 2;
inline constexpr std::int64_t ReviewRepairPolicyV1 = 1;
inline constexpr std::int64_t ReviewRepairPolicyV2 = 2;
inline constexpr std::int64_t ReviewPlanSchemaV1 = 1;
inline constexpr std::int64_t ReviewRequestEnvelopeV1 = 1;
inline constexpr std::int64_t ReviewStructuredOutputSchemaV1 = 1;

using ReviewStatus = std::string;
inline constexpr std::string_view ReviewStatusComplete = "complete";
inline constexpr std::string_view ReviewStatusDisabled = "disabled";
inline constexpr std::string_view ReviewStatusRejected = "rejected";
inline constexpr std::string_view ReviewStatusIncomplete = "incomplete";
inline constexpr std::string_view ReviewStatusUnavailable = "unavailable";
inline constexpr std::array<std::string_view, 5> ReviewStatuses = {
    ReviewStatusComplete, ReviewStatusDisabled, ReviewStatusRejected, ReviewStatusIncomplete,
    ReviewStatusUnavailable};

// Why a result is not complete.
using ReviewFailureCode = std::string;
inline constexpr std::string_view ReviewFailureTimeout = "review_timeout";
inline constexpr std::string_view ReviewFailureCanceled = "review_canceled";
inline constexpr std::string_view ReviewFailureIncomplete = "review_incomplete";
inline constexpr std::string_view ReviewFailureUnavailable = "review_unavailable";
inline constexpr std::string_view ReviewFailureNoReviewableSource = "no_reviewable_source";
inline constexpr std::string_view ReviewFailureModelInvalid = "review_model_invalid";
inline constexpr std::string_view ReviewFailurePlanMismatch = "review_plan_mismatch";
inline constexpr std::string_view ReviewFailureInvalidSource = "review_invalid_source";
inline constexpr std::string_view ReviewFailurePlanTooLarge = "review_plan_too_large";
inline constexpr std::string_view ReviewFailureInputTooLarge = "review_input_too_large";
inline constexpr std::string_view ReviewFailureBudgetExhausted = "review_budget_exhausted";
inline constexpr std::string_view ReviewFailureSourceTooLarge = "review_source_too_large";
inline constexpr std::string_view ReviewFailureProviderChainFailed = "review_provider_chain_failed";
inline constexpr std::array<std::string_view, 13> ReviewFailureCodes = {
    ReviewFailureTimeout,         ReviewFailureCanceled,        ReviewFailureIncomplete,
    ReviewFailureUnavailable,     ReviewFailureNoReviewableSource, ReviewFailureModelInvalid,
    ReviewFailurePlanMismatch,    ReviewFailureInvalidSource,   ReviewFailurePlanTooLarge,
    ReviewFailureInputTooLarge,   ReviewFailureBudgetExhausted, ReviewFailureSourceTooLarge,
    ReviewFailureProviderChainFailed};

// What was wrong with a model response, named when a repair is requested.
using ReviewValidationCode = std::string;
inline constexpr std::string_view ReviewValidationInvalidJSON = "invalid_json";
inline constexpr std::string_view ReviewValidationUnknownField = "unknown_field";
inline constexpr std::string_view ReviewValidationInvalidSchema = "invalid_schema";
inline constexpr std::string_view ReviewValidationInvalidEvidence = "invalid_evidence";
inline constexpr std::string_view ReviewValidationInvalidReference = "invalid_reference";
inline constexpr std::string_view ReviewValidationResponseTooLarge = "response_too_large";
inline constexpr std::array<std::string_view, 6> ReviewValidationCodes = {
    ReviewValidationInvalidJSON,     ReviewValidationUnknownField,      ReviewValidationInvalidSchema,
    ReviewValidationInvalidEvidence, ReviewValidationInvalidReference, ReviewValidationResponseTooLarge};

// In this order wherever categories are walked.
using ReviewCategory = std::string;
inline constexpr std::string_view ReviewCategoryStructure = "structure";
inline constexpr std::string_view ReviewCategoryErrorHandling = "error_handling";
inline constexpr std::string_view ReviewCategoryReadability = "readability";
inline constexpr std::string_view ReviewCategoryBestPractices = "best_practices";
inline constexpr std::array<std::string_view, 4> ReviewCategories = {
    ReviewCategoryStructure, ReviewCategoryErrorHandling, ReviewCategoryReadability, ReviewCategoryBestPractices};

using ReviewSeverity = std::string;
inline constexpr std::string_view ReviewSeverityMinor = "minor";
inline constexpr std::string_view ReviewSeverityMajor = "major";
inline constexpr std::string_view ReviewSeverityCritical = "critical";
inline constexpr std::array<std::string_view, 3> ReviewSeverities = {ReviewSeverityMinor, ReviewSeverityMajor,
                                                                     ReviewSeverityCritical};

using ReviewConfidence = std::string;
inline constexpr std::string_view ReviewConfidenceLow = "low";
inline constexpr std::string_view ReviewConfidenceMedium = "medium";
inline constexpr std::string_view ReviewConfidenceHigh = "high";
inline constexpr std::array<std::string_view, 3> ReviewConfidences = {ReviewConfidenceLow, ReviewConfidenceMedium,
                                                                      ReviewConfidenceHigh};

using ReviewEvidenceKind = std::string;
inline constexpr std::string_view ReviewEvidenceIssue = "issue";
inline constexpr std::string_view ReviewEvidenceStrength = "strength";
inline constexpr std::array<std::string_view, 2> ReviewEvidenceKinds = {ReviewEvidenceIssue, ReviewEvidenceStrength};

using ReviewVerificationVerdict = std::string;
inline constexpr std::string_view ReviewVerdictSupported = "supported";
inline constexpr std::string_view ReviewVerdictUnsupported = "unsupported";
inline constexpr std::string_view ReviewVerdictUncertain = "uncertain";
inline constexpr std::array<std::string_view, 3> ReviewVerificationVerdicts = {
    ReviewVerdictSupported, ReviewVerdictUnsupported, ReviewVerdictUncertain};

// Qualifies a verdict; valid only together with one (ValidReasonCodeFor).
using ReviewVerificationReasonCode = std::string;
inline constexpr std::string_view ReviewReasonExactSupport = "exact_support";
inline constexpr std::string_view ReviewReasonContradicted = "contradicted";
inline constexpr std::string_view ReviewReasonSpeculative = "speculative";
inline constexpr std::string_view ReviewReasonTaskIrrelevant = "task_irrelevant";
inline constexpr std::string_view ReviewReasonClaimExceedsEvidence = "claim_exceeds_evidence";
inline constexpr std::string_view ReviewReasonCategoryMismatch = "category_mismatch";
inline constexpr std::string_view ReviewReasonInsufficientContext = "insufficient_context";
inline constexpr std::string_view ReviewReasonAmbiguous = "ambiguous";

using ReviewFileRole = std::string;
inline constexpr std::array<std::string_view, 11> ReviewFileRoles = {
    "production", "entrypoint", "test",   "manifest", "documentation", "presentation",
    "generated",  "dependency", "cache",  "binary",   "other"};

using ReviewRelationKind = std::string;
inline constexpr std::array<std::string_view, 4> ReviewRelationKinds = {"import", "adjacent_modules",
                                                                        "entrypoint_module", "manifest_entrypoint"};

// In the order the stages run.
using ReviewStage = std::string;
inline constexpr std::string_view ReviewStageExtraction = "extraction";
inline constexpr std::string_view ReviewStageRelation = "relation";
inline constexpr std::string_view ReviewStageVerification = "verification";
inline constexpr std::string_view ReviewStageAggregation = "aggregation";
inline constexpr std::array<std::string_view, 4> ReviewStages = {ReviewStageExtraction, ReviewStageRelation,
                                                                 ReviewStageVerification, ReviewStageAggregation};

using RubricLevel = std::string;
inline constexpr std::string_view RubricLevelCritical = "critical";
inline constexpr std::string_view RubricLevelPoor = "poor";
inline constexpr std::string_view RubricLevelAdequate = "adequate";
inline constexpr std::string_view RubricLevelGood = "good";
inline constexpr std::string_view RubricLevelExcellent = "excellent";
inline constexpr std::array<std::string_view, 5> RubricLevels = {RubricLevelCritical, RubricLevelPoor,
                                                                 RubricLevelAdequate, RubricLevelGood,
                                                                 RubricLevelExcellent};

bool ValidReviewStatus(std::string_view v);
bool ValidReviewFailureCode(std::string_view v);
bool ValidReviewValidationCode(std::string_view v);
bool ValidReviewCategory(std::string_view v);
bool ValidReviewSeverity(std::string_view v);
bool ValidReviewConfidence(std::string_view v);
bool ValidReviewEvidenceKind(std::string_view v);
bool ValidReviewVerificationVerdict(std::string_view v);
bool ValidReviewFileRole(std::string_view v);
bool ValidReviewRelationKind(std::string_view v);
bool ValidReviewStage(std::string_view v);
bool ValidRubricLevel(std::string_view v);

// Whether the reason code may qualify the verdict: "supported" takes none or
// "exact_support", "uncertain" "insufficient_context" or "ambiguous",
// "unsupported" one of the five refutations; any other verdict takes none.
bool ValidReasonCodeFor(std::string_view code, std::string_view verdict);

// Only a complete review's scores count.
bool RatedReviewStatus(std::string_view status);

// The player's text for a status (also for one that is not a status).
std::string_view ReviewStatusMessage(std::string_view status);

}  // namespace brelvox::reviewcontract
