#pragma once
// Small valid records that the tests then break one field at a time.

#include <string>

#include "reviewcontract/records.h"

namespace brelvox::reviewcontract::testing {

inline ReviewLocation Location(std::string path = "src/main.go", std::int64_t start = 3, std::int64_t end = 5) {
  return ReviewLocation{.path = std::move(path), .start_line = start, .end_line = end};
}

inline ReviewFinding Finding(std::string id = "ev-1", std::string category = "structure",
                             std::string severity = "major") {
  return ReviewFinding{.id = std::move(id),
                       .category = std::move(category),
                       .severity = std::move(severity),
                       .locations = {Location()},
                       .symbol = "handle",
                       .reason = "the handler mixes parsing and storage",
                       .confidence = "high"};
}

inline ReviewSignal Signal(std::string id = "ev-s", std::string category = "structure") {
  return ReviewSignal{.id = std::move(id),
                      .category = std::move(category),
                      .locations = {Location()},
                      .symbol = "",
                      .reason = "small focused modules",
                      .confidence = "medium"};
}

inline ReviewCoverage CompleteCoverage() {
  return ReviewCoverage{.eligible_files = 3,
                        .reviewed_files = 3,
                        .excluded_files = 2,
                        .eligible_bytes = 900,
                        .reviewed_bytes = 900,
                        .excluded_bytes = 70,
                        .total_chunks = 2,
                        .reviewed_chunks = 2,
                        .exclusions = {{.reason = "generated", .files = 1, .bytes = 50},
                                       {.reason = "binary", .files = 1, .bytes = 20}},
                        .complete = true};
}

// A complete V2 result whose scores are 80, 60, 60, 60 (overall 66).
inline ReviewResult CompleteResult() {
  ReviewResult r;
  r.schema_version = r.pipeline_version = r.rubric_version = r.source_policy_version = r.repair_policy_version = 2;
  r.status = "complete";
  r.structure = 80;
  r.error_handling = 60;
  r.readability = 60;
  r.best_practices = 60;
  r.overall_score = 66;
  r.findings = {Finding()};
  r.coverage = CompleteCoverage();
  r.feedback = "Split the handler.";
  r.provider = "openai";
  r.model = "gpt-test";
  r.usage.input = 1000;
  r.usage.cached_input = 100;
  r.usage.output = 200;
  r.usage_known = true;
  return r;
}

// An unavailable V2 result with its failure code.
inline ReviewResult UnavailableResult() {
  ReviewResult r;
  r.schema_version = r.pipeline_version = r.rubric_version = r.source_policy_version = r.repair_policy_version = 2;
  r.status = "unavailable";
  r.failure_code = "review_provider_chain_failed";
  r.coverage = CompleteCoverage();
  return r;
}

}  // namespace brelvox::reviewcontract::testing
