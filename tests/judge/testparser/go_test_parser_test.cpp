#include "judge/testparser/go_test_parser.h"
#include "support/build_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace brelvox::judge::testparser {
namespace {

using namespace std::chrono_literals;

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(brelvox::test::source_dir()) + "/tests/judge/testdata/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<GoTestResult> parse(std::string_view output) {
  ParsedOutput out;
  goTestParser p(out);
  EXPECT_TRUE(p.Parse(output));
  return out.GoTests;
}

// Output of a real `go test -v` run: sub-tests, t.Log lines, a skip,
// parallel sub-tests with PAUSE and CONT lines, nested failures.
TEST(GoTestParser, RealGoTestOutput) {
  const auto text = readFixture("gotest_v.txt");
  ParsedOutput out;
  goTestParser p(out);
  EXPECT_EQ(p.Name(), "gotest");
  EXPECT_TRUE(p.CanParse(text));
  ASSERT_TRUE(p.Parse(text));
  ASSERT_TRUE(out.GoTests);
  const auto& r = *out.GoTests;
  EXPECT_EQ(r.Passed, 8);
  EXPECT_EQ(r.Failed, 4);
  EXPECT_EQ(r.Skipped, 2);

  struct want {
    std::string name;
    std::string status;
  };
  const std::vector<want> order = {
      {"TestAdd", "pass"},          {"TestAdd/positive", "pass"},
      {"TestAdd/negative", "pass"}, {"TestAdd/zero", "pass"},
      {"TestDiv", "fail"},          {"TestSkipped", "skip"},
      {"TestParallel", "pass"},     {"TestParallel/a", "pass"},
      {"TestParallel/b", "pass"},   {"TestNested", "fail"},
      {"TestNested/outer", "fail"}, {"TestNested/outer/inner_ok", "pass"},
      {"TestNested/outer/inner_fail", "fail"}, {"TestNested/outer/inner_skip", "skip"},
  };
  ASSERT_EQ(r.Tests.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(r.Tests[i].Name, order[i].name) << i;
    EXPECT_EQ(r.Tests[i].Status, order[i].status) << order[i].name;
    if (r.Tests[i].Status != "fail") {
      EXPECT_EQ(r.Tests[i].Message, "") << order[i].name;
    }
  }
  EXPECT_EQ(r.Tests[4].Message,
            "calc_test.go:28: dividing by zero must fail\n"
            "calc_test.go:33: Div(7, 2) = 3\n"
            "calc_test.go:35: Div(7, 2) = 3, want 4");
  EXPECT_EQ(r.Tests[7].Duration, 20ms);
  // Every test still running when a line is printed collects it: the
  // failing sub-test's sibling was started before its result was printed.
  EXPECT_EQ(r.Tests[12].Message, "calc_test.go:58: about to fail\ncalc_test.go:61: not today");
  EXPECT_EQ(r.Tests[9].Message, r.Tests[12].Message);
}

TEST(GoTestParser, Cases) {
  struct row {
    const char* name;
    std::string output;
    std::vector<GoTest> tests;
  };
  const std::vector<row> rows = {
      {"failure collects its lines",
       "=== RUN   TestA\n    a_test.go:3: boom\n--- FAIL: TestA (0.12s)\n",
       {{"TestA", "fail", 120ms, "a_test.go:3: boom"}}},
      {"a pass never has a message",
       "=== RUN   TestA\n    a_test.go:3: note\n--- PASS: TestA (1.50s)\n",
       {{"TestA", "pass", 1500ms, ""}}},
      {"a result without a run line", "--- FAIL: TestB (0.00s)\n", {{"TestB", "fail", 0ms, ""}}},
      {"an indented sub-test", "    --- PASS: TestA/case_1 (0.00s)\n", {{"TestA/case_1", "pass", 0ms, ""}}},
      {"a second run line starts afresh",
       "=== RUN TestA\nold\n=== RUN TestA\nnew\r\n--- FAIL: TestA (0.01s)\r\n",
       {{"TestA", "fail", 10ms, "new"}}},
      {"runner lines are no output",
       "=== RUN TestA\n=== PAUSE TestA\n=== CONT TestA\nPASS\nFAIL\nok  \tpkg\t0.1s\n\n--- FAIL: TestA (0.00s)\n",
       {{"TestA", "fail", 0ms, ""}}},
      {"results before a k6 summary only",
       "--- PASS: TestA (0.00s)\n  === k6 smoke ===\n--- PASS: TestB (0.00s)\n",
       {{"TestA", "pass", 0ms, ""}}},
      {"no trailing newline", "--- SKIP: TestC (2.00s)", {{"TestC", "skip", 2s, ""}}},
  };
  for (const auto& row : rows) {
    auto r = parse(row.output);
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->Tests, row.tests) << row.name;
  }
}

TEST(GoTestParser, NoResultsLeavesTheTargetAlone) {
  ParsedOutput out;
  out.GoTests = GoTestResult{{{"Earlier", "pass", 0ms, ""}}, 1, 0, 0};
  const auto earlier = out.GoTests;
  goTestParser p(out);
  for (const char* text : {"", "=== RUN TestA\nno result\n",
                           "=== k6 smoke ===\n--- PASS: TestA (0.00s)\n--- FAIL: TestB (0.00s)\n",
                           "--- PASS: TestA (abc)\n"}) {
    ASSERT_TRUE(p.Parse(text));
    EXPECT_EQ(out.GoTests, earlier) << text;
  }
  EXPECT_FALSE(out.K6Suites);
}

TEST(GoTestParser, CanParse) {
  ParsedOutput out;
  goTestParser p(out);
  EXPECT_TRUE(p.CanParse("x\n=== RUN TestA"));
  EXPECT_TRUE(p.CanParse("--- PASS: TestA (0.00s)"));
  EXPECT_TRUE(p.CanParse("--- FAIL: TestA (0.00s)"));
  EXPECT_FALSE(p.CanParse("--- SKIP: TestA (0.00s)"));
  EXPECT_FALSE(p.CanParse("ok  \tpkg\t0.1s"));
}

TEST(GoTestParser, JSON) {
  ParsedOutput out;
  goTestParser p(out);
  ASSERT_TRUE(p.Parse("=== RUN TestA\nboom\n--- FAIL: TestA (0.25s)\n--- PASS: TestB (0.00s)\n"));
  EXPECT_EQ(ToJSON(out),
            R"({"go_tests":{"tests":[{"name":"TestA","status":"fail","duration":250000000,"message":"boom"},)"
            R"({"name":"TestB","status":"pass","duration":0}],"passed":1,"failed":1,"skipped":0}})");
}

}  // namespace
}  // namespace brelvox::judge::testparser
