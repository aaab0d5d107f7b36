#include "judge/stage_prompts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "judge/evidence_fixtures.h"
#include "judge/source_policy_error.h"
#include "judge/stage_texts.h"
#include "judge/structured_output.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;
using nlohmann::ordered_json;
using rc::ReviewChunk;
using rc::ReviewChunkSegment;
using rc::ReviewRelationBundle;
using testing::Evidence;
using testing::Strength;

rc::ReviewRequest request() {
  rc::ReviewRequest r;
  r.pipeline_version = r.result_schema_version = r.rubric_version = r.source_policy_version =
      r.repair_policy_version = 2;
  r.task_type = "http";
  r.competition = "Spring <Cup> & co";
  r.task_context = "Build a small REST API.\nKeep it simple.";
  return r;
}

ReviewChunk chunk() {
  ReviewChunk c{.id = "chunk-0001",
                .ordinal = 1,
                .source_bytes = 0,
                .segments = {ReviewChunkSegment{"src/main.go", "entrypoint", 1, 3, "package main\n\nfunc main() {}\n"},
                             ReviewChunkSegment{"src/util.go", "production", 10, 11, "a := 1\nb := 2"}}};
  for (const auto& s : c.segments) c.source_bytes += static_cast<std::int64_t>(s.text.size());
  return c;
}

ReviewRelationBundle bundle(std::string id = "relation-0001", std::int64_t ordinal = 1) {
  return ReviewRelationBundle{.id = std::move(id),
                              .ordinal = ordinal,
                              .kind = "import",
                              .locations = {{"src/main.go", 1, 2}, {"src/util.go", 10, 11}},
                              .segments = {ReviewChunkSegment{"src/main.go", "entrypoint", 1, 2, "package main\n\n"},
                                           ReviewChunkSegment{"src/util.go", "production", 10, 11, "a := 1\nb := 2"}}};
}

// The failure code of a refusal, "ok" for a built prompt.
template <class T>
std::string code(const Result<T>& r) {
  if (r) return "ok";
  auto c = reviewSourcePolicyCode(r.error());
  return c ? *c : "not a policy error: " + r.error().text();
}

// The raw members of the user envelope, by name.
std::map<std::string, std::string> members(const std::string& user) {
  auto scanned = json::scan_members(user);
  EXPECT_TRUE(scanned) << user;
  std::map<std::string, std::string> out;
  if (scanned) {
    for (const auto& m : *scanned) out[m.name] = std::string(m.raw);
  }
  return out;
}

std::vector<std::string> keys(const std::string& object) {
  auto scanned = json::scan_members(object);
  EXPECT_TRUE(scanned) << object;
  std::vector<std::string> out;
  if (scanned) {
    for (const auto& m : *scanned) out.push_back(m.name);
  }
  return out;
}

// The estimate describes exactly the texts built.
void expectMeasured(const v2ReviewExtractionPrompt& p, std::string_view instruction, std::string_view schema) {
  const auto& e = p.Estimate;
  EXPECT_EQ(p.System, std::string(instruction) + "\n\nOUTPUT SCHEMA:\n" + std::string(schema));
  EXPECT_EQ(e.system_instruction_bytes, static_cast<std::int64_t>(instruction.size()));
  EXPECT_EQ(e.schema_bytes, static_cast<std::int64_t>(schema.size()));
  EXPECT_EQ(e.initial_input_bytes, static_cast<std::int64_t>(p.System.size() + p.User.size()));
  EXPECT_EQ(e.envelope_overhead_bytes, e.initial_input_bytes - e.system_instruction_bytes - e.schema_bytes -
                                           e.metadata_bytes - e.task_context_bytes - e.guidance_bytes -
                                           e.source_bytes);
  EXPECT_GE(e.envelope_overhead_bytes, 0);
  EXPECT_EQ(e.possible_repair_bytes, maximumV2ReviewRepairBytes());
  EXPECT_EQ(e.worst_case_call_input_bytes, e.initial_input_bytes + e.possible_repair_bytes);
  EXPECT_EQ(e.conservative_input_tokens, e.worst_case_call_input_bytes);
  EXPECT_EQ(e.stage, "");
  EXPECT_EQ(e.ordinal, 0);
}

TEST(StagePrompts, ExtractionEnvelope) {
  auto p = buildV2ExtractionPrompt(request(), chunk());
  ASSERT_TRUE(p) << p.error().text();
  expectMeasured(*p, v2ReviewExtractionInstruction(), v2ReviewExtractionPromptSchema());
  EXPECT_TRUE(p->SchemaName.empty());
  EXPECT_TRUE(p->StructuredSchema.empty());

  EXPECT_EQ(keys(p->User), (std::vector<std::string>{"metadata", "task_context", "guidance", "source_segments"}));
  auto m = members(p->User);
  EXPECT_EQ(p->Estimate.metadata_bytes, static_cast<std::int64_t>(m["metadata"].size()));
  EXPECT_EQ(p->Estimate.task_context_bytes, static_cast<std::int64_t>(m["task_context"].size()));
  EXPECT_EQ(p->Estimate.guidance_bytes, 2);
  EXPECT_EQ(p->Estimate.source_bytes, static_cast<std::int64_t>(m["source_segments"].size()));
  EXPECT_EQ(m["guidance"], "[]");
  EXPECT_EQ(m["task_context"], R"("Build a small REST API.\nKeep it simple.")");
  EXPECT_EQ(keys(m["metadata"]),
            (std::vector<std::string>{"pipeline_version", "result_schema_version", "rubric_version",
                                      "source_policy_version", "repair_policy_version", "task_type", "competition",
                                      "category_checklist", "chunk_id", "chunk_ordinal"}));
  EXPECT_NE(m["metadata"].find(R"("competition":"Spring \u003cCup\u003e \u0026 co")"), std::string::npos);
  EXPECT_EQ(p->User.find(' '), p->User.find("Spring") + 6);  // compact: the first space is inside a text
  EXPECT_EQ(m["source_segments"],
            R"([{"path":"src/main.go","role":"entrypoint","start_line":1,"end_line":3,)"
            R"("text":"package main\n\nfunc main() {}\n"},)"
            R"({"path":"src/util.go","role":"production","start_line":10,"end_line":11,"text":"a := 1\nb := 2"}])");

  // The plan and the pipeline build the same bytes.
  auto again = buildV2ExtractionPrompt(request(), chunk());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->System + again->User, p->System + p->User);
  EXPECT_EQ(again->Estimate, p->Estimate);
}

TEST(StagePrompts, TaskTypeIsNormalised) {
  struct Case {
    std::string given;
    std::string sent;
    std::string checklistOf;
  } cases[] = {{" HTTP ", "http", "http"}, {"", "unknown", "unknown"}, {"Web", "web", "web"}};
  for (const auto& c : cases) {
    auto r = request();
    r.task_type = c.given;
    auto p = buildV2ExtractionPrompt(r, chunk());
    ASSERT_TRUE(p) << p.error().text();
    auto meta = ordered_json::parse(members(p->User)["metadata"]);
    EXPECT_EQ(meta["task_type"], c.sent);
    const auto lines = v2ReviewCategoryChecklist(c.checklistOf);
    EXPECT_EQ(meta["category_checklist"], ordered_json(std::vector<std::string>(lines.begin(), lines.end())));
  }
}

TEST(StagePrompts, RequestChecks) {
  using Edit = std::function<void(rc::ReviewRequest&)>;
  const std::string kib(1024, 'g');
  struct Case {
    std::string name;
    Edit edit;
    std::string code;
  } cases[] = {
      {"a version 1", [](auto& r) { r.rubric_version = 1; }, "review_plan_mismatch"},
      {"bound to candidates", [](auto& r) {
         r.request_envelope_version = r.structured_output_schema_version = 1;
         r.relation_batch_size = 4;
         r.candidates = {{"openai", "json_schema", {"structured_outputs"}}, {"local", "json_object", {}}};
       }, "ok"},
      {"a batch size of 2", [](auto& r) {
         r.request_envelope_version = r.structured_output_schema_version = 1;
         r.relation_batch_size = 2;
       }, "review_plan_mismatch"},
      {"one envelope version alone", [](auto& r) {
         r.request_envelope_version = 1;
         r.relation_batch_size = 1;
       }, "review_plan_mismatch"},
      {"a batch size in a plain request", [](auto& r) { r.relation_batch_size = 1; }, "review_plan_mismatch"},
      {"a provider not in its safe form", [](auto& r) { r.candidates = {{"OpenAI", "json_object", {}}}; },
       "review_plan_mismatch"},
      {"json_object with a capability", [](auto& r) {
         r.candidates = {{"openai", "json_object", {"structured_outputs"}}};
       }, "review_plan_mismatch"},
      {"json_schema without its capability", [](auto& r) { r.candidates = {{"openai", "json_schema", {}}}; },
       "review_plan_mismatch"},
      {"task type of 33 bytes", [](auto& r) { r.task_type = std::string(33, 'x'); }, "review_input_too_large"},
      {"competition of 65 bytes", [](auto& r) { r.competition = std::string(65, 'x'); }, "review_input_too_large"},
      {"task context of 65537 bytes", [](auto& r) { r.task_context = std::string(65537, 'x'); },
       "review_input_too_large"},
      {"task context not UTF-8", [](auto& r) { r.task_context = "a\xff"; }, "review_input_too_large"},
      {"16 x 1024 bytes of guidance", [&](auto& r) { r.guidance.assign(16, kib); }, "ok"},
      {"one byte more", [&](auto& r) {
         r.guidance.assign(16, kib);
         r.guidance[7] += "g";
       }, "review_input_too_large"},
      {"17 items", [](auto& r) { r.guidance.assign(17, "g"); }, "review_input_too_large"},
      {"an item of 2049 bytes", [](auto& r) { r.guidance = {std::string(2049, 'g')}; }, "review_input_too_large"},
      {"an item not UTF-8", [](auto& r) { r.guidance = {"\xc3"}; }, "review_input_too_large"},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.edit(r);
    EXPECT_EQ(code(validateV2ReviewRequestContext(r)), c.code) << c.name;
    EXPECT_EQ(code(buildV2ExtractionPrompt(r, chunk())), c.code) << c.name;
  }
}

TEST(StagePrompts, ChunkChecks) {
  using Edit = std::function<void(ReviewChunk&)>;
  struct Case {
    std::string name;
    Edit edit;
  } cases[] = {
      {"3 lines of text for a range of 4", [](auto& c) { c.segments[0].end_line = 4; }},
      {"a repeated path and range", [](auto& c) {
         c.segments.push_back(c.segments[0]);
         c.source_bytes += static_cast<std::int64_t>(c.segments[0].text.size());
       }},
      {"a path with ./", [](auto& c) { c.segments[0].path = "./src/main.go"; }},
      {"a path with backslashes", [](auto& c) { c.segments[0].path = "src\\main.go"; }},
      {"an unknown role", [](auto& c) { c.segments[0].role = "script"; }},
      {"line 0", [](auto& c) {
         c.segments[0].start_line = 0;
         c.segments[0].end_line = 2;
       }},
      {"beyond the last line", [](auto& c) {
         c.segments[1].start_line = 10000000;
         c.segments[1].end_line = 10000001;
       }},
      {"an empty text", [](auto& c) {
         c.source_bytes -= static_cast<std::int64_t>(c.segments[1].text.size());
         c.segments[1].text = "";
       }},
      {"a text not UTF-8", [](auto& c) { c.segments[1].text = "a := \xff\nb := 2"; }},
      {"a byte total one off", [](auto& c) { c.source_bytes += 1; }},
      {"ordinal 0", [](auto& c) { c.ordinal = 0; }},
      {"an unsafe ID", [](auto& c) { c.id = "chunk 1"; }},
      {"no segments", [](auto& c) {
         c.segments.clear();
         c.source_bytes = 0;
       }},
  };
  ASSERT_EQ(code(validateV2ExtractionPromptInput(request(), chunk())), "ok");
  for (const auto& c : cases) {
    auto ch = chunk();
    c.edit(ch);
    EXPECT_EQ(code(buildV2ExtractionPrompt(request(), ch)), "review_plan_mismatch") << c.name;
  }
}

TEST(StagePrompts, RelationPrompt) {
  auto p = buildV2RelationPrompt(request(), bundle());
  ASSERT_TRUE(p) << p.error().text();
  const std::string instruction =
      std::string(v2ReviewExtractionInstruction()) + "\n\n" + std::string(v2ReviewRelationAddition());
  expectMeasured(*p, instruction, v2ReviewExtractionPromptSchema());
  auto meta = members(members(p->User)["metadata"]);
  EXPECT_EQ(meta["chunk_id"], R"("relation-0001")");
  EXPECT_EQ(meta["relation"],
            R"({"kind":"import","required_locations":[{"path":"src/main.go","start_line":1,"end_line":2},)"
            R"({"path":"src/util.go","start_line":10,"end_line":11}]})");

  auto samePath = bundle();
  samePath.locations[1] = {"src/main.go", 3, 3};
  samePath.segments[1] = ReviewChunkSegment{"src/main.go", "entrypoint", 3, 3, "func main() {}\n"};
  EXPECT_EQ(code(buildV2RelationPrompt(request(), samePath)), "review_plan_mismatch");
  auto five = bundle();
  for (int i = 0; i < 3; ++i) {
    const std::int64_t line = 20 + i;
    five.locations.push_back({"src/util.go", line, line});
    five.segments.push_back(ReviewChunkSegment{"src/util.go", "production", line, line, "x\n"});
  }
  EXPECT_EQ(code(buildV2RelationPrompt(request(), five)), "review_plan_mismatch");
}

TEST(StagePrompts, RelationBatchPrompt) {
  auto single = buildV2RelationPrompt(request(), bundle());
  ASSERT_TRUE(single);
  auto one = buildV2RelationBatchPrompt(request(), {bundle()});
  ASSERT_TRUE(one) << one.error().text();
  const std::string instruction = std::string(v2ReviewExtractionInstruction()) + "\n\n" +
                                  std::string(v2ReviewRelationAddition()) + "\n\n" +
                                  std::string(v2ReviewRelationBatchAddition());
  expectMeasured(*one, instruction, v2ReviewRelationBatchPromptSchema());
  EXPECT_EQ(one->User, R"({"relations":[{"relation_id":"relation-0001","request":)" + single->User + "}]}");
  EXPECT_EQ(one->SchemaName, "review_relation_batch_v1");
  EXPECT_EQ(one->StructuredSchema, reviewRelationBatchSchema());

  auto two = buildV2RelationBatchPrompt(request(), {bundle(), bundle("relation-0002", 2)});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Estimate.task_context_bytes, 2 * single->Estimate.task_context_bytes);
  EXPECT_EQ(two->Estimate.source_bytes, 2 * single->Estimate.source_bytes);
  EXPECT_EQ(two->Estimate.metadata_bytes, 2 * single->Estimate.metadata_bytes);
  EXPECT_GE(two->Estimate.envelope_overhead_bytes, 0);

  EXPECT_EQ(code(buildV2RelationBatchPrompt(request(), {})), "review_plan_mismatch");
  EXPECT_EQ(code(buildV2RelationBatchPrompt(request(), std::vector<ReviewRelationBundle>(5, bundle()))),
            "review_plan_mismatch");
}

TEST(StagePrompts, VerificationPrompt) {
  auto strength = Strength("s1", "readability", {.symbol = "parse"});
  auto p = buildV2VerificationPrompt(request(), {Evidence("e1"), strength});
  ASSERT_TRUE(p) << p.error().text();
  expectMeasured(*p, v2ReviewVerificationInstruction(), v2ReviewVerificationPromptSchema());
  EXPECT_EQ(keys(p->User), (std::vector<std::string>{"metadata", "task_context", "guidance", "evidence"}));
  auto m = members(p->User);
  EXPECT_EQ(p->Estimate.source_bytes, static_cast<std::int64_t>(m["evidence"].size()));
  EXPECT_EQ(members(m["metadata"])["evidence_count"], "2");
  EXPECT_EQ(m["evidence"],
            R"j([{"id":"e1","kind":"issue","category":"structure","severity":"major","locations":[)j"
            R"j({"path":"src/a.go","start_line":3,"end_line":3,"quote":"x := parse(r)","context":"\tx := parse(r)\n"}],)j"
            R"j("reason":"the handler mixes parsing and storage","confidence":"high"},)j"
            R"j({"id":"s1","kind":"strength","category":"readability","locations":[)j"
            R"j({"path":"src/a.go","start_line":3,"end_line":3,"quote":"x := parse(r)","context":"\tx := parse(r)\n"}],)j"
            R"j("symbol":"parse","reason":"the handler mixes parsing and storage","confidence":"high"}])j");

  auto outside = Evidence("e2");
  outside.Locations[0].Quote = "y := 2";
  auto noContext = Evidence("e3");
  noContext.Locations[0].Context = "";
  auto fiveLocations = Evidence("e4");
  fiveLocations.Locations.assign(5, fiveLocations.Locations[0]);
  auto badKind = Evidence("e5");
  badKind.Kind = "note";
  std::vector<groundedReviewEvidence> tooMany;
  for (int i = 0; i < 33; ++i) tooMany.push_back(Evidence("e" + std::to_string(i), {.line = i + 1}));
  struct Case {
    std::string name;
    std::vector<groundedReviewEvidence> items;
  } cases[] = {{"a quote outside its context", {outside}},
               {"no context", {noContext}},
               {"five locations", {fiveLocations}},
               {"another kind", {badKind}},
               {"a repeated ID", {Evidence("e1"), Evidence("e1", {.line = 4})}},
               {"no items", {}},
               {"33 items", tooMany}};
  for (const auto& c : cases) {
    EXPECT_EQ(code(buildV2VerificationPrompt(request(), c.items)), "review_plan_mismatch") << c.name;
  }
}

TEST(StagePrompts, AggregationPrompt) {
  const auto coverage = rc::ReviewCoverage{.eligible_files = 2,
                                           .reviewed_files = 2,
                                           .excluded_files = 0,
                                           .eligible_bytes = 40,
                                           .reviewed_bytes = 40,
                                           .excluded_bytes = 0,
                                           .total_chunks = 1,
                                           .reviewed_chunks = 1,
                                           .exclusions = {},
                                           .complete = true};
  auto empty = buildV2AggregationPrompt(request(), coverage, {});
  ASSERT_TRUE(empty) << empty.error().text();
  expectMeasured(*empty, v2ReviewAggregationInstruction(), v2ReviewAggregationPromptSchema());
  EXPECT_EQ(keys(empty->User), (std::vector<std::string>{"metadata", "guidance", "supported_evidence"}));
  EXPECT_EQ(members(empty->User)["supported_evidence"], "[]");
  EXPECT_EQ(empty->Estimate.task_context_bytes, 0);
  EXPECT_EQ(members(members(empty->User)["metadata"])["coverage"],
            R"({"eligible_files":2,"reviewed_files":2,"excluded_files":0,"eligible_bytes":40,"reviewed_bytes":40,)"
            R"("excluded_bytes":0,"total_chunks":1,"reviewed_chunks":1,"complete":true})");

  auto p = buildV2AggregationPrompt(request(), coverage, {Evidence("b"), Strength("a", "readability")});
  ASSERT_TRUE(p);
  EXPECT_EQ(members(p->User)["supported_evidence"],
            R"([{"id":"a","kind":"strength","category":"readability","confidence":"high"},)"
            R"({"id":"b","kind":"issue","category":"structure","severity":"major","confidence":"high"}])");

  std::vector<groundedReviewEvidence> tooMany;
  for (int i = 0; i < 33; ++i) tooMany.push_back(Evidence("e" + std::to_string(i), {.line = i + 1}));
  auto severeStrength = Strength("s", "structure");
  severeStrength.Severity = "minor";
  auto incomplete = coverage;
  incomplete.complete = false;
  incomplete.reviewed_files = 1;
  EXPECT_EQ(code(buildV2AggregationPrompt(request(), coverage, tooMany)), "review_plan_too_large");
  EXPECT_EQ(code(buildV2AggregationPrompt(request(), coverage, {Strength("s", "structure"), Strength("t", "structure")})),
            "review_plan_too_large");
  EXPECT_EQ(code(buildV2AggregationPrompt(request(), coverage, {severeStrength})), "review_plan_mismatch");
  EXPECT_EQ(code(buildV2AggregationPrompt(request(), coverage, {Evidence("a"), Evidence("a", {.line = 9})})),
            "review_plan_mismatch");
  EXPECT_EQ(code(buildV2AggregationPrompt(request(), incomplete, {})), "review_plan_mismatch");
}

TEST(StagePrompts, RepairPrompt) {
  auto failed = buildV2ExtractionPrompt(request(), chunk());
  ASSERT_TRUE(failed);
  const std::string list = R"({"validation_errors":[{"code":"invalid_json","field":"response"}]})";
  ASSERT_EQ(list.size(), 66u);
  const std::string header = "\n\n" + std::string(v2ReviewRepairInstruction()) + "\n";
  auto p = buildV2ReviewRepairPrompt(*failed, {{"invalid_json", "response"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->System, failed->System + header + list);
  EXPECT_EQ(p->User, failed->User);
  const auto& e = p->Estimate;
  EXPECT_EQ(e.initial_input_bytes, static_cast<std::int64_t>(p->System.size() + p->User.size()));
  EXPECT_EQ(e.initial_input_bytes, failed->Estimate.initial_input_bytes + static_cast<std::int64_t>(header.size()) + 66);
  EXPECT_EQ(e.worst_case_call_input_bytes, e.initial_input_bytes);
  EXPECT_EQ(e.conservative_input_tokens, e.initial_input_bytes);
  EXPECT_EQ(e.possible_repair_bytes, 0);
  EXPECT_EQ(e.metadata_bytes, failed->Estimate.metadata_bytes);

  // The allowance is the longest possible repair text, which still fits.
  std::vector<rc::ReviewRepairError> longest;
  for (int i = 0; i < 8; ++i) {
    longest.push_back({"response_too_large", std::string(127, 'x') + static_cast<char>('a' + i)});
  }
  EXPECT_EQ(maximumV2ReviewRepairBytes(), 1375 + static_cast<std::int64_t>(header.size()));
  auto most = buildV2ReviewRepairPrompt(*failed, longest);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->Estimate.initial_input_bytes, failed->Estimate.worst_case_call_input_bytes);

  EXPECT_EQ(code(buildV2ReviewRepairPrompt(*failed, {})), "review_plan_mismatch");
  EXPECT_EQ(code(buildV2ReviewRepairPrompt(*failed, std::vector<rc::ReviewRepairError>(9, {"invalid_json", "a"}))),
            "review_plan_mismatch");
  EXPECT_EQ(code(buildV2ReviewRepairPrompt(*failed, {{"invalid_json", "a b"}})), "review_plan_mismatch");
}

}  // namespace
}  // namespace brelvox::judge
