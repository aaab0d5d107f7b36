#include "judge/reviewer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/context.h"
#include "proxy/log_capture.h"
#include "judge/reviewer_errors.h"
#include "taskgen/provider_error.h"

namespace brelvox::judge {
namespace {

using namespace std::chrono_literals;

taskgen::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    if (it == vars.end()) return {"", false};
    return {it->second, true};
  };
}

// Three providers; only alpha declares structured outputs.
ReviewerConfig threeProviders() {
  ReviewerConfig cfg;
  cfg.ProviderList = "alpha, beta,gamma";
  cfg.LookupEnv = env({{"AI_PROVIDER_ALPHA_MODEL", "m1"},
                       {"AI_PROVIDER_ALPHA_BASE_URL", "https://alpha.example/v1"},
                       {"AI_PROVIDER_ALPHA_API_KEY", "k1"},
                       {"AI_PROVIDER_ALPHA_CAPABILITIES", "structured_outputs"},
                       {"AI_PROVIDER_BETA_MODEL", "m2"},
                       {"AI_PROVIDER_BETA_BASE_URL", "https://beta.example/v1"},
                       {"AI_PROVIDER_BETA_API_KEY", "k2"},
                       {"AI_PROVIDER_GAMMA_MODEL", "m3"},
                       {"AI_PROVIDER_GAMMA_BASE_URL", "https://gamma.example/v1"},
                       {"AI_PROVIDER_GAMMA_API_KEY", "k3"}});
  return cfg;
}

std::string outcome(const Result<ResolvedReviewerConfig>& r) { return r ? "ok" : r.error().text(); }

TEST(ReviewerConfig, Defaults) {
  ReviewerConfig cfg;
  cfg.LookupEnv = env({});
  auto r = ResolveReviewerConfig(cfg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Available);
  EXPECT_EQ(r->UnavailableReason, "AI_REVIEW_PROVIDERS is not configured");
  EXPECT_EQ(r->Timeout, 180s);
  EXPECT_EQ(r->ProviderTimeout, 0s);
  EXPECT_EQ(r->FirstResponseTimeout, 60s);
  EXPECT_EQ(r->Limits, reviewcontract::DefaultReviewLimits());
  EXPECT_EQ(r->RelationBatchSize, 1);
  auto reviewer = NewConfiguredReviewer(cfg);
  ASSERT_FALSE(reviewer);
  EXPECT_EQ(reviewer.error().text(), "AI code review provider is not available");
}

TEST(ReviewerConfig, LimitTexts) {
  struct Case {
    std::string value;
    std::string outcome;
    std::int64_t chunks;
  } cases[] = {
      {" 64 ", "ok", 64},
      {"+64", "ok", 64},
      {" 4 ", "ok", 4},
      {"04", "ok", 4},
      {"", "ok", 64},
      {"0", "AI_REVIEW_MAX_CHUNKS must be a positive integer", 0},
      {"-5", "AI_REVIEW_MAX_CHUNKS must be a positive integer", 0},
      {"1e3", "AI_REVIEW_MAX_CHUNKS must be a positive integer", 0},
      {"64k", "AI_REVIEW_MAX_CHUNKS must be a positive integer", 0},
      {"+", "AI_REVIEW_MAX_CHUNKS must be a positive integer", 0},
      {"+-5", "AI_REVIEW_MAX_CHUNKS must be a positive integer", 0},
      {"99999999999999999999", "AI_REVIEW_MAX_CHUNKS must be a positive integer", 0},
      {"65", "invalid AI review limits: max_chunks is outside allowed bounds", 0},
  };
  for (const auto& c : cases) {
    ReviewerConfig cfg;
    cfg.LookupEnv = env({});
    cfg.MaxChunks = c.value;
    auto r = ResolveReviewerConfig(cfg);
    EXPECT_EQ(outcome(r), c.outcome) << "[" << c.value << "]";
    if (r) {
      EXPECT_EQ(r->Limits.max_chunks, c.chunks) << c.value;
    }
  }

  ReviewerConfig cfg;
  cfg.LookupEnv = env({});
  cfg.SourceChunkBytes = "4096";
  cfg.MaxEligibleBytes = "4095";
  EXPECT_EQ(outcome(ResolveReviewerConfig(cfg)), "invalid AI review limits: max_eligible_bytes is outside allowed bounds");
  // Time-outs are resolved first.
  cfg.Timeout = "soon";
  EXPECT_EQ(outcome(ResolveReviewerConfig(cfg)), "AI_REVIEW_TIMEOUT must be a positive duration");
  cfg = ReviewerConfig{};
  cfg.LookupEnv = env({});
  cfg.MaxChunks = "zero";
  cfg.MaxReviewerConcurrency = "0";
  EXPECT_EQ(outcome(ResolveReviewerConfig(cfg)), "AI_REVIEW_MAX_CHUNKS must be a positive integer");
}

// The variable at fault is named in the error's hidden cause and in the log.
TEST(ReviewerConfig, ARefusedSettingNamesItsVariable) {
  struct Case {
    std::string variable;
    std::string value;
    std::string text;
    void (*set)(ReviewerConfig&, const std::string&);
  };
  const Case cases[] = {
      {"AI_REVIEW_MAX_CHUNKS", "abc", "AI_REVIEW_MAX_CHUNKS must be a positive integer",
       [](ReviewerConfig& c, const std::string& v) { c.MaxChunks = v; }},
      {"AI_REVIEW_MAX_CHUNKS", "65", "invalid AI review limits: max_chunks is outside allowed bounds",
       [](ReviewerConfig& c, const std::string& v) { c.MaxChunks = v; }},
      {"AI_REVIEW_MAX_ELIGIBLE_BYTES", "1", "invalid AI review limits: max_eligible_bytes is outside allowed bounds",
       [](ReviewerConfig& c, const std::string& v) { c.MaxEligibleBytes = v; }},
      {"AI_REVIEW_RELATION_BATCH_SIZE", "3", "AI_REVIEW_RELATION_BATCH_SIZE must be 1 or 4",
       [](ReviewerConfig& c, const std::string& v) { c.RelationBatchSize = v; }},
      {"AI_REVIEW_FIRST_RESPONSE_TIMEOUT", "never", "AI_REVIEW_FIRST_RESPONSE_TIMEOUT must be a positive duration",
       [](ReviewerConfig& c, const std::string& v) { c.FirstResponseTimeout = v; }},
      {"AI_REVIEW_PROVIDERS", ",a", "AI provider entry 1 is empty",
       [](ReviewerConfig& c, const std::string& v) { c.ProviderList = v; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    proxy::testing::LogCapture logs;
    ReviewerConfig cfg;
    cfg.LookupEnv = env({});
    c.set(cfg, c.value);
    auto r = ResolveReviewerConfig(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    const auto* fault = r.error().as<taskgen::ConfigVariableFault>();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->variable, c.variable);
    auto warned = logs.find("AI configuration variable rejected");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].attr("variable"), c.variable);
  }
}

TEST(ReviewerConfig, RelationBatchSize) {
  for (auto [value, expected] : {std::pair<std::string, std::string>{" 4 ", "4"}, {"1", "1"}, {"", "1"},
                                 {"2", ""}, {"04", ""}, {"four", ""}}) {
    ReviewerConfig cfg;
    cfg.LookupEnv = env({});
    cfg.RelationBatchSize = value;
    auto r = ResolveReviewerConfig(cfg);
    if (expected.empty()) {
      EXPECT_EQ(outcome(r), "AI_REVIEW_RELATION_BATCH_SIZE must be 1 or 4") << value;
    } else {
      ASSERT_TRUE(r) << value;
      EXPECT_EQ(std::to_string(r->RelationBatchSize), expected);
    }
  }
}

TEST(ReviewerConfig, CandidatesFollowTheProviders) {
  auto all = NewConfiguredReviewer(threeProviders());
  ASSERT_TRUE(all) << all.error().text();
  const auto& candidates = (*all)->candidates();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].name, "alpha");
  EXPECT_EQ(candidates[0].responseMode, "json_schema");
  EXPECT_EQ(candidates[0].capabilities, std::vector<std::string>{"structured_outputs"});
  EXPECT_EQ(candidates[1].name, "beta");
  EXPECT_EQ(candidates[1].responseMode, "json_object");
  EXPECT_EQ(candidates[2].name, "gamma");
  EXPECT_NE(candidates[2].client, nullptr);
  EXPECT_EQ(&(*all)->limiter(), &processReviewProviderLimiter());
  EXPECT_EQ((*all)->reviewProviderTimeout(), 180s);
  EXPECT_EQ((*all)->reviewFirstResponseTimeout(), 60s);

  auto cfg = threeProviders();
  cfg.SelectedProvider = "beta";
  cfg.ProviderTimeout = "30s";
  auto one = NewConfiguredReviewer(cfg);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ((*one)->candidates().size(), 1u);
  EXPECT_EQ((*one)->candidates()[0].name, "beta");
  EXPECT_EQ((*one)->reviewProviderTimeout(), 30s);

  auto limits = reviewcontract::DefaultReviewLimits();
  auto providers = ResolveReviewerConfig(threeProviders())->Providers;
  EXPECT_EQ(NewReviewerWithProfile(providers, 1s, 0s, 0s, limits, 2).error().text(),
            "AI review relation batch size must be 1 or 4");
  limits.max_chunks = 100;
  EXPECT_EQ(NewReviewerWithProfile(providers, 1s, 0s, 0s, limits, 1).error().text(),
            "invalid AI review limits: max_chunks is outside allowed bounds");
  EXPECT_EQ(NewReviewerWithProfile({}, 1s, 0s, 0s, limits, 1).error().text(),
            "AI code review provider is not available");
}

TEST(ReviewerErrors, ChainText) {
  ReviewerChainError chain{{{"alpha", "http", "extraction", 1, 1, std::nullopt},
                            {"beta", "timeout", "relation", 2, 3, std::nullopt}}};
  EXPECT_EQ(chain.Error(), "code review failed for all providers: alpha(http), beta(timeout)");
  EXPECT_EQ(ReviewerChainError{}.Error(), "code review failed for all providers: ");
  EXPECT_EQ((ReviewerAttemptError{" Alpha", "canceled", "", 0, 0, std::nullopt}.Error()), "invalid(unknown)");

  ReviewerChainError ten;
  for (int i = 0; i < 10; ++i) ten.Attempts.push_back({"p" + std::to_string(i), "http", "", 0, 1, std::nullopt});
  EXPECT_EQ(ten.Error(), "code review failed for all providers: p0(http), p1(http), p2(http), p3(http), p4(http), "
                         "p5(http), p6(http), p7(http), 2 more");
}

TEST(ReviewerErrors, CausesAndRetryability) {
  const auto permanent = taskgen::newProviderHTTPError("chat completion", 401);
  const auto temporary = taskgen::newProviderHTTPError("chat completion", 503);
  ReviewerChainError chain{{{"alpha", "http", "", 0, 1, permanent}, {"beta", "timeout", "", 0, 1,
                                                                      Error(kDeadlineExceeded)}}};
  EXPECT_TRUE(chain.toError().is(kDeadlineExceeded));
  EXPECT_NE(chain.toError().as<ReviewerAttemptError>(), nullptr);
  EXPECT_TRUE(chain.RetryableEvaluation());  // the deadline is not a provider error

  chain.Attempts[1].cause = permanent;
  EXPECT_FALSE(chain.RetryableEvaluation());
  chain.Attempts[1].cause = temporary;
  EXPECT_TRUE(chain.RetryableEvaluation());
  chain.Attempts[1].cause.reset();
  EXPECT_TRUE(chain.RetryableEvaluation());
  EXPECT_TRUE(ReviewerChainError{}.RetryableEvaluation());
}

}  // namespace
}  // namespace brelvox::judge
