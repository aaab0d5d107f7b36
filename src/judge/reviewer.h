#pragma once
// The configured reviewer: an ordered chain of one to eight model-provider
// candidates, the resolved review limits, three time-outs and a relation
// batch size, read from the AI_REVIEW_* environment (or settings given by a
// caller). A reviewer is never changed after it is built, so one reviewer may
// serve concurrent reviews; all reviewers share the process-wide provider
// call limiter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "judge/call_limiter.h"
#include "judge/review_candidate.h"
#include "judge/review_executor.h"
#include "judge/reviewer_identity.h"
#include "reviewcontract/records.h"
#include "taskgen/provider_config.h"

namespace brelvox::judge {

inline constexpr std::chrono::nanoseconds DefaultReviewTimeout = std::chrono::seconds(180);
inline constexpr std::chrono::nanoseconds DefaultReviewFirstResponseTimeout = std::chrono::seconds(60);
inline constexpr std::size_t MaxReviewCandidates = 8;

// The settings as read, each a text.
struct ReviewerConfig {
  std::string ProviderList;
  std::vector<taskgen::OpenAIProvider> Providers;  // used instead of ProviderList when given
  std::string SelectedProvider;
  std::string ModelOverride;
  std::string Timeout;
  std::string ProviderTimeout;
  std::string FirstResponseTimeout;
  taskgen::EnvLookup LookupEnv;
  std::string SourceChunkBytes;
  std::string MaxEligibleBytes;
  std::string MaxChunks;
  std::string MaxPromptInputTokens;
  std::string ExtractionOutputTokens;
  std::string RelationOutputTokens;
  std::string VerificationOutputTokens;
  std::string AggregationOutputTokens;
  std::string MaxPipelineTokens;
  std::string MaxReviewerConcurrency;
  std::string RelationBatchSize;
};

struct ResolvedReviewerConfig {
  ReviewerConfig Config;
  std::vector<taskgen::OpenAIProvider> Providers;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ProviderTimeout{0};
  std::chrono::nanoseconds FirstResponseTimeout{0};
  reviewcontract::ReviewLimits Limits;
  std::int64_t RelationBatchSize = 0;
  bool Available = false;
  std::string UnavailableReason;
};

// Everything a reviewer is built from once its clients exist.
struct reviewerProfile {
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds providerTimeout{0};
  std::chrono::nanoseconds firstResponseTimeout{0};
  reviewcontract::ReviewLimits limits;
  std::int64_t relationBatchSize = 1;
  std::vector<reviewCandidate> candidates;
  reviewProviderCallLimiter* limiter = nullptr;  // null: the process-wide one
};

// The single-call review, as a reviewer offers it to its users.
class CodeReviewer {
 public:
  virtual ~CodeReviewer() = default;
  // The result always carries the usage spent; on failure the error says
  // why.
  virtual reviewOutcome Review(const Context& ctx, std::string_view taskDescription, std::string_view code,
                               double testPassRate) const = 0;
};

class Reviewer : public CodeReviewer {
 public:
  explicit Reviewer(reviewerProfile profile);

  // The bound of one candidate attempt: the provider time-out when set, else
  // the review time-out.
  std::chrono::nanoseconds reviewProviderTimeout() const;
  // How long a call may wait for the first part of its answer (60 s unless
  // set).
  std::chrono::nanoseconds reviewFirstResponseTimeout() const;

  std::chrono::nanoseconds timeout() const { return profile_.timeout; }
  const reviewcontract::ReviewLimits& limits() const { return profile_.limits; }
  std::int64_t relationBatchSize() const { return profile_.relationBatchSize; }
  const std::vector<reviewCandidate>& candidates() const { return profile_.candidates; }
  reviewProviderCallLimiter& limiter() const { return *profile_.limiter; }
  const reviewerProfile& profile() const { return profile_; }

  // The single-call review without a token budget.
  reviewOutcome Review(const Context& ctx, std::string_view taskDescription, std::string_view code,
                       double testPassRate) const override;
  // Candidates in order, each once, until one answers; a budget above 0 is
  // shared out among the candidates (a candidate whose share is 0 fails
  // without a call). A failed review's result holds only the usage spent.
  reviewOutcome ReviewWithTokenBudget(const Context& ctx, std::string_view taskDescription, std::string_view code,
                                      double testPassRate, std::int64_t maxTokens) const;

  // What this configuration is published as: versions, limits, candidates
  // and the semantics digest over their transports.
  Result<EvaluatorReviewerIdentity> ReviewerIdentity() const;
  // The single-call review with only the published candidates, in the
  // published order; fails without a result when one cannot be served.
  reviewOutcome ReviewPublished(const Context& ctx, const EvaluatorReviewerIdentity& identity,
                                std::string_view taskDescription, std::string_view code, double testPassRate,
                                std::int64_t maxTokens) const;
  // A sealed plan run with only the published candidates; when they cannot
  // be served, a "review_unavailable" result with the plan's coverage.
  reviewOutcome ReviewPublishedPreparedWithAllowance(const Context& ctx, const EvaluatorReviewerIdentity& identity,
                                                     const reviewcontract::ReviewRequest& request,
                                                     const reviewcontract::PreparedReviewPlan& plan,
                                                     std::int64_t allowance) const;

  // A sealed plan for the request with this reviewer's limits (whatever the
  // request carried) and candidate count.
  Result<reviewcontract::PreparedReviewPlan> PrepareReviewPlan(const reviewcontract::ReviewRequest& request) const;

  // Runs a sealed plan with at most its whole reservation, stages in
  // parallel.
  reviewOutcome ReviewPrepared(const Context& ctx, const reviewcontract::ReviewRequest& request,
                               const reviewcontract::PreparedReviewPlan& plan) const;
  // With an explicit token allowance; stages run serially unless it is the
  // plan's whole reservation.
  reviewOutcome ReviewPreparedWithAllowance(const Context& ctx, const reviewcontract::ReviewRequest& request,
                                            const reviewcontract::PreparedReviewPlan& plan,
                                            std::int64_t allowance) const;

 private:
  reviewerProfile profile_;
};

// The reviewer with only the published candidates, in the published order,
// each the first configured one with the same provider, model and endpoint
// whose response mode can serve the published one; it keeps the time-outs,
// limits and limiter.
Result<Reviewer> publishedReviewer(const Reviewer& reviewer, const EvaluatorReviewerIdentity& identity);

// Reads each AI_REVIEW_* variable once; never fails.
ReviewerConfig ReviewerConfigFromEnv();

// Time-outs, then limits, then the batch size, then the providers and their
// selection; the first refusal ends it. No configured provider is not an
// error: Available is false.
Result<ResolvedReviewerConfig> ResolveReviewerConfig(const ReviewerConfig& cfg);

Result<std::shared_ptr<Reviewer>> NewConfiguredReviewer(const ReviewerConfig& cfg);

Result<std::shared_ptr<Reviewer>> NewReviewerWithProfile(const std::vector<taskgen::OpenAIProvider>& providers,
                                                         std::chrono::nanoseconds timeout,
                                                         std::chrono::nanoseconds providerTimeout,
                                                         std::chrono::nanoseconds firstResponseTimeout,
                                                         const reviewcontract::ReviewLimits& limits,
                                                         std::int64_t relationBatchSize);

}  // namespace brelvox::judge
