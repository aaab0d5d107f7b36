// The review's input builders: the plain request, submission files decoded
// from Base64, and the task context with its order, headers and size limit.

#include "client/agenttools/review_inputs.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "judge/source_policy_error.h"

namespace brelvox::client::agenttools {
namespace {

namespace rc = reviewcontract;

std::string codeOf(const Error& err) { return judge::reviewSourcePolicyCode(err).value_or("(no code) " + err.text()); }

TEST(ReviewInputsTest, PlainRequest) {
  std::vector<rc::ReviewFile> files = {{"main.go", "package main\n"}, {"empty.txt", ""}};
  rc::ReviewLimits limits;
  limits.max_chunks = 7;
  auto r = NewV2ReviewRequestForCompetition(" Web ", "ctx", {"be strict"}, files, limits, " Match ");
  EXPECT_EQ(r.pipeline_version, 2);
  EXPECT_EQ(r.result_schema_version, 2);
  EXPECT_EQ(r.rubric_version, 2);
  EXPECT_EQ(r.source_policy_version, 2);
  EXPECT_EQ(r.repair_policy_version, 2);
  EXPECT_EQ(r.request_envelope_version, 0);
  EXPECT_EQ(r.structured_output_schema_version, 0);
  EXPECT_EQ(r.relation_batch_size, 0);
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_TRUE(r.semantics_digest.empty());
  EXPECT_EQ(r.task_type, "web");
  EXPECT_EQ(r.competition, "match");
  EXPECT_EQ(r.task_context, "ctx");
  EXPECT_EQ(r.guidance, std::vector<std::string>{"be strict"});
  EXPECT_EQ(r.limits.max_chunks, 7);
  // The request holds its own copies.
  files[0].data = "changed";
  EXPECT_EQ(r.files[0].data, "package main\n");
  EXPECT_EQ(r.files[1].data, "");

  EXPECT_EQ(NewV2ReviewRequest(" \t", "", {}, {}, {}).task_type, "unknown");
  EXPECT_EQ(NewV2ReviewRequest("http", "", {}, {}, {}).competition, "match");
  EXPECT_EQ(NewV2ReviewRequestForCompetition("http", "", {}, {}, {}, "").competition, "");
}

TEST(ReviewInputsTest, SubmissionFilesAreDecoded) {
  auto got = ReviewFilesFromSubmissionFiles(
      {{"a.go", base64::encode("package a\n")}, {"b/c.go", "cGFj\r\na2FnZSBi\n"}});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (rc::ReviewFile{"a.go", "package a\n"}));
  EXPECT_EQ((*got)[1], (rc::ReviewFile{"b/c.go", "package b"}));

  auto none = ReviewFilesFromSubmissionFiles({});
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), "no_reviewable_source");
  EXPECT_EQ(none.error().text(), "no_reviewable_source");

  auto bad = ReviewFilesFromSubmissionFiles({{"a.go", base64::encode("ok")}, {"b.go", "not base64!"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "review_invalid_source");
  auto unpadded = ReviewFilesFromSubmissionFiles({{"a.go", "YQ"}});
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(codeOf(unpadded.error()), "review_invalid_source");
}

TEST(ReviewInputsTest, TaskContextOrderAndHeaders) {
  const std::vector<rc::ReviewFile> files = {{"b.md", "B"}, {"TASK.md", "T"}, {"a.md", "A"}};
  const std::string want = "--- TASK.md ---\nT\n\n--- a.md ---\nA\n\n--- b.md ---\nB";
  for (std::string_view primary : {"TASK.md", "", "  "}) {
    auto got = BuildV2ReviewTaskContext(files, primary);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want) << "primary " << primary;
  }
  // The primary file leads even where byte order would not put it first.
  auto primaryFirst = BuildV2ReviewTaskContext(files, "./b.md");
  ASSERT_TRUE(primaryFirst);
  EXPECT_TRUE(primaryFirst->starts_with("--- b.md ---\nB\n\n--- TASK.md ---")) << *primaryFirst;
  // Paths are shown canonical.
  auto canon = BuildV2ReviewTaskContext({{"docs//x/../y.md", "Y"}}, "");
  ASSERT_TRUE(canon);
  EXPECT_EQ(*canon, "--- docs/y.md ---\nY");
}

TEST(ReviewInputsTest, TaskContextRefusals) {
  struct Case {
    const char* name;
    std::vector<rc::ReviewFile> files;
    std::string primary;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no files", {}, "TASK.md", "review_invalid_source"},
      {"duplicate once canonical", {{"./x", "1"}, {"x", "2"}}, "", "review_invalid_source"},
      {"climbing path", {{"../x", "1"}}, "", "review_invalid_source"},
      {"absolute path", {{"/etc/passwd", "1"}}, "", "review_invalid_source"},
      {"invalid primary", {{"x", "1"}}, "../TASK.md", "review_invalid_source"},
      {"invalid UTF-8 in one file", {{"a.md", "fine"}, {"b.png", "\x89PNG\xff"}}, "", "review_invalid_source"},
  };
  for (const auto& c : cases) {
    auto got = BuildV2ReviewTaskContext(c.files, c.primary);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.name;
  }
}

TEST(ReviewInputsTest, TaskContextSizeLimitCountsEveryByte) {
  // "--- " + "t.md" + " ---\n" is 13 bytes.
  const std::size_t limit = static_cast<std::size_t>(rc::MaxReviewTaskContextBytes);
  auto exact = BuildV2ReviewTaskContext({{"t.md", std::string(limit - 13, 'x')}}, "t.md");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), limit);
  auto over = BuildV2ReviewTaskContext({{"t.md", std::string(limit - 12, 'x')}}, "t.md");
  ASSERT_FALSE(over);
  EXPECT_EQ(codeOf(over.error()), "review_input_too_large");
  // The separator counts too: two files that fit alone do not fit together.
  auto two = BuildV2ReviewTaskContext({{"a.md", std::string(limit - 13 - 2 - 13, 'x')}, {"b.md", "y"}}, "");
  ASSERT_FALSE(two);
  EXPECT_EQ(codeOf(two.error()), "review_input_too_large");
  auto twoFit = BuildV2ReviewTaskContext({{"a.md", std::string(limit - 13 - 2 - 13 - 1, 'x')}, {"b.md", "y"}}, "");
  ASSERT_TRUE(twoFit);
  EXPECT_EQ(twoFit->size(), limit);
}

}  // namespace
}  // namespace brelvox::client::agenttools
