#include <gtest/gtest.h>

#include <string>

#include "base/json_fields.h"
#include "reviewcontract/fixtures.h"
#include "reviewcontract/records.h"

namespace brelvox::reviewcontract {
namespace {

TEST(ReviewRecords, EmptyResultWritesItsAlwaysPresentMembers) {
  EXPECT_EQ(json::encode_record(ReviewResult{}),
            R"({"overall_score":0,"structure":0,"error_handling":0,"readability":0,"best_practices":0,)"
            R"("coverage":{"eligible_files":0,"reviewed_files":0,"excluded_files":0,"eligible_bytes":0,)"
            R"("reviewed_bytes":0,"excluded_bytes":0,"total_chunks":0,"reviewed_chunks":0,"complete":false},)"
            R"("feedback":"","usage":{"input":0,"cached_input":0,"output":0,"reasoning":0},)"
            R"("usage_known":false,"estimated_cost_usd":0,"cost_known":false})");
}

TEST(ReviewRecords, CompleteResultRoundTrips) {
  ReviewResult r = testing::CompleteResult();
  r.overall_score = 66.25;
  r.confidence = "high";
  const std::string text = json::encode_record(r);
  EXPECT_NE(text.find(R"("status":"complete",)"), std::string::npos);
  EXPECT_NE(text.find(R"("overall_score":66.25,)"), std::string::npos);
  EXPECT_NE(text.find(R"("exclusions":[{"reason":"generated","files":1,"bytes":50},)"), std::string::npos);
  auto back = json::decode_record<ReviewResult>(text, json::Mode::Strict);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(ReviewRecords, RequestCarriesNoSourceTaskContextOrGuidance) {
  ReviewRequest q;
  q.pipeline_version = q.result_schema_version = q.rubric_version = q.source_policy_version =
      q.repair_policy_version = 2;
  q.task_type = "http";
  q.task_context = "Build a <secret> service";
  q.guidance = {"prefer small functions"};
  q.competition = "match";
  q.files = {{.path = "main.go", .data = "package main"}};
  q.limits.max_chunks = 8;
  EXPECT_EQ(json::encode_record(q),
            R"({"pipeline_version":2,"result_schema_version":2,"rubric_version":2,"source_policy_version":2,)"
            R"("repair_policy_version":2,"task_type":"http","competition":"match","limits":{"source_chunk_bytes":0,)"
            R"("max_eligible_bytes":0,"max_chunks":8,"max_prompt_input_tokens":0,"extraction_output_tokens":0,)"
            R"("relation_output_tokens":0,"verification_output_tokens":0,"aggregation_output_tokens":0,)"
            R"("max_pipeline_tokens":0,"max_reviewer_concurrency":0}})");

  q.request_envelope_version = 1;
  q.structured_output_schema_version = 1;
  q.relation_batch_size = 4;
  q.semantics_digest = std::string(64, 'a');
  q.candidates = {{.provider = "openai", .response_mode = "json_schema", .capabilities = {"structured_outputs"}},
                  {.provider = "local", .response_mode = "json_object", .capabilities = {}}};
  const std::string bound = json::encode_record(q);
  EXPECT_NE(bound.find(R"("repair_policy_version":2,"request_envelope_version":1,"structured_output_schema_version":1,)"
                       R"("relation_batch_size":4,"semantics_digest":")"),
            std::string::npos)
      << bound;
  EXPECT_NE(bound.find(R"("candidates":[{"provider":"openai","response_mode":"json_schema",)"
                       R"("capabilities":["structured_outputs"]},{"provider":"local","response_mode":"json_object"}],)"
                       R"("task_type")"),
            std::string::npos)
      << bound;
}

TEST(ReviewRecords, ProjectionCoverageIsOptionalAndHasNoExclusions) {
  ReviewProjection p;
  p.schema_version = 2;
  p.status = "unavailable";
  p.failure_code = "review_timeout";
  const std::string without = json::encode_record(p);
  EXPECT_EQ(without.find("coverage"), std::string::npos) << without;
  EXPECT_NE(without.find(R"("status_message":"","rated":false,)"), std::string::npos) << without;

  // What the master server sends, read leniently as the challenge reports do.
  const std::string published =
      R"({"schema_version":2,"pipeline_version":2,"rubric_version":2,"source_policy_version":2,)"
      R"("repair_policy_version":2,"status":"complete","status_message":"","rated":true,"overall_score":66,)"
      R"("structure":80,"error_handling":60,"readability":60,"best_practices":60,)"
      R"("coverage":{"eligible_files":3,"reviewed_files":3,"excluded_files":2,"eligible_bytes":900,)"
      R"("reviewed_bytes":900,"excluded_bytes":70,"total_chunks":2,"reviewed_chunks":2,"complete":true},)"
      R"("findings":[{"id":"ev-1","category":"structure","severity":"major","locations":[{"path":"src/main.go",)"
      R"("start_line":3,"end_line":5}],"symbol":"handle","reason":"the handler mixes parsing and storage",)"
      R"("confidence":"high"}],"feedback":"Split the handler."})";
  auto read = json::decode_record<ReviewProjection>(published, json::Mode::Lenient);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->coverage.has_value());
  EXPECT_EQ(read->coverage->excluded_bytes, 70);
  ASSERT_EQ(read->findings.size(), 1u);
  EXPECT_EQ(read->findings[0], testing::Finding());
  EXPECT_EQ(json::encode_record(*read), published);
}

TEST(ReviewRecords, PlanWritesNeitherChunksNorBundlesNorSourceText) {
  PreparedReviewPlan plan;
  plan.schema_version = 1;
  plan.chunks = {{.id = "chunk-0001",
                  .ordinal = 1,
                  .source_bytes = 12,
                  .segments = {{.path = "a.go", .role = "production", .start_line = 1, .end_line = 1, .text = "SECRET"}}}};
  plan.relation_bundles = {{.id = "relation-0001", .ordinal = 1, .kind = "import", .locations = {}, .segments = {}}};
  plan.stage_plans = {{.stage = "extraction"}};
  plan.prompt_estimates = {{.stage = "", .ordinal = 0, .source_bytes = 12}};
  const std::string text = json::encode_record(plan);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.find("chunk-0001"), std::string::npos);
  EXPECT_EQ(text.find("relation-0001"), std::string::npos);
  EXPECT_NE(text.find(R"("prompt_estimates":[{"system_instruction_bytes":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("stage_plans":[{"stage":"extraction","initial_calls_per_candidate":0,)"), std::string::npos);
  EXPECT_EQ(json::encode_record(plan.chunks[0].segments[0]),
            R"({"path":"a.go","role":"production","start_line":1,"end_line":1})");
}

}  // namespace
}  // namespace brelvox::reviewcontract
