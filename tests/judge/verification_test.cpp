#include "judge/verification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/evidence_fixtures.h"

namespace brelvox::judge {
namespace {

using nlohmann::json;
using testing::Evidence;
using testing::Outcome;

json verdict(std::string id, std::string v, std::string reason = "") {
  json j = {{"id", id}, {"verdict", v}};
  if (!reason.empty()) j["reason_code"] = reason;
  return j;
}

std::string answer(std::vector<json> verdicts) { return json{{"verdicts", verdicts}}.dump(); }

std::vector<groundedReviewEvidence> batchOf(std::vector<std::string> ids) {
  std::vector<groundedReviewEvidence> out;
  for (auto& id : ids) out.push_back(Evidence(id));
  return out;
}

TEST(Verification, KeepsSupportedItemsInBatchOrderWhateverTheAnswerOrder) {
  auto r = decodeAndVerifyV2Evidence(
      answer({verdict("c", "supported"), verdict("b", "unsupported", "speculative"),
              verdict("a", "supported", "exact_support")}),
      batchOf({"a", "b", "c"}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Supported.size(), 2u);
  EXPECT_EQ(r->Supported[0], Evidence("a"));
  EXPECT_EQ(r->Supported[1].ID, "c");
  EXPECT_EQ(r->Unsupported, 1);
  EXPECT_EQ(r->Uncertain, 0);

  auto uncertain = decodeAndVerifyV2Evidence(
      answer({verdict("a", "uncertain", "ambiguous"), verdict("b", "uncertain", "insufficient_context")}),
      batchOf({"a", "b"}));
  ASSERT_TRUE(uncertain) << uncertain.error().text();
  EXPECT_TRUE(uncertain->Supported.empty());
  EXPECT_EQ(uncertain->Uncertain, 2);
}

TEST(Verification, RefusedAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> batch;
    std::string raw;
    std::string error;
  } cases[] = {
      {"too few verdicts", {"a", "b", "c"}, answer({verdict("a", "supported"), verdict("b", "supported")}),
       "invalid_reference:verdicts"},
      {"one more verdict, for an unknown item: counted before the IDs are looked at",
       {"a", "b", "c"},
       answer({verdict("a", "supported"), verdict("b", "supported"), verdict("c", "supported"),
               verdict("zz", "supported")}),
       "invalid_reference:verdicts"},
      {"a verdict for an unknown item", {"a", "b"}, answer({verdict("a", "supported"), verdict("zz", "supported")}),
       "invalid_reference:verdicts[1].id"},
      {"a reason code of another verdict", {"a"}, answer({verdict("a", "unsupported", "exact_support")}),
       "invalid_schema:response"},
      {"a repeated verdict", {"a", "b"}, answer({verdict("a", "supported"), verdict("a", "uncertain", "ambiguous")}),
       "invalid_schema:response"},
      {"not JSON", {"a"}, "{\"verdicts\": [", "invalid_json:response"},
      {"an unsafe item ID in the batch", {"a", "b c"}, answer({verdict("a", "supported"), verdict("b", "supported")}),
       "invalid_reference:evidence.id"},
      {"a repeated item ID in the batch", {"a", "a"}, answer({verdict("a", "supported"), verdict("b", "supported")}),
       "invalid_reference:evidence.id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(decodeAndVerifyV2Evidence(c.raw, batchOf(c.batch))), c.error) << c.name;
  }
}

TEST(Verification, DecoderRefusalCarriesASafeReason) {
  auto r = decodeAndVerifyV2Evidence(answer({verdict("a", "unsupported", "exact_support")}), batchOf({"a"}));
  ASSERT_FALSE(r);
  const auto* v = stageValidationError(r.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Code, "invalid_schema");
  EXPECT_EQ(v->Field, "response");
  EXPECT_TRUE(v->Reason.starts_with("verdicts")) << v->Reason;
  EXPECT_EQ(v->Reason.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -.:_[]"),
            std::string::npos)
      << v->Reason;
}

TEST(Verification, AppliedVerdictsAreValidatedFirst) {
  // Verdicts that did not come through the decoder.
  std::vector<reviewcontract::ModelVerification> verdicts = {{"a", "maybe", ""}};
  EXPECT_EQ(Outcome(verifyV2GroundedEvidence(batchOf({"a"}), verdicts)), "invalid_schema:verdicts");
  verdicts = {{"a", "supported", ""}};
  EXPECT_EQ(Outcome(verifyV2GroundedEvidence(batchOf({"a"}), verdicts)), "ok");
}

}  // namespace
}  // namespace brelvox::judge
