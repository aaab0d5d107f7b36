#include "judge/testparser/k6_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace brelvox::judge::testparser {
namespace {

// Two suites as a harness prints them after the unit tests: k6's own
// end-of-test summaries, the second with thresholds (the marked lines).
constexpr std::string_view kSummary = R"(--- PASS: TestA (0.00s)
=== k6 smoke ===

     ✓ status is 200

     ✓ checks.........................: 100.00% ✓ 30       ✗ 0
     data_received..................: 12 kB   4.0 kB/s
     http_req_blocked...............: avg=12.5µs  min=2µs    med=4µs    max=1.2ms  p(90)=8µs    p(95)=10µs
     http_req_duration..............: avg=12.34ms min=1.2ms  med=10ms   max=120ms  p(90)=20ms   p(95)=25.5ms
       { expected_response:true }...: avg=12.34ms min=1.2ms  med=10ms   max=120ms  p(90)=20ms   p(95)=25.5ms
     http_req_failed................: 0.00%   ✓ 0        ✗ 30
     http_reqs......................: 30      9.9/s
=== k6 performance ===
     ✗ checks.........................: 96.67% ✓ 29       ✗ 1
     http_req_duration..............: avg=1.2s    min=10ms   med=1s     max=3s     p(90)=2s     p(95)=850µs
     ✓ { scenario:ramp }............: avg=100ms   min=1ms    med=90ms   max=1s     p(90)=200ms  p(95)=0.3s
     ✗ http_req_failed................: 2.50%   ✓ 3        ✗ 117
     ✓ http_reqs......................: 120     40.5/s
     ✗ http_req_duration{expected_response:true}
)";

TEST(K6Parser, Summaries) {
  ParsedOutput out;
  k6Parser p(out);
  EXPECT_EQ(p.Name(), "k6");
  EXPECT_TRUE(p.CanParse(kSummary));
  EXPECT_FALSE(p.CanParse("=== k6smoke ==="));
  ASSERT_TRUE(p.Parse(kSummary));
  ASSERT_TRUE(out.K6Suites);
  EXPECT_FALSE(out.GoTests);
  const auto& suites = out.K6Suites->Suites;
  ASSERT_EQ(suites.size(), 2u);

  const auto& smoke = suites[0];
  EXPECT_EQ(smoke.Name, "smoke");
  EXPECT_TRUE(smoke.Passed);
  EXPECT_EQ(smoke.Checks, (K6Checks{30, 30, 0, 100}));
  EXPECT_EQ(smoke.Metrics, (K6Metrics{12.34, 25.5, 9.9, 30, 0}));
  EXPECT_TRUE(smoke.Scenarios.empty());
  // The passed checks line is read as checks, never as a threshold.
  EXPECT_TRUE(smoke.Thresholds.empty());

  const auto& perf = suites[1];
  EXPECT_EQ(perf.Name, "performance");
  EXPECT_FALSE(perf.Passed);
  EXPECT_EQ(perf.Checks, (K6Checks{30, 29, 1, 96.67}));
  EXPECT_DOUBLE_EQ(perf.Metrics.AvgLatencyMs, 1200);
  EXPECT_DOUBLE_EQ(perf.Metrics.P95LatencyMs, 0.85);
  EXPECT_EQ(perf.Metrics.TotalRequests, 120);
  EXPECT_DOUBLE_EQ(perf.Metrics.RequestsPerSec, 40.5);
  EXPECT_DOUBLE_EQ(perf.Metrics.ErrorRate, 2.5);
  ASSERT_EQ(perf.Scenarios.size(), 1u);
  EXPECT_EQ(perf.Scenarios[0], (K6Scenario{"ramp", 100, 300}));
  const std::vector<K6Threshold> thresholds = {{"{", true},
                                               {"http_req_failed................:", false},
                                               {"http_reqs......................:", true},
                                               {"http_req_duration{expected_response:true}", false}};
  EXPECT_EQ(perf.Thresholds, thresholds);

  EXPECT_TRUE(HasFailed(&*out.K6Suites));
  EXPECT_DOUBLE_EQ(PerfSuiteP95(&*out.K6Suites), 0.85);
  EXPECT_DOUBLE_EQ(FailurePenalty(&*out.K6Suites), 0.6);
}

// One suite per row: its lines, whether it passed, and what was read.
TEST(K6Parser, SuiteLines) {
  struct row {
    const char* name;
    std::string content;
    bool passed;
    K6Checks checks;
    K6Metrics metrics;
    std::vector<K6Threshold> thresholds;
  };
  const std::vector<row> rows = {
      {"failed check", "  ✓ checks...: 96.67% ✓ 29 ✗ 1\n", false, {30, 29, 1, 96.67}, {}, {}},
      {"unreadable rate counts as 0", "  ✓ checks...: 1.2.3% ✓ 2 ✗ 0\n", true, {2, 2, 0, 0}, {}, {}},
      {"seconds and microseconds", "http_req_duration...: avg=1.2s min=1ms p(95)=850µs\n", true, {}, {1200, 0.85, 0, 0, 0}, {}},
      {"a passed duration threshold leaves the latencies alone",
       "  ✓ http_req_duration...: avg=1.2s p(95)=850µs\n", true, {}, {},
       {{"http_req_duration...:", true}}},
      // A marked duration line is a threshold result: a failed latency
      // threshold fails the suite.
      {"a failed duration threshold", "  ✗ http_req_duration...: avg=2s p(95)=3s\n", false, {}, {},
       {{"http_req_duration...:", false}}},
      {"scenario duration is not the suite's", "http_req_duration...: avg=1ms p(95)=2ms { scenario:x }\n", true, {}, {}, {}},
      {"no errors", "http_req_failed...: 0.00% ✓ 0 ✗ 10\n", true, {}, {}, {}},
      {"errors", "http_req_failed...: 2.50% ✓ 1 ✗ 39\n", false, {}, {0, 0, 0, 0, 2.5}, {}},
      {"requests", "http_reqs...: 400 13.3/s\n", true, {}, {0, 0, 13.3, 400, 0}, {}},
      {"a failed request-rate threshold", "  ✗ http_reqs...: 40 1.3/s\n", false, {}, {0, 0, 1.3, 40, 0},
       {{"http_reqs...:", false}}},
      {"too many requests to count", "http_reqs...: 99999999999999999999 1/s\n", true, {}, {0, 0, 1, 0, 0}, {}},
      {"only http, checks and tagged metrics are thresholds",
       "  ✗ status is 200\n  ✓ checks\n  ✗ iteration_duration...: avg=1s\n\t✓ {group:::x}\n", true, {}, {},
       {{"checks", true}, {"{group:::x}", true}}},
      {"a threshold needs leading space", "✗ http_x\n", true, {}, {}, {}},
  };
  for (const auto& row : rows) {
    const auto suite = parseK6Suite("s", row.content);
    EXPECT_EQ(suite.Name, "s");
    EXPECT_EQ(suite.Passed, row.passed) << row.name;
    EXPECT_EQ(suite.Checks, row.checks) << row.name;
    EXPECT_EQ(suite.Metrics, row.metrics) << row.name;
    EXPECT_EQ(suite.Thresholds, row.thresholds) << row.name;
  }
}

TEST(K6Parser, Sections) {
  const auto sections =
      splitK6Sections("before\nlog: === k6 first === starts\na\nb\n=== k6 second ===\n=== k6 third ===\nc");
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "first");
  EXPECT_EQ(sections[0].content, "a\nb\n");
  EXPECT_EQ(sections[1].name, "second");
  EXPECT_EQ(sections[1].content, "");
  EXPECT_EQ(sections[2].name, "third");
  EXPECT_EQ(sections[2].content, "c");
  EXPECT_TRUE(splitK6Sections("=== k6  ===\nno name\n").empty());

  ParsedOutput out;
  K6Suite named;
  named.Name = "earlier";
  out.K6Suites = K6Result{{named}};
  const auto earlier = out.K6Suites;
  k6Parser p(out);
  ASSERT_TRUE(p.Parse("no summary here\n"));
  EXPECT_EQ(out.K6Suites, earlier);
  ASSERT_TRUE(p.Parse("=== k6 again ===\n"));
  ASSERT_EQ(out.K6Suites->Suites.size(), 1u);
  EXPECT_EQ(out.K6Suites->Suites[0].Name, "again");
  EXPECT_TRUE(out.K6Suites->Suites[0].Passed);
}

TEST(K6Parser, Units) {
  EXPECT_DOUBLE_EQ(durationToMs(1.5, "s"), 1500);
  EXPECT_DOUBLE_EQ(durationToMs(250, "µs"), 0.25);
  EXPECT_DOUBLE_EQ(durationToMs(3, "ms"), 3);
}

K6Suite suite(std::string name, bool passed, double p95, std::int64_t requests = 0, double errorRate = 0,
              double rps = 0, K6Checks checks = {}) {
  K6Suite s;
  s.Name = std::move(name);
  s.Passed = passed;
  s.Metrics.P95LatencyMs = p95;
  s.Metrics.TotalRequests = requests;
  s.Metrics.ErrorRate = errorRate;
  s.Metrics.RequestsPerSec = rps;
  s.Checks = checks;
  return s;
}

TEST(K6Result, Aggregates) {
  const K6Result mixed{{suite("a", true, 0, 100, 0, 10, {10, 10, 0, 100}),
                        suite("performance", false, 40, 300, 4, 30, {30, 20, 10, 66.67}),
                        suite("c", false, 20)}};
  EXPECT_TRUE(HasFailed(&mixed));
  EXPECT_DOUBLE_EQ(PerfSuiteP95(&mixed), 40);
  EXPECT_DOUBLE_EQ(AvgErrorRate(&mixed), 3);
  EXPECT_DOUBLE_EQ(AvgChecksPassRate(&mixed), 75);
  EXPECT_DOUBLE_EQ(AvgThroughput(&mixed), 20);
  EXPECT_DOUBLE_EQ(FailurePenalty(&mixed), 0.6);
  EXPECT_DOUBLE_EQ(AvgP95LatencyMs(&mixed), 30);

  const K6Result allFailed{{suite("performance", false, 0), suite("x", false, 7), suite("y", false, 9)}};
  EXPECT_DOUBLE_EQ(FailurePenalty(&allFailed), 0.3);
  EXPECT_DOUBLE_EQ(PerfSuiteP95(&allFailed), 7);
  EXPECT_DOUBLE_EQ(AvgErrorRate(&allFailed), -1);
  EXPECT_DOUBLE_EQ(AvgChecksPassRate(&allFailed), -1);
  EXPECT_DOUBLE_EQ(AvgThroughput(&allFailed), -1);

  const K6Result passed{{suite("a", true, 0)}};
  EXPECT_FALSE(HasFailed(&passed));
  EXPECT_DOUBLE_EQ(FailurePenalty(&passed), 1);
  EXPECT_DOUBLE_EQ(PerfSuiteP95(&passed), 0);
  EXPECT_DOUBLE_EQ(AvgP95LatencyMs(&passed), 0);

  const K6Result empty;
  for (const K6Result* none : {static_cast<const K6Result*>(nullptr), &empty}) {
    EXPECT_FALSE(HasFailed(none));
    EXPECT_DOUBLE_EQ(PerfSuiteP95(none), 0);
    EXPECT_DOUBLE_EQ(AvgErrorRate(none), -1);
    EXPECT_DOUBLE_EQ(AvgChecksPassRate(none), -1);
    EXPECT_DOUBLE_EQ(AvgThroughput(none), -1);
    EXPECT_DOUBLE_EQ(FailurePenalty(none), 1);
    EXPECT_DOUBLE_EQ(AvgP95LatencyMs(none), 0);
  }
}

TEST(K6Result, JSON) {
  ParsedOutput out;
  out.K6Suites = K6Result{{suite("s", true, 1.5)}};
  EXPECT_EQ(ToJSON(out), R"({"k6_suites":{"suites":[{"name":"s","passed":true,)"
                         R"("checks":{"total":0,"passed":0,"failed":0,"pass_rate":0},)"
                         R"("metrics":{"avg_latency_ms":0,"p95_latency_ms":1.5,"requests_per_sec":0,)"
                         R"("total_requests":0,"error_rate":0}}]}})");
}

}  // namespace
}  // namespace brelvox::judge::testparser
