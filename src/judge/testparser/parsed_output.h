#pragma once
// What the test-output parsers read out of a test run: the results of a Go
// unit-test run and the end-of-test summaries of k6 load-test suites, with
// the aggregates a score is built from.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_fields.h"

namespace brelvox::judge::testparser {

struct GoTest {
  std::string Name;    // sub-tests with their "/" path
  std::string Status;  // "pass", "fail" or "skip"
  std::chrono::nanoseconds Duration{0};
  std::string Message;  // a failed test's output lines, joined by "\n"
  friend bool operator==(const GoTest&, const GoTest&) = default;
};

struct GoTestResult {
  std::vector<GoTest> Tests;  // in the order of their result lines
  std::int64_t Passed = 0;
  std::int64_t Failed = 0;
  std::int64_t Skipped = 0;
  friend bool operator==(const GoTestResult&, const GoTestResult&) = default;
};

struct K6Checks {
  std::int64_t Total = 0;
  std::int64_t Passed = 0;
  std::int64_t Failed = 0;
  double PassRate = 0;  // percent, as printed
  friend bool operator==(const K6Checks&, const K6Checks&) = default;
};

struct K6Metrics {
  double AvgLatencyMs = 0;
  double P95LatencyMs = 0;
  double RequestsPerSec = 0;
  std::int64_t TotalRequests = 0;
  double ErrorRate = 0;  // percent of failed requests, as printed
  friend bool operator==(const K6Metrics&, const K6Metrics&) = default;
};

struct K6Scenario {
  std::string Name;
  double AvgLatencyMs = 0;
  double P95LatencyMs = 0;
  friend bool operator==(const K6Scenario&, const K6Scenario&) = default;
};

struct K6Threshold {
  std::string Metric;
  bool Passed = false;
  friend bool operator==(const K6Threshold&, const K6Threshold&) = default;
};

struct K6Suite {
  std::string Name;
  bool Passed = true;  // false once a failed check, an error rate above 0 or a failed threshold is seen
  K6Checks Checks;
  K6Metrics Metrics;
  std::vector<K6Scenario> Scenarios;
  std::vector<K6Threshold> Thresholds;
  friend bool operator==(const K6Suite&, const K6Suite&) = default;
};

struct K6Result {
  std::vector<K6Suite> Suites;  // in the order of their sections
  friend bool operator==(const K6Result&, const K6Result&) = default;
};

// The target a parser fills; each parser sets only its own member.
struct ParsedOutput {
  std::optional<GoTestResult> GoTests;
  std::optional<K6Result> K6Suites;
  friend bool operator==(const ParsedOutput&, const ParsedOutput&) = default;
};

// Aggregates over the suites. A null result counts as one without suites.
// True when any suite failed.
bool HasFailed(const K6Result* r);
// The p95 latency of the first suite named "performance" that has one, else
// of the first suite that has one, else 0.
double PerfSuiteP95(const K6Result* r);
// The failed-request percentage weighted by each suite's requests; -1 when no
// suite made a request.
double AvgErrorRate(const K6Result* r);
// The percentage of passed checks over all suites; -1 when none ran checks.
double AvgChecksPassRate(const K6Result* r);
// The mean requests per second over the suites that measured any; -1 when
// none did.
double AvgThroughput(const K6Result* r);
// 1 when no suite failed, 0.6 when some but not all failed, 0.3 when all did.
double FailurePenalty(const K6Result* r);
// The mean p95 latency over the suites that measured one; 0 when none did.
double AvgP95LatencyMs(const K6Result* r);

std::string ToJSON(const ParsedOutput& out);

// ---- JSON members, in key order ----

void fields(auto& io, json::RecordOf<GoTest> auto& r) {
  io("name", r.Name);
  io("status", r.Status);
  // An integer count of nanoseconds.
  std::int64_t ns = r.Duration.count();
  io("duration", ns);
  if constexpr (!std::is_const_v<std::remove_reference_t<decltype(r)>>) r.Duration = std::chrono::nanoseconds(ns);
  io("message", r.Message, json::kOmitEmpty);
}

void fields(auto& io, json::RecordOf<GoTestResult> auto& r) {
  io("tests", r.Tests);
  io("passed", r.Passed);
  io("failed", r.Failed);
  io("skipped", r.Skipped);
}

void fields(auto& io, json::RecordOf<K6Checks> auto& r) {
  io("total", r.Total);
  io("passed", r.Passed);
  io("failed", r.Failed);
  io("pass_rate", r.PassRate);
}

void fields(auto& io, json::RecordOf<K6Metrics> auto& r) {
  io("avg_latency_ms", r.AvgLatencyMs);
  io("p95_latency_ms", r.P95LatencyMs);
  io("requests_per_sec", r.RequestsPerSec);
  io("total_requests", r.TotalRequests);
  io("error_rate", r.ErrorRate);
}

void fields(auto& io, json::RecordOf<K6Scenario> auto& r) {
  io("name", r.Name);
  io("avg_latency_ms", r.AvgLatencyMs);
  io("p95_latency_ms", r.P95LatencyMs);
}

void fields(auto& io, json::RecordOf<K6Threshold> auto& r) {
  io("metric", r.Metric);
  io("passed", r.Passed);
}

void fields(auto& io, json::RecordOf<K6Suite> auto& r) {
  io("name", r.Name);
  io("passed", r.Passed);
  io("checks", r.Checks);
  io("metrics", r.Metrics);
  io("scenarios", r.Scenarios, json::kOmitEmpty);
  io("thresholds", r.Thresholds, json::kOmitEmpty);
}

void fields(auto& io, json::RecordOf<K6Result> auto& r) { io("suites", r.Suites); }

void fields(auto& io, json::RecordOf<ParsedOutput> auto& r) {
  io("go_tests", r.GoTests);
  io("k6_suites", r.K6Suites);
}

}  // namespace brelvox::judge::testparser
