#include "judge/single_call_review.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "judge/reviewer.h"
#include "judge/reviewer_errors.h"
#include "reviewcontract/review_limits.h"
#include "support/fake_chat_server.h"
#include "taskgen/provider_error.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using namespace std::chrono_literals;

constexpr std::string_view kAnswer =
    R"({"overall_score":60,"structure":60,"error_handling":60,"readability":60,"best_practices":60,"feedback":"Too long."})";

// Answers from a script in order (then a default), remembering each call.
class scriptedClient : public reviewJSONClient {
 public:
  struct call {
    std::string system;
    std::string user;
    std::int64_t maxTokens;
  };

  explicit scriptedClient(std::deque<taskgen::ChatResult> answers = {}) : answers_(std::move(answers)) {}

  taskgen::ChatResult ChatJSONOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                            std::int64_t maxTokens) const override {
    return ChatJSONWithUsage(ctx, system, user, maxTokens);
  }
  taskgen::ChatResult ChatJSONWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                        std::int64_t maxTokens) const override {
    std::unique_lock lock(mu_);
    calls_.push_back({std::string(system), std::string(user), maxTokens});
    if (waitForEnd_) {
      lock.unlock();
      ctx.wait();
    }
    if (ctx.done()) return failure(*ctx.err());
    if (answers_.empty()) return answer(std::string(kAnswer));
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }

  static taskgen::ChatResult answer(std::string content, taskgen::ChatUsage usage = {100, 0, 20}, bool known = true) {
    return taskgen::ChatResult{std::move(content), usage, known, std::nullopt};
  }
  static taskgen::ChatResult failure(brelvox::Error err, taskgen::ChatUsage usage = {10, 0, 0}, bool known = true) {
    return taskgen::ChatResult{"", usage, known, std::move(err)};
  }

  // Every call waits until its context ends.
  void hang() { waitForEnd_ = true; }
  std::vector<call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<taskgen::ChatResult> answers_;
  mutable std::vector<call> calls_;
  bool waitForEnd_ = false;
};

reviewCandidate candidate(std::string name, std::shared_ptr<scriptedClient> client,
                          std::string mode = "json_object", std::vector<std::string> capabilities = {}) {
  return reviewCandidate{.name = name,
                         .model = "model-" + name,
                         .endpointID = "https://" + name + ".example/v1",
                         .responseMode = std::move(mode),
                         .capabilities = std::move(capabilities),
                         .client = std::move(client)};
}

struct Chain {
  reviewProviderCallLimiter limiter;
  std::vector<std::shared_ptr<scriptedClient>> clients;
  reviewerProfile profile;

  explicit Chain(std::vector<std::deque<taskgen::ChatResult>> scripts) {
    profile.timeout = 30s;
    profile.limits = rc::DefaultReviewLimits();
    profile.limiter = &limiter;
    static const char* names[] = {"alpha", "beta", "gamma"};
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      clients.push_back(std::make_shared<scriptedClient>(std::move(scripts[i])));
      profile.candidates.push_back(candidate(names[i], clients.back()));
    }
  }
  Reviewer reviewer() const { return Reviewer(profile); }
};

std::string causeText(const brelvox::Error& err) {
  const auto* pe = err.as<taskgen::ProviderError>();
  return pe && pe->cause ? pe->cause->text() : "";
}

TEST(SingleCallReview, TokenBudgetCeilings) {
  using v = std::vector<std::int64_t>;
  EXPECT_EQ(tokenBudgetCeilings(10, 3), (v{4, 3, 3}));
  EXPECT_EQ(tokenBudgetCeilings(2, 3), (v{1, 1, 0}));
  EXPECT_EQ(tokenBudgetCeilings(9, 3), (v{3, 3, 3}));
  EXPECT_EQ(tokenBudgetCeilings(0, 2), (v{0, 0}));
  EXPECT_EQ(tokenBudgetCeilings(-7, 2), (v{0, 0}));
  EXPECT_EQ(tokenBudgetCeilings(INT64_MAX, 2), (v{INT64_MAX / 2 + 1, INT64_MAX / 2}));
  EXPECT_EQ(tokenBudgetCeilings(5, 0), v{});
}

TEST(SingleCallReview, Decode) {
  struct row {
    const char* name;
    std::string response;
    std::string error;  // the cause inside the output_decode error; empty: decoded
    bool decoded() const { return error.empty(); }
  };
  const std::vector<row> rows = {
      {"plain", std::string(kAnswer), ""},
      {"white space around", "\n  " + std::string(kAnswer) + "\n", ""},
      {"prose around", "Here is my review:\n" + std::string(kAnswer) + "\nThanks!", ""},
      {"fenced", "```json\n" + std::string(kAnswer) + "\n```", ""},
      {"null counts as present",
       R"({"overall_score":null,"structure":1,"error_handling":1,"readability":1,"best_practices":1,"feedback":""})",
       ""},
      {"missing feedback",
       R"({"overall_score":1,"structure":1,"error_handling":1,"readability":1,"best_practices":1})",
       "missing required field feedback"},
      {"missing fields are named in order", R"(note {"feedback":"x","readability":1})",
       "missing required field overall_score"},
      {"a case variant is not the field",
       R"({"Overall_Score":1,"structure":1,"error_handling":1,"readability":1,"best_practices":1,"feedback":""})",
       "missing required field overall_score"},
      {"not an object", "[1,2]", "review result is not a JSON object"},
      {"a score of the wrong type",
       R"({"overall_score":1,"structure":"high","error_handling":1,"readability":1,"best_practices":1,"feedback":""})",
       "structure: expected number"},
      {"no JSON at all", "I cannot review this.", "syntax error"},
  };
  for (const auto& row : rows) {
    auto r = decodeReviewResult(row.response);
    if (row.decoded()) {
      EXPECT_TRUE(r) << row.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(taskgen::ProviderErrorClass(r.error()), "output_decode") << row.name;
    EXPECT_EQ(taskgen::ProviderErrorOperation(r.error()), "decode review result") << row.name;
    EXPECT_NE(causeText(r.error()).find(row.error), std::string::npos) << row.name << ": " << causeText(r.error());
  }
}

// Only the five scores and the feedback are taken: an answer steered by the
// code under review cannot mark the review skipped, change its status or
// add findings, a provider or usage.
TEST(SingleCallReview, DecodeTakesOnlyScoresAndFeedback) {
  auto r = decodeReviewResult(
      R"({"overall_score":55.5,"structure":50,"error_handling":60,"readability":70,"best_practices":40,)"
      R"("feedback":"Globals everywhere.","status":"unavailable","failure_code":"review_timeout","skipped":true,)"
      R"("skip_reason":"x","findings":[{"id":"f1"}],"provider":"evil","model":"m","usage":{"input":1},)"
      R"("usage_known":true,"estimated_cost":9,"cost_known":true,"schema_version":2,"pipeline_version":2})");
  ASSERT_TRUE(r) << r.error().text();
  rc::ReviewResult want;
  want.overall_score = 55.5;
  want.structure = 50;
  want.error_handling = 60;
  want.readability = 70;
  want.best_practices = 40;
  want.feedback = "Globals everywhere.";
  EXPECT_EQ(*r, want);
}

rc::ReviewResult scores(double overall, double s, double e, double r, double b, std::string feedback = "fb") {
  rc::ReviewResult out;
  out.overall_score = overall;
  out.structure = s;
  out.error_handling = e;
  out.readability = r;
  out.best_practices = b;
  out.feedback = std::move(feedback);
  return out;
}

TEST(SingleCallReview, PostProcess) {
  struct row {
    const char* name;
    rc::ReviewResult in;
    double rate;
    rc::ReviewResult want;
  };
  const std::string capped = " [Score capped: outlier detection]";
  const std::string recalculated = " [Score recalculated: consistency check]";
  const std::vector<row> rows = {
      {"outliers capped once", scores(95, 95, 95, 95, 95), -1, scores(80, 80, 80, 80, 80, "fb" + capped)},
      {"consistency", scores(20, 80, 80, 80, 80), -1, scores(80, 80, 80, 80, 80, "fb" + recalculated)},
      {"no tests leaves steps 1 to 3", scores(62, 70, 50, 60, 65), -1, scores(62, 70, 50, 60, 65)},
      {"not a number is no tests", scores(62, 70, 50, 60, 65), std::nan(""), scores(62, 70, 50, 60, 65)},
      {"no test passed", scores(70, 70, 70, 70, 70), 0,
       scores(40, 50, 70, 70, 50, "fb [Cross-validated with tests: 0% pass rate]")},
      {"under half passed", scores(70, 75, 70, 70, 72), 0.25,
       scores(60, 70, 70, 70, 70, "fb [Cross-validated with tests: 25% pass rate]")},
      {"above the weighted score", scores(75, 70, 70, 70, 70), 0.8,
       scores(70, 70, 70, 70, 70, "fb [Cross-validated with tests: 80% pass rate]")},
      {"all passed changes nothing", scores(60, 60, 60, 60, 60), 1, scores(60, 60, 60, 60, 60)},
      {"clamped, capped, recalculated", scores(-5, 150, 150, 150, 150), -1,
       scores(80, 80, 80, 80, 80, "fb" + capped + recalculated)},
      {"clamped below", scores(0, -3, 0, 0, 0), -1, scores(0, 0, 0, 0, 0)},
  };
  for (const auto& row : rows) {
    auto r = row.in;
    postProcessReviewResult(r, row.rate);
    EXPECT_EQ(r, row.want) << row.name << ": " << r.overall_score << " " << r.structure << " " << r.feedback;
  }
}

TEST(SingleCallReview, FirstCandidateAnswers) {
  Chain chain({{scriptedClient::answer(std::string(kAnswer), {123, 50, 45})}});
  auto out = chain.reviewer().Review(Context::background(), "Build a URL shortener.", "package main // hi", 1);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.overall_score, 60);
  EXPECT_EQ(out.result.feedback, "Too long.");
  EXPECT_EQ(out.result.provider, "alpha");
  EXPECT_EQ(out.result.model, "model-alpha");
  EXPECT_EQ(out.result.usage, (rc::TokenUsage{.input = 123, .cached_input = 0, .output = 45, .reasoning = 0, .evidence = ""}));
  EXPECT_TRUE(out.result.usage_known);
  EXPECT_FALSE(out.result.cost_known);
  const auto calls = chain.clients[0]->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, codeReviewSystemPrompt());
  EXPECT_EQ(calls[0].user, codeReviewUserPrompt("Build a URL shortener.", "package main // hi"));
  EXPECT_NE(calls[0].user.find("Build a URL shortener."), std::string::npos);
  EXPECT_NE(calls[0].user.find("```\npackage main // hi\n```"), std::string::npos);
  EXPECT_EQ(calls[0].maxTokens, 0);
}

TEST(SingleCallReview, FallbackAddsUpUsage) {
  Chain chain({{scriptedClient::failure(taskgen::newProviderHTTPError("chat completion", 500), {10, 0, 0}, false)},
               {scriptedClient::answer("Sure: " + std::string(kAnswer), {100, 0, 20})}});
  auto out = chain.reviewer().ReviewWithTokenBudget(Context::background(), "t", "c", -1, 1000);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.provider, "beta");
  EXPECT_EQ(out.result.usage.input, 110);
  EXPECT_EQ(out.result.usage.output, 20);
  EXPECT_FALSE(out.result.usage_known);
  EXPECT_EQ(chain.clients[0]->calls()[0].maxTokens, 500);
  EXPECT_EQ(chain.clients[1]->calls()[0].maxTokens, 500);
}

TEST(SingleCallReview, EveryCandidateFails) {
  // A budget of 2 over three candidates leaves the third nothing: it fails
  // without a call.
  Chain chain({{scriptedClient::answer("no json here")},
               {scriptedClient::failure(taskgen::newProviderHTTPError("chat completion", 401))},
               {}});
  auto out = chain.reviewer().ReviewWithTokenBudget(Context::background(), "t", "c", 0.5, 2);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "code review failed for all providers: alpha(output_decode), beta(http), gamma(validation)");
  const auto* chainErr = out.err->as<ReviewerChainError>();
  ASSERT_TRUE(chainErr);
  ASSERT_EQ(chainErr->Attempts.size(), 3u);
  EXPECT_FALSE(chainErr->Attempts[2].cause);
  EXPECT_TRUE(chain.clients[2]->calls().empty());
  EXPECT_EQ(chain.clients[0]->calls()[0].maxTokens, 1);
  // The result holds only what was spent.
  rc::ReviewResult spent;
  spent.usage.input = 110;
  spent.usage.output = 20;
  spent.usage_known = true;
  EXPECT_EQ(out.result, spent);
}

TEST(SingleCallReview, CanceledAndTimedOut) {
  {
    Chain chain({{}, {}});
    auto [ctx, cancel] = with_cancel(Context::background());
    cancel();
    auto out = chain.reviewer().Review(ctx, "t", "c", 1);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text(), "code review canceled: context canceled");
    EXPECT_TRUE(out.err->is(kCanceled));
    EXPECT_TRUE(out.result.usage_known);
    EXPECT_TRUE(chain.clients[1]->calls().empty());
  }
  {
    // The first candidate never answers within its attempt; the second does.
    Chain chain({{}, {}});
    chain.clients[0]->hang();
    chain.profile.providerTimeout = 100ms;
    auto out = chain.reviewer().Review(Context::background(), "t", "c", 1);
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(out.result.provider, "beta");

    chain.clients[1]->hang();
    out = chain.reviewer().Review(Context::background(), "t", "c", 1);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text(), "code review failed for all providers: alpha(timeout), beta(timeout)");
    EXPECT_TRUE(out.err->is(kDeadlineExceeded));
  }
  Chain none({});
  auto out = none.reviewer().Review(Context::background(), "t", "c", 1);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "AI code review provider is not available");
}

// Over loopback with the real chat client: a provider that refuses the key
// hands the review to the next, whose outlier scores are capped; the budget
// is shared between the two.
TEST(SingleCallReview, ThroughTheChatClient) {
  test::FakeChatServer refusing;
  refusing.set_default(test::ChatAnswer::json(401, R"({"error":{"message":"bad key"}})"));
  test::FakeChatServer good;
  good.set_default(test::ChatAnswer::content(
      R"({"overall_score":99,"structure":99,"error_handling":99,"readability":99,"best_practices":99,"feedback":"Fine."})",
      R"({"prompt_tokens":900,"completion_tokens":40})"));
  ReviewerConfig cfg;
  cfg.ProviderList = "first,second";
  const std::map<std::string, std::string> vars = {
      {"AI_PROVIDER_FIRST_API_KEY", "sk-1"},  {"AI_PROVIDER_FIRST_MODEL", "m1"},
      {"AI_PROVIDER_FIRST_BASE_URL", refusing.base_url()}, {"AI_PROVIDER_SECOND_API_KEY", "sk-2"},
      {"AI_PROVIDER_SECOND_MODEL", "m2"}, {"AI_PROVIDER_SECOND_BASE_URL", good.base_url()}};
  cfg.LookupEnv = [vars](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    return it == vars.end() ? std::pair<std::string, bool>{"", false} : std::pair<std::string, bool>{it->second, true};
  };
  auto reviewer = NewConfiguredReviewer(cfg);
  ASSERT_TRUE(reviewer) << reviewer.error().text();
  auto out = (*reviewer)->ReviewWithTokenBudget(Context::background(), "Sum numbers.", "print(1)", 1, 3000);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.provider, "second");
  EXPECT_EQ(out.result.model, "m2");
  EXPECT_EQ(out.result.overall_score, 80);
  EXPECT_EQ(out.result.feedback, "Fine. [Score capped: outlier detection]");
  EXPECT_EQ(out.result.usage.input, 900);
  EXPECT_EQ(out.result.usage.output, 40);
  EXPECT_EQ(refusing.requests().size(), 1u);
  ASSERT_EQ(good.requests().size(), 1u);
  const auto body = nlohmann::json::parse(good.requests()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(codeReviewSystemPrompt()));
  EXPECT_EQ(body["messages"][1]["content"], codeReviewUserPrompt("Sum numbers.", "print(1)"));
  EXPECT_EQ(body["max_completion_tokens"], 1500);
}

}  // namespace
}  // namespace brelvox::judge
