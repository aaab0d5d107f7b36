#include "judge/reviewer_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "judge/review_semantics.h"
#include "judge/reviewer.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using namespace std::chrono_literals;

// Answers every call with the same scores and counts the calls.
class countingClient : public reviewJSONClient {
 public:
  taskgen::ChatResult ChatJSONOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                            std::int64_t maxTokens) const override {
    return ChatJSONWithUsage(ctx, system, user, maxTokens);
  }
  taskgen::ChatResult ChatJSONWithUsage(const Context&, std::string_view, std::string_view,
                                        std::int64_t) const override {
    ++calls;
    return taskgen::ChatResult{
        R"({"overall_score":50,"structure":50,"error_handling":50,"readability":50,"best_practices":50,"feedback":"ok"})",
        {10, 0, 5},
        true,
        std::nullopt};
  }
  mutable std::atomic<int> calls{0};
};

struct Fixture {
  reviewProviderCallLimiter limiter;
  std::shared_ptr<countingClient> alphaClient = std::make_shared<countingClient>();
  std::shared_ptr<countingClient> betaClient = std::make_shared<countingClient>();
  reviewerProfile profile;

  Fixture() {
    profile.timeout = 90s;
    profile.providerTimeout = 20s;
    profile.firstResponseTimeout = 15s;
    profile.limits = rc::DefaultReviewLimits();
    profile.limits.max_reviewer_concurrency = 2;
    profile.relationBatchSize = 4;
    profile.limiter = &limiter;
    profile.candidates = {
        reviewCandidate{.name = "alpha",
                        .model = "m1",
                        .endpointID = "https://alpha.example/v1",
                        .responseMode = "json_schema",
                        .capabilities = {"structured_outputs"},
                        .client = alphaClient},
        reviewCandidate{.name = "beta",
                        .model = "m2",
                        .endpointID = "https://beta.example/v1",
                        .responseMode = "",
                        .capabilities = {},
                        .client = betaClient},
    };
  }
  Reviewer reviewer() const { return Reviewer(profile); }
};

EvaluatorReviewerCandidateIdentity published(std::string provider, std::string model, std::string endpoint,
                                             std::string mode, std::vector<std::string> capabilities = {}) {
  return {std::move(provider), std::move(model), std::move(endpoint), std::move(mode), std::move(capabilities)};
}

TEST(ReviewerIdentity, FromTheConfiguration) {
  Fixture f;
  auto id = f.reviewer().ReviewerIdentity();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(id->enabled);
  EXPECT_EQ(id->candidates,
            (std::vector<EvaluatorReviewerCandidateIdentity>{
                published("alpha", "m1", "https://alpha.example/v1", "json_schema", {"structured_outputs"}),
                published("beta", "m2", "https://beta.example/v1", "json_object")}));
  EXPECT_EQ(id->pipeline_version, 2);
  EXPECT_EQ(id->result_schema_version, 2);
  EXPECT_EQ(id->rubric_version, 2);
  EXPECT_EQ(id->source_policy_version, 2);
  EXPECT_EQ(id->repair_policy_version, 2);
  EXPECT_EQ(id->request_envelope_version, 1);
  EXPECT_EQ(id->structured_output_schema_version, 1);
  EXPECT_EQ(id->relation_batch_size, 4);
  auto limits = rc::DefaultReviewLimits();
  limits.max_reviewer_concurrency = 4;  // published as 4 whatever runs locally
  EXPECT_EQ(id->limits, limits);
  EXPECT_EQ(id->provider, "");
  EXPECT_EQ(id->semantics_digest,
            V2ReviewSemanticsDigestForCandidates(
                4, {{"alpha", "json_schema", {"structured_outputs"}}, {"beta", "json_object", {}}}));
  // The digest follows the transports, not the names.
  f.profile.candidates[1].responseMode = "json_schema";
  EXPECT_NE(f.reviewer().ReviewerIdentity()->semantics_digest, id->semantics_digest);
  f.profile.relationBatchSize = 1;
  EXPECT_EQ(f.reviewer().ReviewerIdentity()->relation_batch_size, 1);

  // Written with its keys in order, empty ones left out, and read back.
  const std::string text = WriteReviewerIdentity(*id);
  EXPECT_TRUE(text.starts_with(
      R"({"enabled":true,"candidates":[{"provider":"alpha","model":"m1","endpoint_id":"https://alpha.example/v1",)"
      R"("response_mode":"json_schema","capabilities":["structured_outputs"]},{"provider":"beta","model":"m2",)"
      R"("endpoint_id":"https://beta.example/v1","response_mode":"json_object"}],"pipeline_version":2,)"))
      << text;
  EXPECT_NE(text.find(R"(,"relation_batch_size":4,"semantics_digest":")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("max_pipeline_tokens":8589934592,"max_reviewer_concurrency":4}})")) << text;
  auto read = ReadReviewerIdentity(*json::parse(text));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, *id);
  EXPECT_EQ(WriteReviewerIdentity(EvaluatorReviewerIdentity{}).substr(0, 26), R"({"enabled":false,"limits":)");
}

TEST(ReviewerIdentity, Unresolved) {
  for (const auto& change : std::vector<std::function<void(reviewerProfile&)>>{
           [](reviewerProfile& p) { p.candidates.clear(); },
           [](reviewerProfile& p) { p.candidates[1].model = "  "; },
           [](reviewerProfile& p) { p.candidates[0].endpointID = ""; },
           [](reviewerProfile& p) { p.limits.max_chunks = -1; },
       }) {
    Fixture f;
    change(f.profile);
    auto id = f.reviewer().ReviewerIdentity();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "reviewer identity is unresolved");
  }
}

TEST(ReviewerIdentity, ResponseModes) {
  EXPECT_TRUE(CanExecuteReviewResponseMode("json_object", "json_object"));
  EXPECT_TRUE(CanExecuteReviewResponseMode("", "json_object"));
  EXPECT_TRUE(CanExecuteReviewResponseMode("json_object", ""));
  EXPECT_TRUE(CanExecuteReviewResponseMode("json_schema", "json_schema"));
  EXPECT_TRUE(CanExecuteReviewResponseMode("json_schema", "json_object"));
  EXPECT_TRUE(CanExecuteReviewResponseMode("json_schema", ""));
  EXPECT_FALSE(CanExecuteReviewResponseMode("json_object", "json_schema"));
  EXPECT_FALSE(CanExecuteReviewResponseMode("", "json_schema"));
  EXPECT_FALSE(CanExecuteReviewResponseMode("text", "json_object"));
}

TEST(PublishedReviewer, MatchesConfiguredCandidates) {
  Fixture f;
  const Reviewer reviewer = f.reviewer();
  EvaluatorReviewerIdentity id;
  // A json_object candidate served by the configured json_schema one, the
  // same candidate twice, the published order kept.
  id.candidates = {published("beta", "m2", "https://beta.example/v1", ""),
                   published("alpha", "m1", "https://alpha.example/v1", "json_object", {"x"}),
                   published("beta", "m2", "https://beta.example/v1", "json_object")};
  auto p = publishedReviewer(reviewer, id);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->candidates().size(), 3u);
  EXPECT_EQ(p->candidates()[0].name, "beta");
  EXPECT_EQ(p->candidates()[0].responseMode, "json_object");
  EXPECT_EQ(p->candidates()[1].name, "alpha");
  EXPECT_EQ(p->candidates()[1].responseMode, "json_object");
  EXPECT_EQ(p->candidates()[1].capabilities, std::vector<std::string>{"x"});
  EXPECT_EQ(p->candidates()[1].client, f.profile.candidates[0].client);
  EXPECT_EQ(p->candidates()[2].name, "beta");
  EXPECT_EQ(p->timeout(), 90s);
  EXPECT_EQ(p->reviewProviderTimeout(), 20s);
  EXPECT_EQ(p->reviewFirstResponseTimeout(), 15s);
  EXPECT_EQ(p->limits(), reviewer.limits());
  EXPECT_EQ(&p->limiter(), &f.limiter);
  EXPECT_EQ(p->relationBatchSize(), 4);

  // The single-call review asks only the published candidates.
  id.candidates = {published("beta", "m2", "https://beta.example/v1", "json_object")};
  auto out = reviewer.ReviewPublished(Context::background(), id, "t", "c", 1, 0);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.provider, "beta");
  EXPECT_EQ(f.alphaClient->calls, 0);
  EXPECT_EQ(f.betaClient->calls, 1);
}

TEST(PublishedReviewer, Unavailable) {
  Fixture f;
  const Reviewer reviewer = f.reviewer();
  const std::vector<std::vector<EvaluatorReviewerCandidateIdentity>> chains = {
      {},
      // A json_object candidate cannot serve a published json_schema one.
      {published("beta", "m2", "https://beta.example/v1", "json_schema")},
      {published("alpha", "m1", "https://alpha.example/v1/", "json_schema")},
      {published("Alpha", "m1", "https://alpha.example/v1", "json_schema")},
      {published("alpha", "m1", "https://alpha.example/v1", "json_schema"),
       published("gamma", "m3", "https://gamma.example/v1", "")},
  };
  for (const auto& chain : chains) {
    EvaluatorReviewerIdentity id;
    id.candidates = chain;
    auto p = publishedReviewer(reviewer, id);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "published AI review provider chain is unavailable");

    auto out = reviewer.ReviewPublished(Context::background(), id, "t", "c", 1, 0);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text(), "published AI review provider chain is unavailable");
    EXPECT_EQ(out.result, rc::ReviewResult{});

    rc::ReviewRequest request;
    request.pipeline_version = request.result_schema_version = request.rubric_version =
        request.source_policy_version = request.repair_policy_version = 2;
    rc::PreparedReviewPlan plan;
    plan.coverage.eligible_files = 3;
    plan.coverage.total_chunks = 2;
    auto prepared = reviewer.ReviewPublishedPreparedWithAllowance(Context::background(), id, request, plan, 100);
    ASSERT_TRUE(prepared.err);
    EXPECT_EQ(prepared.err->text(), "published AI review provider chain is unavailable");
    EXPECT_EQ(prepared.result.status, "unavailable");
    EXPECT_EQ(prepared.result.failure_code, "review_unavailable");
    EXPECT_EQ(prepared.result.schema_version, 2);
    EXPECT_EQ(prepared.result.pipeline_version, 2);
    EXPECT_EQ(prepared.result.coverage, plan.coverage);
    EXPECT_EQ(prepared.result.usage, rc::TokenUsage{});
    EXPECT_TRUE(prepared.result.usage_known);
  }
  EXPECT_EQ(f.alphaClient->calls + f.betaClient->calls, 0);
}

}  // namespace
}  // namespace brelvox::judge
