// The three forms of an agent-review result (styled, plain text, JSON), the
// bounds and the terminal-safe filter applied to outside text, and where
// each form goes.

#include "client/agenttools/agent_review_output.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "support/scratch_env.h"
#include "ui/color.h"

namespace brelvox::client::agenttools {
namespace {

namespace rc = reviewcontract;
namespace fs = std::filesystem;

rc::ReviewFinding finding(std::string id, std::string reason, int locations = 1) {
  rc::ReviewFinding f;
  f.id = std::move(id);
  f.category = "structure";
  f.severity = "minor";
  f.reason = std::move(reason);
  f.confidence = "high";
  for (int i = 0; i < locations; ++i) f.locations.push_back({"main.go", 10 + i, 12 + i});
  return f;
}

rc::ReviewResult complete() {
  rc::ReviewResult r;
  r.schema_version = r.pipeline_version = r.rubric_version = r.source_policy_version = r.repair_policy_version = 2;
  r.status = "complete";
  r.overall_score = 71.25;
  r.structure = 40;
  r.error_handling = 60;
  r.readability = 85;
  r.best_practices = 100;
  r.feedback = "Split the handler.";
  r.provider = "local";
  r.model = "gpt-test";
  r.coverage.eligible_files = 2;
  r.coverage.reviewed_files = 2;
  r.coverage.total_chunks = 3;
  r.coverage.reviewed_chunks = 3;
  r.coverage.complete = true;
  r.findings = {finding("chunk-0001.e01", "the entry point does everything")};
  return r;
}

agentReviewOutput output(rc::ReviewResult r, double rate = -1) {
  return agentReviewOutput{"./src", "./task", 2, rate, std::move(r)};
}

class AgentReviewOutputTest : public ::testing::Test {
 protected:
  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
};

TEST_F(AgentReviewOutputTest, PlainTextOfACompleteReview) {
  auto text = renderAgentReviewOutput(output(complete(), 0.85), "text");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "AI Review\n  Source: ./src\n  Task: ./task\n  Files: 2\n  Provider: local\n  Overall: 71\n"
            "  Structure: 40\n  Error handling: 60\n  Readability: 85\n  Best practices: 100\n\n"
            "Feedback:\nSplit the handler.\n\nCoverage: 2/2 files · 3/3 chunks\n\n"
            "Accepted findings:\n  minor · structure — the entry point does everything · main.go:10\n");
  // An empty text format is the plain form too; the rate is never part of it.
  EXPECT_EQ(*renderAgentReviewOutput(output(complete(), 0.85), ""), *text);

  auto bare = complete();
  bare.coverage = {};
  bare.findings.clear();
  bare.provider = "";
  auto bareText = renderAgentReviewOutput(output(bare), "text");
  ASSERT_TRUE(bareText);
  EXPECT_EQ(bareText->find("Coverage:"), std::string::npos);
  EXPECT_EQ(bareText->find("Accepted findings"), std::string::npos);
  EXPECT_NE(bareText->find("  Provider: invalid\n"), std::string::npos);
}

TEST_F(AgentReviewOutputTest, PlainTextOfOtherStatuses) {
  rc::ReviewResult r;
  r.schema_version = r.pipeline_version = 2;
  r.status = "rejected";
  r.failure_code = "review_source_too_large";
  r.provider = "Bad Name";
  r.skip_reason = "never shown";
  EXPECT_EQ(*renderAgentReviewOutput(output(r), "text"),
            "AI Review\n  Source: ./src\n  Task: ./task\n  Files: 2\n  Provider: invalid\n  Status: rejected\n"
            "  Result: AI review could not evaluate the submitted source.\n  Failure code: review_source_too_large\n");
  r.failure_code = "made_up";
  EXPECT_EQ(renderAgentReviewOutput(output(r), "text")->find("Failure code"), std::string::npos);

  auto nil = renderAgentReviewOutput(agentReviewOutput{"s", "t", 0, -1, std::nullopt}, "text");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().text(), "review result is nil");
  auto yaml = renderAgentReviewOutput(output(complete()), "yaml");
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().text(), "unsupported review output format \"yaml\"");
}

TEST_F(AgentReviewOutputTest, OutsideTextIsFilteredAndBounded) {
  auto r = complete();
  r.findings.clear();
  for (int i = 0; i < 30; ++i) r.findings.push_back(finding("f" + std::to_string(i), "reason", i == 0 ? 6 : 1));
  r.findings[1].reason = "evil\x1b[2J\x1b]0;title\x07 cr\rhere zero\u200Bwidth\nnext";
  std::string feedback;
  for (int i = 0; i < 3334; ++i) feedback += "€";  // 10,002 bytes
  r.feedback = feedback;
  r.model = std::string(300, 'm');

  const auto safe = safeAgentReviewOutput(output(r));
  ASSERT_EQ(safe.Review->findings.size(), 24u);
  EXPECT_EQ(safe.Review->findings[0].locations.size(), 4u);
  EXPECT_EQ(safe.Review->feedback.size(), 8190u);  // the longest whole-character prefix
  EXPECT_EQ(safe.Review->feedback, feedback.substr(0, 8190));
  EXPECT_EQ(safe.Review->model.size(), 256u);
  const std::string reason = safe.Review->findings[1].reason;
  EXPECT_EQ(reason.find('\x1b'), std::string::npos);
  EXPECT_EQ(reason.find('\r'), std::string::npos);
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  EXPECT_EQ(reason.find("\u200B"), std::string::npos);
  EXPECT_NE(reason.find("zerowidth next"), std::string::npos) << reason;
  // The caller's result is never changed.
  EXPECT_EQ(r.findings.size(), 30u);

  for (const auto& form : {*renderAgentReviewOutput(output(r), "text"), writeStyledReview(output(r))}) {
    std::size_t lines = 0;
    for (std::size_t p = form.find("structure — "); p != std::string::npos; p = form.find("structure — ", p + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 24u) << form;
    EXPECT_EQ(form.find('\x1b'), std::string::npos);
    // Only the first location is shown.
    EXPECT_EQ(form.find("main.go:11"), std::string::npos);
  }
}

TEST_F(AgentReviewOutputTest, JSONCarriesTheBoundedResult) {
  auto r = complete();
  r.feedback = "use <b> & co";
  r.findings = {finding("f1", "why", 6)};
  auto text = renderAgentReviewOutput(output(r, 0.85), "json");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("{\n  \"source\": \"./src\",\n  \"task\": \"./task\",\n  \"file_count\": 2,\n"
                                "  \"test_pass_rate\": 0.85,\n  \"review\": {\n"))
      << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_NE(text->find("use \\u003cb\\u003e \\u0026 co"), std::string::npos);
  auto doc = json::parse(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["review"]["findings"][0]["locations"].size(), 4u);
  EXPECT_EQ((*doc)["review"]["status"].get<std::string>(), "complete");
}

TEST_F(AgentReviewOutputTest, StyledReport) {
  const auto styled = writeStyledReview(output(complete(), 0.85));
  EXPECT_NE(styled.find("◆ AI Review"), std::string::npos);
  EXPECT_NE(styled.find("  Test pass      85%\n"), std::string::npos) << styled;
  EXPECT_NE(styled.find("    Overall: 71     ███████░░░\n"), std::string::npos) << styled;
  EXPECT_NE(styled.find("    Structure      ████░░░░░░ 40\n"), std::string::npos) << styled;
  EXPECT_NE(styled.find("  Feedback\n    Split the handler.\n"), std::string::npos) << styled;
  EXPECT_NE(styled.find("  Accepted findings\n    minor · structure — the entry point does everything · main.go:10\n"),
            std::string::npos)
      << styled;
  EXPECT_NE(writeStyledReview(output(complete())).find("  Test pass      unknown\n"), std::string::npos);

  auto blank = complete();
  blank.feedback = "  \n";
  EXPECT_NE(writeStyledReview(output(blank)).find("  Feedback\n    (none)\n"), std::string::npos);

  rc::ReviewResult disabled;
  disabled.pipeline_version = 2;
  disabled.status = "disabled";
  disabled.skip_reason = " no provider\nconfigured ";
  const auto skipped = writeStyledReview(output(disabled));
  EXPECT_NE(skipped.find("  Review skipped\n    no provider\n    configured\n"), std::string::npos) << skipped;
  EXPECT_EQ(skipped.find("Scores"), std::string::npos);

  rc::ReviewResult incomplete;
  incomplete.pipeline_version = 2;
  incomplete.status = "incomplete";
  incomplete.failure_code = "review_budget_exhausted";
  const auto partial = writeStyledReview(output(incomplete));
  EXPECT_NE(partial.find("  Review incomplete\n    AI review did not complete; no review score was produced.\n"),
            std::string::npos)
      << partial;
  EXPECT_NE(partial.find("  Failure code   review_budget_exhausted\n"), std::string::npos) << partial;

  EXPECT_EQ(writeStyledReview(agentReviewOutput{}), "");
}

TEST_F(AgentReviewOutputTest, WhereEachFormGoes) {
  const auto dir = test::test_dir_path(fs::temp_directory_path(), "brelvox-review-out");
  fs::create_directories(dir);
  std::string written;
  const OutputWriter capture = [&](std::string_view s) -> Status {
    written += s;
    return {};
  };

  ASSERT_TRUE(emitAgentReviewOutput(capture, "json", (dir / "r.json").string(), output(complete())));
  EXPECT_EQ(written, "");
  EXPECT_TRUE(test::slurp(dir / "r.json").starts_with("{\n  \"source\""));

  ASSERT_TRUE(emitAgentReviewOutput(capture, "text", (dir / "r.txt").string(), output(complete())));
  EXPECT_EQ(written, "");
  EXPECT_TRUE(test::slurp(dir / "r.txt").starts_with("AI Review\n  Source: ./src\n"));

  ASSERT_TRUE(emitAgentReviewOutput(capture, "json", "", output(complete())));
  EXPECT_TRUE(written.starts_with("{\n")) << written;
  written.clear();
  ASSERT_TRUE(emitAgentReviewOutput(capture, "text", "", output(complete())));
  EXPECT_NE(written.find("◆ AI Review"), std::string::npos);

  auto bad = emitAgentReviewOutput(capture, "json", (dir / "missing" / "r.json").string(), output(complete()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("write review output: open ")) << bad.error().text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brelvox::client::agenttools
