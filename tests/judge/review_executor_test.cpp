// Whole reviews against the fake OpenAI-compatible server on loopback, which
// answers each stage from the envelope it is sent, quoting the source so that
// the evidence grounds.

#include "judge/review_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/reviewer.h"
#include "judge/stage_texts.h"
#include "support/fake_chat_server.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using nlohmann::json;
using test::ChatAnswer;
using test::ChatRecord;
using test::FakeChatServer;

constexpr std::string_view kUsage = R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":10}})";

struct call {
  std::string stage;
  json user;
  std::string system;
};

call parse(const ChatRecord& rec) {
  const auto body = json::parse(rec.body);
  call c;
  c.system = body["messages"][0]["content"].get<std::string>();
  c.user = json::parse(body["messages"][1]["content"].get<std::string>());
  if (c.system.starts_with(v2ReviewVerificationInstruction())) {
    c.stage = "verification";
  } else if (c.system.starts_with(v2ReviewAggregationInstruction())) {
    c.stage = "aggregation";
  } else {
    c.stage = "extraction";
  }
  return c;
}

// A sound answer for every stage: one minor structure issue quoting the first
// line of the chunk, every item supported, structure rated poor.
ChatAnswer answerFor(const call& c) {
  json out;
  if (c.stage == "extraction") {
    const auto& seg = c.user["source_segments"][0];
    std::string text = seg["text"];
    const std::string first = text.substr(0, text.find('\n'));
    out = {{"items",
            {{{"id", "e1"},
              {"kind", "issue"},
              {"category", "structure"},
              {"severity", "minor"},
              {"locations", {{{"path", seg["path"]}, {"start_line", seg["start_line"]},
                              {"end_line", seg["start_line"]}, {"quote", first}}}},
              {"reason", "the entry point does everything"},
              {"confidence", "high"}}}}};
  } else if (c.stage == "verification") {
    json verdicts = json::array();
    for (const auto& e : c.user["evidence"]) verdicts.push_back({{"id", e["id"]}, {"verdict", "supported"}});
    out = {{"verdicts", verdicts}};
  } else {
    json issues = json::array();
    for (const auto& e : c.user["supported_evidence"]) issues.push_back(e["id"]);
    out = {{"assessments",
            {{{"category", "structure"}, {"level", issues.empty() ? "adequate" : "poor"}, {"evidence_ids", issues}},
             {{"category", "error_handling"}, {"level", "adequate"}, {"evidence_ids", json::array()}},
             {{"category", "readability"}, {"level", "adequate"}, {"evidence_ids", json::array()}},
             {{"category", "best_practices"}, {"level", "adequate"}, {"evidence_ids", json::array()}}}}};
  }
  return ChatAnswer::content(out.dump(), kUsage);
}

ChatAnswer sound(const ChatRecord& rec) { return answerFor(parse(rec)); }

taskgen::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    if (it == vars.end()) return {"", false};
    return {it->second, true};
  };
}

// One provider per server, named first, second, ...
std::shared_ptr<Reviewer> reviewerFor(const std::vector<FakeChatServer*>& servers, ReviewerConfig cfg = {}) {
  static const char* names[] = {"first", "second", "third"};
  std::map<std::string, std::string> vars;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string upper = names[i];
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!cfg.ProviderList.empty()) cfg.ProviderList += ",";
    cfg.ProviderList += names[i];
    vars["AI_PROVIDER_" + upper + "_API_KEY"] = "sk-test";
    vars["AI_PROVIDER_" + upper + "_MODEL"] = std::string("model-") + names[i];
    vars["AI_PROVIDER_" + upper + "_BASE_URL"] = servers[i]->base_url();
  }
  cfg.LookupEnv = env(vars);
  auto r = NewConfiguredReviewer(cfg);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : nullptr;
}

rc::ReviewRequest request(std::vector<rc::ReviewFile> files = {{"main.go", "package main\n\nfunc main() {\n}\n"}}) {
  rc::ReviewRequest r;
  r.pipeline_version = r.result_schema_version = r.rubric_version = r.source_policy_version =
      r.repair_policy_version = 2;
  r.task_type = "stdio";
  r.task_context = "Read numbers and print their sum.";
  r.files = std::move(files);
  return r;
}

reviewOutcome review(const Reviewer& reviewer, const rc::ReviewRequest& r, const Context& ctx = Context::background()) {
  auto plan = reviewer.PrepareReviewPlan(r);
  EXPECT_TRUE(plan) << plan.error().text();
  if (!plan) return {};
  return reviewer.ReviewPrepared(ctx, r, *plan);
}

TEST(ReviewExecutor, AWholeReviewCompletes) {
  FakeChatServer server;
  server.set_handler(sound);
  auto reviewer = reviewerFor({&server});
  ASSERT_TRUE(reviewer);
  auto out = review(*reviewer, request());
  ASSERT_FALSE(out.err) << out.err->text();
  const auto& r = out.result;
  EXPECT_EQ(r.status, "complete");
  EXPECT_EQ(r.provider, "first");
  EXPECT_EQ(r.model, "model-first");
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].id, "chunk-0001.e01");
  EXPECT_EQ(r.findings[0].locations[0], (rc::ReviewLocation{"main.go", 1, 1}));
  EXPECT_EQ(r.structure, 40);
  EXPECT_EQ(r.error_handling, 60);
  EXPECT_DOUBLE_EQ(r.overall_score, 0.3 * 40 + 0.25 * 60 + 0.2 * 60 + 0.25 * 60);
  EXPECT_EQ(r.feedback, "Supported review findings: [minor/structure] main.go:1: the entry point does everything");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(r.usage.input, 300);
  EXPECT_EQ(r.usage.cached_input, 30);
  EXPECT_EQ(r.usage.output, 60);
  EXPECT_TRUE(r.usage_known);
  EXPECT_TRUE(r.coverage.complete);
}

TEST(ReviewExecutor, APermanentFailureMovesToTheNextCandidate) {
  FakeChatServer refusing;
  refusing.set_default(ChatAnswer::json(401, R"({"error":{"message":"bad key"}})"));
  FakeChatServer good;
  good.set_handler(sound);
  auto reviewer = reviewerFor({&refusing, &good});
  ASSERT_TRUE(reviewer);
  auto out = review(*reviewer, request());
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.provider, "second");
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST(ReviewExecutor, UsageOfEveryCandidateIsSummed) {
  // The first candidate extracts, then its provider fails with 503.
  FakeChatServer flaky;
  flaky.set_handler([](const ChatRecord& rec) {
    auto c = parse(rec);
    if (c.stage == "extraction") return answerFor(c);
    return ChatAnswer::json(503, R"({"error":{"message":"busy"}})");
  });
  FakeChatServer good;
  good.set_handler(sound);
  auto reviewer = reviewerFor({&flaky, &good});
  ASSERT_TRUE(reviewer);
  auto out = review(*reviewer, request());
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.provider, "second");
  EXPECT_GE(out.result.usage.input, 400);  // 100 of the first candidate's extraction, 300 of the second's
}

TEST(ReviewExecutor, UsageSumsStayAtTheEndOfTheRange) {
  // A provider that reports the largest count on every call: the sums of the
  // stages and of the candidates neither wrap nor go negative.
  constexpr std::string_view kHuge =
      R"({"prompt_tokens":9223372036854775807,"completion_tokens":9223372036854775807,"prompt_tokens_details":{"cached_tokens":9223372036854775807}})";
  auto huge = [&](const ChatRecord& rec) {
    auto a = answerFor(parse(rec));
    auto body = json::parse(a.body);
    body["usage"] = json::parse(kHuge);
    a.body = body.dump();
    return a;
  };
  FakeChatServer first;
  first.set_handler([&](const ChatRecord& rec) {
    auto c = parse(rec);
    if (c.stage == "extraction") return huge(rec);
    return ChatAnswer::json(503, R"({"error":{"message":"busy"}})");
  });
  FakeChatServer second;
  second.set_handler(huge);
  auto reviewer = reviewerFor({&first, &second});
  ASSERT_TRUE(reviewer);
  auto out = review(*reviewer, request());
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.status, "complete");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(out.result.usage.input, kMax);
  EXPECT_EQ(out.result.usage.cached_input, kMax);
  EXPECT_EQ(out.result.usage.output, kMax);
}

TEST(ReviewExecutor, AnAnswerThatIsNotJSONIsRepairedOnce) {
  FakeChatServer server;
  std::atomic<int> seen{0};
  server.set_handler([&](const ChatRecord& rec) {
    if (seen++ == 0) return ChatAnswer::content("this is not JSON", kUsage);
    return sound(rec);
  });
  auto reviewer = reviewerFor({&server});
  ASSERT_TRUE(reviewer);
  auto out = review(*reviewer, request());
  ASSERT_FALSE(out.err) << out.err->text();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(parse(requests[1]).system.ends_with(R"({"validation_errors":[{"code":"invalid_json","field":"response"}]})"),
            true);
}

TEST(ReviewExecutor, CallsInFlightFollowTheConfiguredConcurrency) {
  std::vector<rc::ReviewFile> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back({"d" + std::to_string(i) + "/main.go", "package main\n// " + std::string(80, 'x') + "\n"});
  }
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int peak = 0;
  int arrivals = 0;
  FakeChatServer server;
  server.set_handler([&](const ChatRecord& rec) {
    auto c = parse(rec);
    if (c.stage == "extraction") {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++inFlight);
      cv.notify_all();
      // The first two calls are held until they overlap, so the peak is
      // observed; the rest would show any third call let through.
      if (++arrivals <= 2) cv.wait_for(lock, std::chrono::seconds(10), [&] { return peak >= 2; });
      --inFlight;
    }
    return answerFor(c);
  });
  ReviewerConfig cfg;
  cfg.SourceChunkBytes = "100";
  cfg.MaxReviewerConcurrency = "2";
  auto reviewer = reviewerFor({&server}, cfg);
  ASSERT_TRUE(reviewer);
  auto out = review(*reviewer, request(files));
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(peak, 2);
}

TEST(ReviewExecutor, ACancelMidStageEndsTheReview) {
  FakeChatServer server;
  ChatAnswer held = ChatAnswer::content("{}");
  held.stall = true;
  held.content_length = 1000;
  server.set_default(held);
  auto reviewer = reviewerFor({&server});
  ASSERT_TRUE(reviewer);
  auto [ctx, cancel] = with_cancel(Context::background());
  reviewOutcome out;
  std::thread running([&, ctx = ctx] { out = review(*reviewer, request(), ctx); });
  ASSERT_TRUE(server.wait_for(1, std::chrono::seconds(30)));
  cancel();
  running.join();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.result.status, "unavailable");
  EXPECT_EQ(out.result.failure_code, "review_canceled");
  EXPECT_TRUE(out.err->text().starts_with("V2 code review canceled: ")) << out.err->text();
  EXPECT_EQ(server.requests().size(), 1u);
  server.stop();
}

TEST(ReviewExecutor, RefusedBeforeAnyCall) {
  FakeChatServer server;
  server.set_handler(sound);
  auto reviewer = reviewerFor({&server});
  ASSERT_TRUE(reviewer);
  auto r = request();
  auto plan = reviewer->PrepareReviewPlan(r);
  ASSERT_TRUE(plan);
  for (std::int64_t allowance : {std::int64_t{0}, plan->reserved_tokens + 1}) {
    auto out = reviewer->ReviewPreparedWithAllowance(Context::background(), r, *plan, allowance);
    EXPECT_EQ(out.result.failure_code, "review_budget_exhausted");
  }
  auto edited = *plan;
  edited.reserved_tokens += 1;
  EXPECT_EQ(reviewer->ReviewPrepared(Context::background(), r, edited).result.failure_code, "review_plan_mismatch");
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto out = reviewer->ReviewPrepared(ctx, r, *plan);
  EXPECT_EQ(out.result.failure_code, "review_canceled");
  EXPECT_TRUE(out.result.usage_known);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace brelvox::judge

namespace brelvox::judge {
namespace {

TEST(ReviewExecutor, SeventeenItemsAreVerifiedInBatchesOfEightEightAndOne) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  FakeChatServer server;
  server.set_handler([](const ChatRecord& rec) {
    auto c = parse(rec);
    if (c.stage != "extraction") return answerFor(c);
    const auto& seg = c.user["source_segments"][0];
    json items = json::array();
    for (int i = 1; i <= 17; ++i) {
      items.push_back({{"id", "e" + std::to_string(i)},
                       {"kind", "issue"},
                       {"category", "structure"},
                       {"severity", "minor"},
                       {"locations", {{{"path", seg["path"]}, {"start_line", i}, {"end_line", i},
                                       {"quote", "line" + std::to_string(i) + " :="}}}},
                       {"reason", "a global"},
                       {"confidence", "high"}});
    }
    return ChatAnswer::content(json{{"items", items}}.dump(), kUsage);
  });
  auto reviewer = reviewerFor({&server});
  ASSERT_TRUE(reviewer);
  auto out = review(*reviewer, request({{"main.go", text}}));
  ASSERT_FALSE(out.err) << out.err->text();
  std::vector<std::size_t> batches;
  for (const auto& rec : server.requests()) {
    auto c = parse(rec);
    if (c.stage == "verification") batches.push_back(c.user["evidence"].size());
  }
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<std::size_t>{1, 8, 8}));
  EXPECT_EQ(out.result.findings.size(), 17u);
}

TEST(ReviewExecutor, ARelationBatchFailingTwiceIsSplit) {
  std::vector<rc::ReviewFile> files;
  for (int i = 0; i < 6; ++i) files.push_back({"m/f" + std::to_string(i) + ".go", "package m\n"});
  std::atomic<int> batchCalls{0};
  std::atomic<int> singleCalls{0};
  FakeChatServer server;
  server.set_handler([&](const ChatRecord& rec) {
    auto c = parse(rec);
    if (c.system.find(v2ReviewRelationBatchAddition()) != std::string::npos) {
      ++batchCalls;
      if (c.user["relations"].size() == 4) return ChatAnswer::content("not JSON", kUsage);
      json groups = json::array();
      for (const auto& r : c.user["relations"]) groups.push_back({{"relation_id", r["relation_id"]}, {"items", json::array()}});
      return ChatAnswer::content(json{{"groups", groups}}.dump(), kUsage);
    }
    if (c.system.find(v2ReviewRelationAddition()) != std::string::npos) {
      ++singleCalls;
      return ChatAnswer::content(R"({"items":[]})", kUsage);
    }
    return answerFor(c);
  });
  auto reviewer = reviewerFor({&server});
  ASSERT_TRUE(reviewer);
  auto r = request(files);
  r.request_envelope_version = r.structured_output_schema_version = 1;
  r.relation_batch_size = 4;
  auto out = review(*reviewer, r);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(batchCalls.load(), 3);   // the first batch and its repair, then the batch of one
  EXPECT_EQ(singleCalls.load(), 4);  // the first batch's relations one by one
}

}  // namespace
}  // namespace brelvox::judge
