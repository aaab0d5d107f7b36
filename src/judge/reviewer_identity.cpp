#include "judge/reviewer_identity.h"

#include "base/text.h"
#include "judge/review_log.h"
#include "judge/review_semantics.h"
#include "judge/reviewer.h"
#include "reviewcontract/vocabulary.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

constexpr std::string_view kUnresolved = "reviewer identity is unresolved";
constexpr std::string_view kChainUnavailable = "published AI review provider chain is unavailable";
// The concurrency a published identity names, whatever the reviewer runs
// with: the local setting changes how fast a review runs, not what it is.
constexpr std::int64_t kPublishedConcurrency = 4;

std::string_view modeOrDefault(std::string_view mode) {
  return mode.empty() ? ReviewResponseModeJSONObject : mode;
}

}  // namespace

bool CanExecuteReviewResponseMode(std::string_view active, std::string_view published) {
  active = modeOrDefault(active);
  published = modeOrDefault(published);
  if (active == published) return true;
  return active == ReviewResponseModeJSONSchema && published == ReviewResponseModeJSONObject;
}

std::string WriteReviewerIdentity(const EvaluatorReviewerIdentity& identity) {
  json::Writer w;
  json::write_fields(w, identity);
  return w.take();
}

Result<EvaluatorReviewerIdentity> ReadReviewerIdentity(const json::Value& v) {
  return json::read_fields<EvaluatorReviewerIdentity>(v, "", json::Mode::Lenient);
}

Result<EvaluatorReviewerIdentity> Reviewer::ReviewerIdentity() const {
  if (candidates().empty()) return fail(Error(std::string(kUnresolved)));
  auto limits = rc::ResolveReviewLimits(this->limits());
  if (!limits) return fail(Error(std::string(kUnresolved)));

  EvaluatorReviewerIdentity identity;
  identity.enabled = true;
  identity.pipeline_version = rc::ReviewPipelineV2;
  identity.result_schema_version = rc::ReviewResultSchemaV2;
  identity.rubric_version = rc::ReviewRubricV2;
  identity.source_policy_version = rc::ReviewSourcePolicyV2;
  identity.repair_policy_version = rc::ReviewRepairPolicyV2;
  identity.request_envelope_version = rc::ReviewRequestEnvelopeV1;
  identity.structured_output_schema_version = rc::ReviewStructuredOutputSchemaV1;
  identity.relation_batch_size = relationBatchSize() == 4 ? 4 : 1;
  identity.limits = *limits;
  identity.limits.max_reviewer_concurrency = kPublishedConcurrency;

  std::vector<rc::ReviewCandidateTransport> transports;
  for (const auto& c : candidates()) {
    if (trim_space(c.model).empty() || trim_space(c.endpointID).empty()) {
      return fail(Error(std::string(kUnresolved)));
    }
    EvaluatorReviewerCandidateIdentity published{.provider = c.name,
                                                 .model = c.model,
                                                 .endpoint_id = c.endpointID,
                                                 .response_mode = std::string(modeOrDefault(c.responseMode)),
                                                 .capabilities = c.capabilities};
    transports.push_back(rc::ReviewCandidateTransport{
        .provider = published.provider, .response_mode = published.response_mode, .capabilities = published.capabilities});
    identity.candidates.push_back(std::move(published));
  }
  identity.semantics_digest = V2ReviewSemanticsDigestForCandidates(identity.relation_batch_size, transports);
  reviewLog().debug("[FIX:profile-digest] bound schema-6 review semantics to candidate transports",
                    {{"candidates", static_cast<std::int64_t>(identity.candidates.size())},
                     {"relation_batch_size", identity.relation_batch_size}});
  return identity;
}

Result<Reviewer> publishedReviewer(const Reviewer& reviewer, const EvaluatorReviewerIdentity& identity) {
  if (identity.candidates.empty()) return fail(Error(std::string(kChainUnavailable)));
  reviewerProfile profile = reviewer.profile();
  profile.candidates.clear();
  for (const auto& published : identity.candidates) {
    const reviewCandidate* match = nullptr;
    for (const auto& c : reviewer.candidates()) {
      if (c.name == published.provider && c.model == published.model && c.endpointID == published.endpoint_id &&
          CanExecuteReviewResponseMode(c.responseMode, published.response_mode)) {
        match = &c;
        break;
      }
    }
    if (!match) return fail(Error(std::string(kChainUnavailable)));
    reviewCandidate taken = *match;
    taken.responseMode = std::string(modeOrDefault(published.response_mode));
    taken.capabilities = published.capabilities;
    profile.candidates.push_back(std::move(taken));
  }
  return Reviewer(std::move(profile));
}

reviewOutcome Reviewer::ReviewPublished(const Context& ctx, const EvaluatorReviewerIdentity& identity,
                                        std::string_view taskDescription, std::string_view code,
                                        double testPassRate, std::int64_t maxTokens) const {
  auto published = publishedReviewer(*this, identity);
  if (!published) return reviewOutcome{{}, published.error()};
  return published->ReviewWithTokenBudget(ctx, taskDescription, code, testPassRate, maxTokens);
}

reviewOutcome Reviewer::ReviewPublishedPreparedWithAllowance(const Context& ctx,
                                                             const EvaluatorReviewerIdentity& identity,
                                                             const rc::ReviewRequest& request,
                                                             const rc::PreparedReviewPlan& plan,
                                                             std::int64_t allowance) const {
  auto published = publishedReviewer(*this, identity);
  if (!published) {
    return reviewOutcome{
        v2ReviewFailureResult(request, plan.coverage, rc::ReviewFailureUnavailable, rc::TokenUsage{}, true),
        published.error()};
  }
  return published->ReviewPreparedWithAllowance(ctx, request, plan, allowance);
}

}  // namespace brelvox::judge
