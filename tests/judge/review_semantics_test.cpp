#include "judge/review_semantics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/sha256.h"
#include "judge/stage_prompts.h"
#include "judge/stage_texts.h"

namespace brelvox::judge {
namespace {

using nlohmann::ordered_json;
using reviewcontract::ReviewCandidateTransport;

std::string recordText(bool indent) {
  json::Writer w(indent);
  writeV2ReviewSemanticsRecord(w);
  return w.take();
}

TEST(ReviewSemantics, BaseRecordHoldsEveryTextAndRule) {
  const auto record = ordered_json::parse(recordText(true));
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "pipeline_version", "result_schema_version", "rubric_version", "source_policy_version",
                      "repair_policy_version", "extraction_prompt", "extraction_schema", "relation_prompt",
                      "verification_prompt", "verification_schema", "aggregation_prompt", "aggregation_schema",
                      "grounding", "relations", "rubric", "feedback", "repair", "execution",
                      "verification_batch_items", "task_checklists"}));
  for (const char* version : {"pipeline_version", "result_schema_version", "rubric_version", "source_policy_version",
                              "repair_policy_version"}) {
    EXPECT_EQ(record[version], 2) << version;
  }
  // The digest covers every byte of the texts the models are sent.
  EXPECT_EQ(record["extraction_prompt"], v2ReviewExtractionInstruction());
  EXPECT_EQ(record["extraction_schema"], v2ReviewExtractionPromptSchema());
  EXPECT_EQ(record["relation_prompt"], v2ReviewRelationAddition());
  EXPECT_EQ(record["verification_prompt"], v2ReviewVerificationInstruction());
  EXPECT_EQ(record["verification_schema"], v2ReviewVerificationPromptSchema());
  EXPECT_EQ(record["aggregation_prompt"], v2ReviewAggregationInstruction());
  EXPECT_EQ(record["aggregation_schema"], v2ReviewAggregationPromptSchema());
  EXPECT_EQ(record["repair"], v2ReviewRepairInstruction());
  EXPECT_EQ(record["rubric"],
            "levels-critical20-poor40-adequate60-good80-excellent95;weights-30-25-20-25;"
            "ceilings-critical20-major60-minor80;excellent-strength-no-issue;empty-evidence-adequate");
  EXPECT_EQ(record["feedback"],
            "supported-negative-only;severity-confidence-path-order;top-2;canonical-locations;no-quotes;"
            "utf8-8192-byte-bound");
  EXPECT_EQ(record["execution"].get<std::string>().starts_with(
                "candidate-atomic-extraction-relation-verification-aggregation;"),
            true);
  EXPECT_EQ(record["verification_batch_items"], 8);
  ASSERT_EQ(record["task_checklists"].size(), 4u);
  const auto http = v2ReviewCategoryChecklist("http");
  EXPECT_EQ(record["task_checklists"][0], http[0] + "\n" + http[1] + "\n" + http[2] + "\n" + http[3]);
  const auto unknown = v2ReviewCategoryChecklist("unknown");
  EXPECT_EQ(record["task_checklists"][3], unknown[0] + "\n" + unknown[1] + "\n" + unknown[2] + "\n" + unknown[3]);

  const std::string digest = V2ReviewSemanticsDigest();
  EXPECT_EQ(digest, sha256_hex(recordText(false)));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(V2ReviewSemanticsDigest(), digest);
}

TEST(ReviewSemantics, PythonReencodesTheRecordToTheSameDigest) {
  // Python's own JSON encoder, with the writer's HTML-safe escapes, over the
  // indented record.
  const char* script = R"PY(
import hashlib, json, sys
record = json.load(sys.stdin)
text = json.dumps(record, separators=(',', ':'), ensure_ascii=False)
for raw, escaped in (('<', '\\u003c'), ('>', '\\u003e'), ('&', '\\u0026'), ('\u2028', '\\u2028'), ('\u2029', '\\u2029')):
    text = text.replace(raw, escaped)
print(hashlib.sha256(text.encode('utf-8')).hexdigest())
)PY";
  ProcessSpec command{.argv = {"python3", "-c", script}};
  command.in = Stdio::pipe();
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto r = run_capture(Context::background(), command, recordText(true), 1 << 20);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, V2ReviewSemanticsDigest() + "\n");
}

TEST(ReviewSemantics, Variants) {
  const std::string base = V2ReviewSemanticsDigest();
  const std::string structured = V2StructuredReviewSemanticsDigest();
  EXPECT_EQ(structured, sha256_hex(R"({"legacy_digest":")" + base +
                                   R"(","request_envelope_version":1,"structured_output_schema_version":1,)"
                                   R"("capability":"structured_outputs","response_mode":"json_schema"})"));
  EXPECT_EQ(V2ReviewSemanticsDigestForRelationBatch(1), structured);
  const std::string four = V2ReviewSemanticsDigestForRelationBatch(4);
  EXPECT_EQ(four, sha256_hex(R"({"base_digest":")" + structured + R"(","relation_batch_size":4})"));

  const std::vector<ReviewCandidateTransport> candidates = {{"openai", "json_schema", {"structured_outputs"}},
                                                            {"local", "json_object", {}}};
  const std::string digest = V2ReviewSemanticsDigestForCandidates(1, candidates);
  EXPECT_EQ(digest, sha256_hex(R"({"base_digest":")" + structured +
                               R"(","candidates":[{"response_mode":"json_schema","capabilities":["structured_outputs"]},)"
                               R"({"response_mode":"json_object"}]})"));
  EXPECT_NE(V2ReviewSemanticsDigestForCandidates(4, candidates), digest);

  auto renamed = candidates;
  renamed[0].provider = "anthropic";
  renamed[1].provider = "ollama";
  EXPECT_EQ(V2ReviewSemanticsDigestForCandidates(1, renamed), digest);
  const std::vector<ReviewCandidateTransport> swapped = {candidates[1], candidates[0]};
  EXPECT_NE(V2ReviewSemanticsDigestForCandidates(1, swapped), digest);
  auto extra = candidates;
  extra[1].capabilities = {"tools"};
  EXPECT_NE(V2ReviewSemanticsDigestForCandidates(1, extra), digest);
}

}  // namespace
}  // namespace brelvox::judge
