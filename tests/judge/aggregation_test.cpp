#include "judge/aggregation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/evidence_fixtures.h"

namespace brelvox::judge {
namespace {

using nlohmann::json;
using testing::Evidence;
using testing::EvidenceOptions;
using testing::Outcome;
using testing::Strength;

json assess(std::string category, std::string level, std::vector<std::string> ids = {}) {
  return {{"category", category}, {"level", level}, {"evidence_ids", ids}};
}

// The four categories at "adequate" unless overridden.
std::string answer(std::vector<json> overrides) {
  std::vector<json> all;
  for (std::string c : {"structure", "error_handling", "readability", "best_practices"}) {
    json a = assess(c, "adequate");
    for (const auto& o : overrides) {
      if (o.at("category").get<std::string>() == c) a = o;
    }
    all.push_back(a);
  }
  return json{{"assessments", all}}.dump();
}

std::vector<std::string> ids(const std::vector<groundedReviewEvidence>& items) {
  std::vector<std::string> out;
  for (const auto& e : items) out.push_back(e.ID);
  return out;
}

TEST(Aggregation, EvidenceOrder) {
  EvidenceOptions minor{.severity = "minor"};
  EvidenceOptions critical{.severity = "critical"};
  EvidenceOptions low{.confidence = "low"};
  EvidenceOptions laterPath{.path = "src/b.go"};
  EvidenceOptions laterLine{.line = 9};
  EvidenceOptions otherCategory{.category = "readability"};
  EvidenceOptions otherReason{.reason = "z"};
  std::vector<groundedReviewEvidence> items = {
      Strength("s1", "structure"), Evidence("i-minor", minor), Evidence("i-low", low),
      Evidence("i-path", laterPath), Evidence("i-line", laterLine), Evidence("i-cat", otherCategory),
      Evidence("i-reason", otherReason), Evidence("i-b"), Evidence("i-a"), Evidence("i-critical", critical)};
  auto noLocation = Evidence("i-none");
  noLocation.Locations.clear();
  items.push_back(noLocation);
  std::stable_sort(items.begin(), items.end(), lessV2ReviewEvidence);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"i-critical", "i-none", "i-cat", "i-a", "i-b", "i-reason", "i-line",
                                                  "i-path", "i-low", "i-minor", "s1"}));
}

TEST(Aggregation, BoundingSortsCutsAndDeduplicates) {
  std::vector<groundedReviewEvidence> items;
  for (int i = 30; i >= 1; --i) {
    items.push_back(Evidence("i" + std::to_string(100 + i), {.line = i}));
  }
  auto bounded = boundedV2SupportedEvidence(items);
  ASSERT_TRUE(bounded) << bounded.error().text();
  ASSERT_EQ(bounded->size(), 24u);
  EXPECT_EQ(bounded->front().ID, "i101");
  EXPECT_EQ(bounded->back().ID, "i124");

  // Two strengths of one category keep the more confident; issues precede
  // strengths, which keep evidence order (an earlier line first).
  items = {Strength("s-med", "structure", {.confidence = "medium"}), Strength("s-high", "structure"),
           Strength("s-read", "readability", {.line = 1}), Evidence("i1")};
  bounded = boundedV2SupportedEvidence(items);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(ids(*bounded), (std::vector<std::string>{"i1", "s-read", "s-high"}));

  // The same claim about the same lines, worded and rated differently: the
  // first in evidence order stays.
  items = {Evidence("dup-b", {.confidence = "low", .reason = "also bad"}), Evidence("dup-a")};
  bounded = boundedV2SupportedEvidence(items);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(ids(*bounded), (std::vector<std::string>{"dup-a"}));
}

TEST(Aggregation, BoundingRefusesMalformedItems) {
  auto noReason = Evidence("b");
  noReason.Reason = "";
  auto badKind = Evidence("c");
  badKind.Kind = "praise";
  struct Case {
    std::string name;
    std::vector<groundedReviewEvidence> items;
    std::string error;
  } cases[] = {
      {"unsafe ID", {Evidence("a b")}, "invalid_reference:supported_evidence.id"},
      {"repeated ID", {Evidence("a"), Evidence("a", {.line = 9})}, "invalid_reference:supported_evidence.id"},
      {"failed finding validation", {noReason}, "invalid_evidence:supported_evidence"},
      {"unknown kind", {badKind}, "invalid_evidence:supported_evidence"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(boundedV2SupportedEvidence(c.items)), c.error) << c.name;

  EXPECT_TRUE(validateV2SupportedEvidenceBounds({Evidence("a"), Strength("s", "structure")}));
  EXPECT_EQ(validateV2SupportedEvidenceBounds({Strength("s", "structure"), Strength("t", "structure")}).error().text(),
            "duplicate strength category");
  EXPECT_EQ(validateV2SupportedEvidenceBounds({badKind}).error().text(), "invalid evidence kind");
  std::vector<groundedReviewEvidence> many;
  for (int i = 0; i < 25; ++i) many.push_back(Evidence("i" + std::to_string(i), {.line = i + 1}));
  EXPECT_EQ(validateV2SupportedEvidenceBounds(many).error().text(), "supported evidence exceeds bounds");
}

TEST(Aggregation, Scoring) {
  const std::vector<groundedReviewEvidence> supported = {
      Evidence("read-minor", {.category = "readability", .severity = "minor"}),
      Strength("read-good", "readability"),
      Evidence("struct-crit", {.category = "structure", .severity = "critical", .line = 7}),
      Strength("bp-good", "best_practices"),
      Evidence("eh-major", {.category = "error_handling", .severity = "major", .line = 9}),
  };
  struct Case {
    std::string name;
    std::vector<json> assessments;
    std::string outcome;
  } cases[] = {
      {"a minor issue forbids excellent, even uncited",
       {assess("structure", "critical", {"struct-crit"}), assess("readability", "excellent", {"read-good"})},
       "invalid_evidence:assessments[2].level"},
      {"good with a cited strength passes beside a minor issue",
       {assess("structure", "critical", {"struct-crit"}), assess("readability", "good", {"read-good"})}, "ok"},
      {"a critical issue allows only critical", {assess("structure", "poor", {"struct-crit"})},
       "invalid_evidence:assessments[0].level"},
      {"critical must cite an issue", {assess("structure", "critical")}, "invalid_evidence:assessments[0].evidence_ids"},
      {"poor citing only a strength", {assess("structure", "critical", {"struct-crit"}),
                                        assess("best_practices", "poor", {"bp-good"})},
       "invalid_evidence:assessments[3].evidence_ids"},
      {"adequate citing a strength", {assess("structure", "critical", {"struct-crit"}),
                                      assess("best_practices", "adequate", {"bp-good"})},
       "ok"},
      {"a cited ID of another category",
       {assess("structure", "critical", {"struct-crit"}), assess("error_handling", "adequate", {"eh-major", "bp-good"})},
       "invalid_reference:assessments[1].evidence_ids[1]"},
      {"a cited ID that verification dropped",
       {assess("structure", "critical", {"struct-crit", "gone"})}, "invalid_reference:assessments[0].evidence_ids[1]"},
      {"good without any cited strength", {assess("structure", "critical", {"struct-crit"}),
                                           assess("error_handling", "good", {"eh-major"})},
       "invalid_evidence:assessments[1].level"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(decodeAndScoreV2Aggregation(answer(c.assessments), supported)), c.outcome) << c.name;
  }

  auto scored = decodeAndScoreV2Aggregation(
      answer({assess("structure", "critical", {"struct-crit"}), assess("error_handling", "poor", {"eh-major"}),
              assess("readability", "good", {"read-good", "read-minor"}), assess("best_practices", "excellent",
                                                                                 {"bp-good"})}),
      supported);
  ASSERT_TRUE(scored) << scored.error().text();
  EXPECT_EQ(scored->structure, 20);
  EXPECT_EQ(scored->error_handling, 40);
  EXPECT_EQ(scored->readability, 80);
  EXPECT_EQ(scored->best_practices, 95);
  EXPECT_DOUBLE_EQ(scored->overall_score, 0.3 * 20 + 0.25 * 40 + 0.2 * 80 + 0.25 * 95);
}

TEST(Aggregation, ScoringRefusals) {
  EXPECT_EQ(Outcome(decodeAndScoreV2Aggregation(R"({"assessments":[]})", {})), "invalid_schema:response");
  EXPECT_EQ(Outcome(decodeAndScoreV2Aggregation("[", {})), "invalid_json:response");
  EXPECT_EQ(Outcome(decodeAndScoreV2Aggregation(answer({}), {Strength("a", "structure"), Strength("b", "structure")})),
            "invalid_evidence:supported_evidence");
  EXPECT_EQ(Outcome(decodeAndScoreV2Aggregation(answer({}), {Evidence("a"), Evidence("a", {.line = 8})})),
            "invalid_reference:supported_evidence.id");
  // No evidence at all: every category adequate.
  auto empty = decodeAndScoreV2Aggregation(answer({}), {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->overall_score, 60);
}

TEST(Aggregation, FindingsAreTheSortedIssues) {
  auto f = v2ReviewFindings({Strength("s", "structure"), Evidence("b", {.severity = "minor"}), Evidence("a")});
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].id, "a");
  EXPECT_EQ((*f)[1].id, "b");
  EXPECT_EQ((*f)[0].locations, (std::vector<reviewcontract::ReviewLocation>{{"src/a.go", 3, 3}}));

  auto bad = Evidence("c");
  bad.Severity = "huge";
  EXPECT_FALSE(v2ReviewFindings({bad}));
}

TEST(Aggregation, Feedback) {
  EXPECT_EQ(renderV2ReviewFeedback({}), "No supported negative findings were identified in the reviewed corpus.");

  auto first = Evidence("a", {.severity = "critical", .reason = "  leaks\nthe  file\u00a0handle \t"}).finding();
  first.locations = {{"src/a.go", 7, 7}, {"src/b.go", 7, 9}};
  auto second = Evidence("b", {.category = "readability", .reason = "names"}).finding();
  auto third = Evidence("c", {.severity = "minor", .reason = "never shown"}).finding();
  EXPECT_EQ(renderV2ReviewFeedback({third, second, first}),
            "Supported review findings: [critical/structure] src/a.go:7, src/b.go:7-9: leaks the file handle; "
            "[major/readability] src/a.go:3: names");
}

TEST(Aggregation, FeedbackIsBoundedWithoutSplittingACharacter) {
  auto long_ = Evidence("a", {.reason = std::string(1000, 'r')}).finding();
  std::vector<reviewcontract::ReviewFinding> findings;
  for (int i = 0; i < 12; ++i) findings.push_back(long_);
  EXPECT_LE(renderV2ReviewFeedback(findings).size(), 8192u);

  const std::string ascii(8193, 'a');
  EXPECT_EQ(truncateV2ReviewUTF8(ascii, 8192), std::string(8189, 'a') + "...");
  std::string wide = std::string(8188, 'a') + "\xe2\x82\xac" + "ab";  // U+20AC at bytes 8188..8190
  ASSERT_EQ(wide.size(), 8193u);
  EXPECT_EQ(truncateV2ReviewUTF8(wide, 8192), std::string(8188, 'a') + "...");
  EXPECT_EQ(truncateV2ReviewUTF8(ascii, 8193), ascii);
  EXPECT_EQ(truncateV2ReviewUTF8("abcdef", 3), "...");
  EXPECT_EQ(truncateV2ReviewUTF8("abcdef", 0), "");
  EXPECT_EQ(truncateV2ReviewUTF8("\xe2\x82\xac\xe2\x82\xac", 5), "...");
}

}  // namespace
}  // namespace brelvox::judge
