#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reviewcontract/fixtures.h"
#include "reviewcontract/rubric.h"

namespace brelvox::reviewcontract {
namespace {

using testing::Finding;
using testing::Signal;

ModelCategoryAssessment Assess(std::string category, std::string level, std::vector<std::string> ids = {}) {
  return {.category = std::move(category), .level = std::move(level), .evidence_ids = std::move(ids)};
}

TEST(Rubric, LevelScores) {
  const std::pair<const char*, double> levels[] = {
      {"critical", 20}, {"poor", 40}, {"adequate", 60}, {"good", 80}, {"excellent", 95}};
  for (const auto& [level, want] : levels) {
    auto s = RubricLevelScore(level);
    ASSERT_TRUE(s.has_value()) << level;
    EXPECT_EQ(*s, want) << level;
  }
  for (const char* bad : {"", "Good", "great"}) {
    auto s = RubricLevelScore(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().text(), "rubric level is invalid");
  }
}

TEST(Rubric, WeightedFiguresAreExact) {
  RubricInput in{
      .assessments = {Assess("structure", "good", {"s-structure"}), Assess("error_handling", "adequate"),
                      Assess("readability", "adequate"), Assess("best_practices", "excellent", {"s-best"})},
      .findings = {},
      .signals = {Signal("s-structure", "structure"), Signal("s-best", "best_practices")},
  };
  auto s = ScoreV2Rubric(in);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(*s, (RubricScore{.overall_score = 74.75, .structure = 80, .error_handling = 60, .readability = 60,
                             .best_practices = 95}));

  in = RubricInput{
      .assessments = {Assess("structure", "critical"), Assess("error_handling", "poor"),
                      Assess("readability", "adequate"), Assess("best_practices", "good")},
      .findings = {Finding("f-1", "structure", "critical")},
      .signals = {Signal("s-1", "best_practices")},
  };
  s = ScoreV2Rubric(in);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(*s, (RubricScore{.overall_score = 48, .structure = 20, .error_handling = 40, .readability = 60,
                             .best_practices = 80}));
  EXPECT_EQ(WeightedOverallScore(80, 60, 60, 60), 66);
}

TEST(Rubric, CeilingsOfOneCategory) {
  struct Case {
    const char* name;
    const char* level;
    std::vector<ReviewFinding> findings;
    std::vector<ReviewSignal> signals;
    double want;  // the structure score
  };
  const Case cases[] = {
      {"good without evidence", "good", {}, {}, 60},
      {"poor without evidence keeps 40", "poor", {}, {}, 40},
      {"critical without evidence keeps 20", "critical", {}, {}, 20},
      {"good with a minor finding", "good", {Finding("f", "structure", "minor")}, {}, 80},
      {"good with a major finding", "good", {Finding("f", "structure", "major")}, {}, 60},
      {"good with a critical finding", "good", {Finding("f", "structure", "critical")}, {}, 20},
      {"poor with a minor finding keeps 40", "poor", {Finding("f", "structure", "minor")}, {}, 40},
      {"the lowest ceiling of several findings", "good",
       {Finding("f1", "structure", "minor"), Finding("f2", "structure", "critical")}, {}, 20},
      {"an uncited strength still counts as evidence", "good", {}, {Signal("s", "structure")}, 80},
      {"evidence of another category does not", "good", {Finding("f", "readability", "minor")}, {}, 60},
  };
  for (const auto& c : cases) {
    RubricInput in{.assessments = {Assess("structure", c.level), Assess("error_handling", "adequate"),
                                   Assess("readability", "adequate"), Assess("best_practices", "adequate")},
                   .findings = c.findings,
                   .signals = c.signals};
    auto s = ScoreV2Rubric(in);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->structure, c.want) << c.name;
  }
}

TEST(Rubric, Refusals) {
  auto four = [](std::vector<std::string> structure_ids = {}, std::string structure_level = "good") {
    return std::vector<ModelCategoryAssessment>{Assess("structure", structure_level, std::move(structure_ids)),
                                                Assess("error_handling", "adequate"), Assess("readability", "adequate"),
                                                Assess("best_practices", "adequate")};
  };
  const std::string excellent_error =
      "excellent assessment for structure requires cited positive evidence and no findings";
  struct Case {
    const char* name;
    RubricInput in;
    std::string want;
  };
  std::vector<ReviewFinding> many_findings;
  for (int i = 0; i < 25; ++i) many_findings.push_back(Finding("f" + std::to_string(i)));
  std::vector<ReviewSignal> many_signals;
  for (int i = 0; i < 9; ++i) many_signals.push_back(Signal("s" + std::to_string(i)));
  auto with = [&](std::vector<ModelCategoryAssessment> a, std::vector<ReviewFinding> f, std::vector<ReviewSignal> s) {
    return RubricInput{.assessments = std::move(a), .findings = std::move(f), .signals = std::move(s)};
  };
  const Case cases[] = {
      {"excellent with a finding", with(four({"s"}, "excellent"), {Finding("f", "structure", "minor")}, {Signal("s")}),
       excellent_error},
      {"excellent citing only issues", with(four({"f"}, "excellent"), {Finding("f", "structure", "minor")}, {}),
       excellent_error},
      {"excellent citing nothing", with(four({}, "excellent"), {}, {Signal("s")}), excellent_error},
      {"three assessments", with({Assess("structure", "good"), Assess("error_handling", "good"),
                                  Assess("readability", "good")},
                                 {}, {}),
       "rubric requires exactly 4 category assessments"},
      {"25 findings", with(four(), many_findings, {}), "findings must contain at most 24 entries"},
      {"9 signals", with(four(), {}, many_signals), "signals must contain at most 8 entries"},
      {"bad finding", with(four(), {Finding("f", "structure", "blocker")}, {}), "findings[0]: severity: invalid"},
      {"bad signal", with(four(), {}, {Signal("s", "style")}), "signals[0]: category: invalid"},
      {"a finding and a signal share an id across categories",
       with(four(), {Finding("x", "structure")}, {Signal("x", "readability")}), R"(duplicate evidence id "x")"},
      {"two findings share an id", with(four(), {Finding("x"), Finding("x")}, {}), R"(duplicate evidence id "x")"},
      {"citing another category's evidence", with(four({"s"}), {}, {Signal("s", "readability")}),
       "assessments[0].evidence_ids[0]: category mismatch"},
      {"citing unknown evidence", with(four({"nope"}), {}, {}), "assessments[0].evidence_ids[0]: unknown"},
      {"citing twice", with(four({"s", "s"}), {}, {Signal("s")}), "assessments[0].evidence_ids[1]: duplicate"},
      {"bad level", with(four({}, "great"), {}, {}), "assessments[0].level: invalid"},
      {"bad category", with({Assess("style", "good"), Assess("error_handling", "good"), Assess("readability", "good"),
                             Assess("best_practices", "good")},
                            {}, {}),
       "assessments[0].category: invalid"},
      {"a category twice", with({Assess("structure", "good"), Assess("error_handling", "good"),
                                 Assess("structure", "good"), Assess("best_practices", "good")},
                                {}, {}),
       "assessments[2].category: duplicate"},
  };
  for (const auto& c : cases) {
    auto s = ScoreV2Rubric(c.in);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brelvox::reviewcontract
