#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "reviewcontract/fixtures.h"
#include "reviewcontract/result_validation.h"

namespace brelvox::reviewcontract {
namespace {

using testing::CompleteCoverage;
using testing::CompleteResult;
using testing::Finding;
using testing::Location;
using testing::Signal;
using testing::UnavailableResult;

std::string error_of(const Status& st) { return st ? std::string() : st.error().text(); }

TEST(ReviewResultStatus, LegacyResultsReadByTheirSkipMarker) {
  struct Case {
    std::int64_t pipeline;
    const char* status;
    bool skipped;
    std::int64_t want_pipeline;
    const char* want;
  };
  const Case cases[] = {
      {0, "rejected", true, 1, "disabled"},
      {0, "rejected", false, 1, "complete"},
      {1, "", false, 1, "complete"},
      {1, "unavailable", true, 1, "disabled"},
      {2, "done", false, 2, "unavailable"},
      {2, "", false, 2, "unavailable"},
      {2, "incomplete", true, 2, "incomplete"},
      {3, "complete", false, 3, "complete"},
      {-1, "rejected", false, -1, "rejected"},
  };
  for (const auto& c : cases) {
    ReviewResult r;
    r.pipeline_version = c.pipeline;
    r.status = c.status;
    r.skipped = c.skipped;
    EXPECT_EQ(r.EffectivePipelineVersion(), c.want_pipeline) << c.pipeline;
    EXPECT_EQ(r.EffectiveStatus(), c.want) << c.pipeline << " " << c.status;
  }
}

TEST(ReviewResultValidation, CompleteAndNonCompleteRules) {
  struct Case {
    const char* name;
    ReviewResult (*base)();
    std::function<void(ReviewResult&)> change;
    const char* want;  // "" when valid
  };
  const Case cases[] = {
      {"complete 80/60/60/60 with 66", CompleteResult, [](ReviewResult&) {}, ""},
      {"overall off by 1e-7", CompleteResult, [](ReviewResult& r) { r.overall_score = 66.0000001; },
       "overall score does not match server weights"},
      {"overall within 1e-9", CompleteResult, [](ReviewResult& r) { r.overall_score = 66 + 5e-10; }, ""},
      {"a version not 2", CompleteResult, [](ReviewResult& r) { r.repair_policy_version = 1; },
       "review result versions are not V2"},
      {"unknown status", CompleteResult, [](ReviewResult& r) { r.status = "done"; }, "status: invalid"},
      {"provider too long", CompleteResult, [](ReviewResult& r) { r.provider = std::string(129, 'p'); },
       "provider: exceeds 128 bytes"},
      {"feedback not UTF-8", CompleteResult, [](ReviewResult& r) { r.feedback = "bad \xff"; },
       "feedback: invalid UTF-8"},
      {"negative cached input", CompleteResult, [](ReviewResult& r) { r.usage.cached_input = -1; },
       "usage must be non-negative"},
      {"NaN cost", CompleteResult, [](ReviewResult& r) { r.estimated_cost = std::nan(""); },
       "estimated cost must be a finite non-negative number"},
      {"negative cost", CompleteResult, [](ReviewResult& r) { r.estimated_cost = -0.01; },
       "estimated cost must be a finite non-negative number"},
      {"25 findings", CompleteResult,
       [](ReviewResult& r) {
         r.findings.clear();
         for (int i = 0; i < 25; ++i) r.findings.push_back(Finding("ev-" + std::to_string(i)));
       },
       "findings must contain at most 24 entries"},
      {"bad finding", CompleteResult, [](ReviewResult& r) { r.findings[0].severity = "blocker"; },
       "findings[0]: severity: invalid"},
      {"repeated finding id", CompleteResult, [](ReviewResult& r) { r.findings.push_back(Finding()); },
       "findings[1].id: duplicate"},
      {"coverage error as it is", CompleteResult, [](ReviewResult& r) { r.coverage.reviewed_chunks = 3; },
       "coverage reviewed values exceed eligible values"},
      {"bad confidence", CompleteResult, [](ReviewResult& r) { r.confidence = "certain"; }, "confidence: invalid"},
      {"complete with legacy skip", CompleteResult, [](ReviewResult& r) { r.skipped = true; },
       "only disabled results may carry legacy skipped fields"},
      {"complete with a failure code", CompleteResult, [](ReviewResult& r) { r.failure_code = "review_timeout"; },
       "complete result must not contain a failure code"},
      {"complete without complete coverage", CompleteResult, [](ReviewResult& r) { r.coverage.complete = false; },
       "complete result requires complete coverage"},
      {"infinite score", CompleteResult,
       [](ReviewResult& r) { r.readability = std::numeric_limits<double>::infinity(); },
       "readability must be between 0 and 100"},
      {"unavailable with a failure code", UnavailableResult, [](ReviewResult&) {}, ""},
      {"unavailable with skip_reason, before its code is looked at", UnavailableResult,
       [](ReviewResult& r) {
         r.skip_reason = "legacy";
         r.failure_code = "";
       },
       "only disabled results may carry legacy skipped fields"},
      {"rejected without a code", UnavailableResult,
       [](ReviewResult& r) {
         r.status = "rejected";
         r.failure_code = "";
       },
       "non-complete result requires a valid failure code"},
      {"incomplete with an unknown code", UnavailableResult,
       [](ReviewResult& r) {
         r.status = "incomplete";
         r.failure_code = "review_failed";
       },
       "non-complete result requires a valid failure code"},
      {"unavailable with findings", UnavailableResult, [](ReviewResult& r) { r.findings = {Finding()}; },
       "non-complete result must not persist findings"},
      {"unavailable with a score", UnavailableResult, [](ReviewResult& r) { r.best_practices = 10; },
       "non-complete result must not contain category scores"},
      {"unavailable with a NaN score", UnavailableResult, [](ReviewResult& r) { r.overall_score = std::nan(""); },
       "non-complete result must not contain category scores"},
      {"disabled with a failure code", UnavailableResult, [](ReviewResult& r) { r.status = "disabled"; },
       "disabled result must not contain a failure code"},
      {"disabled with skip fields, no findings, zero scores", UnavailableResult,
       [](ReviewResult& r) {
         r.status = "disabled";
         r.failure_code = "";
         r.skipped = true;
         r.skip_reason = "review disabled for this task";
       },
       ""},
  };
  for (const auto& c : cases) {
    ReviewResult r = c.base();
    c.change(r);
    EXPECT_EQ(error_of(ValidateV2Result(r)), c.want) << c.name;
  }
}

TEST(ReviewResultValidation, ScoreRangeNamesOneOfTheBadScores) {
  ReviewResult r = CompleteResult();
  r.structure = -1;
  r.best_practices = 101;
  const std::string got = error_of(ValidateV2Result(r));
  EXPECT_TRUE(got == "structure must be between 0 and 100" || got == "best_practices must be between 0 and 100")
      << got;
}

TEST(ReviewCoverageValidation, Rules) {
  struct Case {
    const char* name;
    std::function<void(ReviewCoverage&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"complete", [](ReviewCoverage&) {}, ""},
      {"empty and incomplete", [](ReviewCoverage& c) { c = ReviewCoverage{}; }, ""},
      {"negative count", [](ReviewCoverage& c) { c.excluded_bytes = -1; }, "coverage counts must be non-negative"},
      {"reviewed over eligible", [](ReviewCoverage& c) { c.reviewed_files = 4; },
       "coverage reviewed values exceed eligible values"},
      {"complete without source",
       [](ReviewCoverage& c) {
         c = ReviewCoverage{};
         c.complete = true;
       },
       "complete coverage requires reviewable source"},
      {"complete with a chunk unreviewed",
       [](ReviewCoverage& c) {
         c.reviewed_chunks = 1;
       },
       "complete coverage does not cover every eligible input"},
      {"33 exclusions",
       [](ReviewCoverage& c) {
         c.exclusions.clear();
         for (int i = 0; i < 33; ++i) c.exclusions.push_back({.reason = "r" + std::to_string(i), .files = 1, .bytes = 0});
         c.excluded_files = 33;
         c.excluded_bytes = 0;
       },
       "coverage exclusions must contain at most 32 entries"},
      {"bad reason", [](ReviewCoverage& c) { c.exclusions[1].reason = "too big"; },
       "exclusions[1]: reason: contains unsupported characters"},
      {"blank reason", [](ReviewCoverage& c) { c.exclusions[0].reason = " "; }, "exclusions[0]: reason: required"},
      {"zero files", [](ReviewCoverage& c) { c.exclusions[0].files = 0; },
       "exclusions[0]: files must be positive and bytes non-negative"},
      {"same reason twice with matching totals",
       [](ReviewCoverage& c) { c.exclusions[1].reason = "generated"; }, "exclusions[1].reason: duplicate"},
      {"totals differ", [](ReviewCoverage& c) { c.excluded_bytes = 71; }, "coverage exclusion totals do not match"},
      {"totals that only match after wrapping around",
       [](ReviewCoverage& c) {
         const std::int64_t big = std::numeric_limits<std::int64_t>::max();
         c.exclusions = {{.reason = "a", .files = 1, .bytes = big}, {.reason = "b", .files = 1, .bytes = big},
                         {.reason = "c", .files = 1, .bytes = 2}};
         c.excluded_files = 3;
         c.excluded_bytes = 0;  // big + big + 2 wraps to 0 in 64 bits
       },
       "coverage exclusion totals do not match"},
  };
  for (const auto& c : cases) {
    ReviewCoverage cov = CompleteCoverage();
    c.change(cov);
    EXPECT_EQ(error_of(ValidateCoverage(cov)), c.want) << c.name;
  }
}

TEST(ReviewEvidenceValidation, FindingsAndSignals) {
  struct Case {
    const char* name;
    std::function<void(ReviewFinding&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](ReviewFinding&) {}, ""},
      {"id of 64 bytes", [](ReviewFinding& f) { f.id = std::string(64, 'a'); }, ""},
      {"id of 65 bytes", [](ReviewFinding& f) { f.id = std::string(65, 'a'); }, "id: exceeds 64 bytes"},
      {"id with a slash", [](ReviewFinding& f) { f.id = "ev/1"; }, "id: contains unsupported characters"},
      {"empty id", [](ReviewFinding& f) { f.id = ""; }, "id: required"},
      {"category", [](ReviewFinding& f) { f.category = "style"; }, "category: invalid"},
      {"severity", [](ReviewFinding& f) { f.severity = ""; }, "severity: invalid"},
      {"no location", [](ReviewFinding& f) { f.locations.clear(); }, "locations must contain between 1 and 4 entries"},
      {"five locations", [](ReviewFinding& f) { f.locations.assign(5, Location()); },
       "locations must contain between 1 and 4 entries"},
      {"first location 5..4", [](ReviewFinding& f) { f.locations = {Location("a.go", 5, 4), Location()}; },
       "locations[0].line range: invalid"},
      {"line past the last", [](ReviewFinding& f) { f.locations[0].end_line = 10000001; },
       "locations[0].line range: invalid"},
      {"blank path", [](ReviewFinding& f) { f.locations[0].path = "\t"; }, "locations[0]: path: required"},
      {"long symbol", [](ReviewFinding& f) { f.symbol = std::string(161, 's'); }, "symbol: exceeds 160 bytes"},
      {"blank reason", [](ReviewFinding& f) { f.reason = "  \n"; }, "reason: required"},
      {"confidence", [](ReviewFinding& f) { f.confidence = "High"; }, "confidence: invalid"},
  };
  for (const auto& c : cases) {
    ReviewFinding f = Finding();
    c.change(f);
    EXPECT_EQ(error_of(ValidateFinding(f)), c.want) << c.name;
  }
  // A strength has no severity to check; the rest is the same.
  EXPECT_EQ(error_of(ValidateSignal(Signal())), "");
  ReviewSignal s = Signal();
  s.reason = "";
  EXPECT_EQ(error_of(ValidateSignal(s)), "reason: required");
}

}  // namespace
}  // namespace brelvox::reviewcontract
