#include "judge/review_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "judge/reviewer.h"
#include "judge/source_policy_error.h"
#include "judge/stage_prompts.h"
#include "reviewcontract/review_limits.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using rc::PreparedReviewPlan;
using rc::ReviewRequest;

ReviewRequest request(std::vector<rc::ReviewFile> files) {
  ReviewRequest r;
  r.pipeline_version = r.result_schema_version = r.rubric_version = r.source_policy_version =
      r.repair_policy_version = 2;
  r.task_type = "http";
  r.task_context = "Serve the API.";
  r.guidance = {"prefer clarity"};
  r.files = std::move(files);
  return r;
}

ReviewRequest oneFile() { return request({{"main.go", "package main\n\nfunc main() {}\n"}}); }

// Six neighbouring modules: five adjacent relations.
ReviewRequest sixModules() {
  std::vector<rc::ReviewFile> files;
  for (int i = 0; i < 6; ++i) files.push_back({"m/f" + std::to_string(i) + ".go", "package m\n"});
  return request(files);
}

template <class T>
std::string code(const Result<T>& r) {
  if (r) return "ok";
  auto c = reviewSourcePolicyCode(r.error());
  return c ? *c : "not a policy error: " + r.error().text();
}

PreparedReviewPlan prepared(const ReviewRequest& r, std::int64_t candidates = 1) {
  auto plan = PrepareV2ReviewPlan(r, candidates);
  EXPECT_TRUE(plan) << plan.error().text();
  return plan ? *plan : PreparedReviewPlan{};
}

// The request as the executor runs it: the plan's limits.
ReviewRequest executed(ReviewRequest r, const PreparedReviewPlan& plan) {
  r.limits = plan.limits;
  return r;
}

TEST(ReviewPlan, OneChunkNoRelationsOneCandidate) {
  const auto plan = prepared(oneFile());
  constexpr std::int64_t cap = 4194304;
  EXPECT_EQ(plan.schema_version, 1);
  EXPECT_EQ(plan.digest.size(), 64u);
  EXPECT_EQ(plan.initial_calls, 6);
  EXPECT_EQ(plan.max_repair_calls, 6);
  EXPECT_EQ(plan.max_calls, 12);
  EXPECT_EQ(plan.limits, rc::DefaultReviewLimits());
  ASSERT_EQ(plan.stage_plans.size(), 4u);
  const auto& [extraction, relation, verification, aggregation] =
      std::tie(plan.stage_plans[0], plan.stage_plans[1], plan.stage_plans[2], plan.stage_plans[3]);
  EXPECT_EQ(relation.initial_calls_per_candidate, 0);
  EXPECT_EQ(relation.initial_input_tokens, 0);
  EXPECT_EQ(relation.reserved_tokens_per_candidate, 0);
  EXPECT_EQ(relation.max_call_tokens, 4096);
  EXPECT_EQ(verification.initial_calls_per_candidate, 4);
  EXPECT_EQ(verification.reserved_tokens_per_candidate, 4 * cap + 4 * cap + 8 * 2048);
  EXPECT_EQ(verification.max_call_tokens, cap + 2048);
  EXPECT_EQ(aggregation.reserved_tokens_per_candidate, cap + cap + 2 * 1024);
  EXPECT_EQ(aggregation.max_call_tokens, cap + 1024);
  ASSERT_EQ(plan.prompt_estimates.size(), 3u);
  const auto& e = plan.prompt_estimates[0];
  EXPECT_EQ(extraction.reserved_tokens_per_candidate,
            e.initial_input_bytes + e.worst_case_call_input_bytes + 2 * 4096);
  EXPECT_EQ(plan.max_call_input_tokens, cap);
  EXPECT_EQ(plan.reserved_tokens, extraction.reserved_tokens_per_candidate + verification.reserved_tokens_per_candidate +
                                      aggregation.reserved_tokens_per_candidate);

  // The estimate is the size of the prompt later sent for that chunk.
  EXPECT_EQ(e.stage, "extraction");
  EXPECT_EQ(e.ordinal, 1);
  auto sent = buildV2ExtractionPrompt(executed(oneFile(), plan), plan.chunks[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(e.initial_input_bytes, static_cast<std::int64_t>(sent->System.size() + sent->User.size()));
  EXPECT_EQ(plan.prompt_estimates[1].stage, "verification");
  EXPECT_EQ(plan.prompt_estimates[2].stage, "aggregation");

  EXPECT_EQ(code(validateV2ExecutionPlan(executed(oneFile(), plan), plan, 1)), "ok");
}

TEST(ReviewPlan, RelationBatchesAreFollowedByTheirSingles) {
  auto batched = sixModules();
  batched.request_envelope_version = batched.structured_output_schema_version = 1;
  batched.relation_batch_size = 4;
  const auto plan = prepared(batched);
  ASSERT_EQ(plan.relation_bundles.size(), 5u);
  std::vector<std::int64_t> ordinals;
  for (const auto& e : plan.prompt_estimates) {
    if (e.stage == "relation") ordinals.push_back(e.ordinal);
  }
  EXPECT_EQ(ordinals, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(plan.prompt_estimates.size(), plan.chunks.size() + 9);
  EXPECT_EQ(plan.stage_plans[1].completion_tokens_per_call, 4 * 4096);
  EXPECT_EQ(code(validateV2ExecutionPlan(executed(batched, plan), plan, 1)), "ok");

  for (std::int64_t size : {0, 1}) {
    auto single = sixModules();
    if (size == 1) {
      single.request_envelope_version = single.structured_output_schema_version = 1;
      single.relation_batch_size = 1;
    }
    const auto p = prepared(single);
    EXPECT_EQ(std::count_if(p.prompt_estimates.begin(), p.prompt_estimates.end(),
                            [](const auto& e) { return e.stage == "relation"; }),
              5)
        << size;
    EXPECT_EQ(p.stage_plans[1].completion_tokens_per_call, 4096);
  }
}

TEST(ReviewPlan, DigestBindsTheRequest) {
  auto r = sixModules();
  const auto plan = prepared(r);
  auto reversed = r;
  std::reverse(reversed.files.begin(), reversed.files.end());
  EXPECT_EQ(prepared(reversed).digest, plan.digest);
  EXPECT_EQ(*v2ReviewPlanDigest(reversed, plan), plan.digest);

  using Edit = std::function<void(ReviewRequest&)>;
  const Edit edits[] = {
      [](auto& q) { q.files[3].data[0] = 'P'; },
      [](auto& q) { q.task_context += "."; },
      [](auto& q) { q.guidance[0] += "!"; },
      [](auto& q) { q.semantics_digest = std::string(64, 'a'); },
  };
  for (const auto& edit : edits) {
    auto changed = r;
    edit(changed);
    EXPECT_NE(*v2ReviewPlanDigest(changed, plan), plan.digest);
    EXPECT_EQ(code(verifyV2ReviewPlanDigest(changed, plan)), "review_plan_mismatch");
  }

  auto badPath = r;
  badPath.files[0].path = "../x.go";
  EXPECT_EQ(code(v2ReviewPlanDigest(badPath, plan)), "review_invalid_source");

  auto cleared = plan;
  cleared.digest.clear();
  EXPECT_EQ(code(verifyV2ReviewPlanDigest(r, cleared)), "review_plan_mismatch");
  auto edited = plan;
  edited.reserved_tokens -= 1;
  EXPECT_EQ(code(verifyV2ReviewPlanDigest(r, edited)), "review_plan_mismatch");
}

TEST(ReviewPlan, ExecutionChecks) {
  const auto r = sixModules();
  const auto plan = prepared(r, 2);
  const auto run = executed(r, plan);
  ASSERT_EQ(code(validateV2ExecutionPlan(run, plan, 2)), "ok");

  using Edit = std::function<void(ReviewRequest&, PreparedReviewPlan&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::int64_t candidates;
  } cases[] = {
      {"another candidate count", [](auto&, auto&) {}, 1},
      {"request candidates of another count",
       [](auto& q, auto&) {
         q.request_envelope_version = q.structured_output_schema_version = 1;
         q.relation_batch_size = 1;
         q.candidates = {{"a", "json_object", {}}};
       },
       2},
      {"one estimate too few", [](auto&, auto& p) { p.prompt_estimates.pop_back(); }, 2},
      {"an estimate with ordinal 0", [](auto&, auto& p) { p.prompt_estimates[2].ordinal = 0; }, 2},
      {"one more reserved token", [](auto&, auto& p) { p.reserved_tokens += 1; }, 2},
      {"a stage reservation edited consistently",
       [](auto&, auto& p) {
         p.stage_plans[0].reserved_tokens_per_candidate += 1;
         p.reserved_tokens += 2;
       },
       2},
      {"other limits", [](auto& q, auto&) { q.limits.max_chunks = 32; }, 2},
      {"another version", [](auto&, auto& p) { p.rubric_version = 1; }, 2},
      {"incomplete coverage", [](auto&, auto& p) { p.coverage.complete = false; }, 2},
      {"a chunk removed", [](auto&, auto& p) { p.chunks.clear(); }, 2},
      {"another batch size",
       [](auto& q, auto&) {
         q.request_envelope_version = q.structured_output_schema_version = 1;
         q.relation_batch_size = 4;
       },
       2},
      {"another source text", [](auto& q, auto&) { q.files[0].data += "\n"; }, 2},
  };
  for (const auto& c : cases) {
    auto q = run;
    auto p = plan;
    c.edit(q, p);
    EXPECT_EQ(code(validateV2ExecutionPlan(q, p, c.candidates)), "review_plan_mismatch") << c.name;
  }
}

TEST(ReviewPlan, Refusals) {
  auto tiny = oneFile();
  tiny.limits.max_pipeline_tokens = 1;
  EXPECT_EQ(code(PrepareV2ReviewPlan(tiny, 1)), "review_plan_too_large");
  auto badLimits = oneFile();
  badLimits.limits.max_chunks = 65;
  EXPECT_EQ(code(PrepareV2ReviewPlan(badLimits, 1)), "review_plan_too_large");
  auto smallPrompts = oneFile();
  smallPrompts.limits.max_prompt_input_tokens = 100;
  EXPECT_EQ(code(PrepareV2ReviewPlan(smallPrompts, 1)), "review_input_too_large");
  EXPECT_EQ(code(PrepareV2ReviewPlan(oneFile(), 0)), "review_plan_mismatch");

  EXPECT_EQ(code(addV2ReviewPlanInt64(INT64_MAX, 1)), "review_plan_too_large");
  EXPECT_EQ(code(addV2ReviewPlanInt64(-1, 1)), "review_plan_too_large");
  EXPECT_EQ(code(multiplyV2ReviewPlanInt64(INT64_MAX / 2 + 1, 2)), "review_plan_too_large");
  EXPECT_EQ(*multiplyV2ReviewPlanInt64(0, INT64_MAX), 0);
}

TEST(ReviewPlan, RepresentativeEvidence) {
  rc::ReviewChunk chunk{.id = "chunk-0001",
                        .ordinal = 1,
                        .source_bytes = 0,
                        .segments = {{"a.go", "production", 5, 7, "\nx\ny\n"}}};
  auto e = representativeV2ReviewEvidence(chunk);
  EXPECT_EQ(e.ID, "planned.e01");
  ASSERT_EQ(e.Locations.size(), 1u);
  EXPECT_EQ(e.Locations[0].Quote, " ");
  EXPECT_EQ(e.Locations[0].Location, (rc::ReviewLocation{"a.go", 5, 5}));
  chunk.segments[0].text = std::string(3000, 'q') + "\n";
  EXPECT_EQ(representativeV2ReviewEvidence(chunk).Locations[0].Quote, std::string(2045, 'q') + "...");
}

reviewCandidate named(std::string name) {
  reviewCandidate c;
  c.name = std::move(name);
  return c;
}

TEST(ReviewPlan, AReviewerPlansWithItsOwnLimits) {
  auto limits = rc::DefaultReviewLimits();
  limits.max_reviewer_concurrency = 2;
  limits.extraction_output_tokens = 1000;
  Reviewer reviewer(reviewerProfile{.timeout = std::chrono::seconds(1),
                                    .providerTimeout = {},
                                    .firstResponseTimeout = {},
                                    .limits = limits,
                                    .relationBatchSize = 1,
                                    .candidates = {named("a"), named("b")},
                                    .limiter = nullptr});
  auto r = oneFile();
  r.limits.extraction_output_tokens = 5;
  auto plan = reviewer.PrepareReviewPlan(r);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->limits, limits);
  EXPECT_EQ(plan->candidate_count, 2);
  EXPECT_EQ(Reviewer(reviewerProfile{}).PrepareReviewPlan(r).error().text(),
            "AI code review provider is not available");
}

}  // namespace
}  // namespace brelvox::judge
