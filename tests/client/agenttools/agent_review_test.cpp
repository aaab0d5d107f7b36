// The agent-review runner over a scripted reviewer: the failure code of every
// way a review can fail, what is shown before a failure, the time-outs, the
// local task metadata and the match review input.

#include "client/agenttools/agent_review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/base64.h"
#include "client/credentials.h"
#include "judge/source_policy_error.h"
#include "reviewcontract/rubric.h"
#include "support/fake_master.h"
#include "support/scratch_env.h"
#include "ui/color.h"

namespace brelvox::client::agenttools {
namespace {

namespace rc = reviewcontract;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

rc::ReviewResult validResult(std::string status = "complete") {
  rc::ReviewResult r;
  r.schema_version = r.pipeline_version = r.rubric_version = r.source_policy_version = r.repair_policy_version = 2;
  r.status = std::move(status);
  r.provider = "local";
  r.coverage.eligible_files = r.coverage.reviewed_files = 1;
  r.coverage.eligible_bytes = r.coverage.reviewed_bytes = 10;
  r.coverage.total_chunks = r.coverage.reviewed_chunks = 1;
  if (r.status == "complete") {
    r.coverage.complete = true;
    r.structure = 40;
    r.error_handling = r.readability = r.best_practices = 60;
    r.overall_score = rc::WeightedOverallScore(40, 60, 60, 60);
    r.feedback = "Fine.";
  }
  return r;
}

// A reviewer whose answers the test sets; it records what it was given.
struct scriptedReviewer : agentReviewer {
  std::optional<Error> planErr;
  std::function<outcome(const Context&)> review = [](const Context&) { return outcome{validResult(), {}}; };
  mutable std::mutex mu;
  mutable std::optional<rc::ReviewRequest> seen;
  mutable std::optional<Context::Clock::time_point> deadline;

  Result<rc::PreparedReviewPlan> PrepareReviewPlan(const rc::ReviewRequest& request) const override {
    std::lock_guard lock(mu);
    seen = request;
    if (planErr) return fail(*planErr);
    return rc::PreparedReviewPlan{};
  }
  outcome ReviewPrepared(const Context& ctx, const rc::ReviewRequest&, const rc::PreparedReviewPlan&) const override {
    {
      std::lock_guard lock(mu);
      deadline = ctx.deadline();
    }
    return review(ctx);
  }
};

class AgentReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.save({"AI_REVIEW_PROVIDERS", "AI_REVIEW_TIMEOUT", "AI_REVIEW_PROVIDER_TIMEOUT"});
    ::unsetenv("AI_REVIEW_PROVIDERS");
    ::unsetenv("AI_REVIEW_TIMEOUT");
    ::unsetenv("AI_REVIEW_PROVIDER_TIMEOUT");
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-agent-review");
    put("src/main.go", "package main\n\nfunc main() {}\n");
    put("task/TASK.md", "# Sum\n");
    opts_.SourcePath = (dir_ / "src").string();
    opts_.TaskPath = (dir_ / "task").string();
    opts_.Stdout = [this](std::string_view s) -> Status {
      shown_ += s;
      return {};
    };
    opts_.NewReviewer = [this](const judge::ReviewerConfig& cfg) -> Result<std::shared_ptr<const agentReviewer>> {
      config_ = cfg;
      return std::shared_ptr<const agentReviewer>(reviewer_);
    };
  }
  void TearDown() override {
    env_.restore();
    fs::remove_all(dir_);
  }

  void put(const std::string& rel, std::string_view content) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::string run(const Context& ctx = Context::background()) {
    auto st = RunAgentReview(ctx, opts_);
    if (st) return "ok";
    EXPECT_EQ(agentReviewFailureCode(st.error()).value_or(st.error().text()), st.error().text());
    return st.error().text();
  }

  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
  test::SavedEnvironment env_;
  fs::path dir_;
  AgentReviewOptions opts_;
  std::string shown_;
  std::shared_ptr<scriptedReviewer> reviewer_ = std::make_shared<scriptedReviewer>();
  std::optional<judge::ReviewerConfig> config_;
};

TEST_F(AgentReviewTest, ACompleteReviewIsShown) {
  opts_.Provider = "local";
  opts_.Model = "m2";
  EXPECT_EQ(run(), "ok");
  EXPECT_NE(shown_.find("◆ AI Review"), std::string::npos);
  EXPECT_NE(shown_.find("Overall: 54"), std::string::npos) << shown_;
  ASSERT_TRUE(reviewer_->seen);
  EXPECT_EQ(reviewer_->seen->task_type, "http");
  EXPECT_EQ(reviewer_->seen->competition, "match");
  EXPECT_EQ(reviewer_->seen->task_context, "--- TASK.md ---\n# Sum\n");
  ASSERT_EQ(reviewer_->seen->files.size(), 1u);
  EXPECT_EQ(reviewer_->seen->files[0].path, "main.go");
  EXPECT_EQ(reviewer_->seen->limits, rc::ReviewLimits{});
  ASSERT_TRUE(config_);
  EXPECT_EQ(config_->SelectedProvider, "local");
  EXPECT_EQ(config_->ModelOverride, "m2");
}

TEST_F(AgentReviewTest, NoProviderConfiguredShowsNothing) {
  opts_.NewReviewer = nullptr;  // the configured reviewer of the (empty) environment
  EXPECT_EQ(run(), "review_unavailable");
  EXPECT_EQ(shown_, "");

  opts_.NewReviewer = [](const judge::ReviewerConfig&) -> Result<std::shared_ptr<const agentReviewer>> {
    return failf("AI code review provider is not available");
  };
  auto st = RunAgentReview(Context::background(), opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "review_unavailable");
  // The cause stays reachable for whoever looks beneath the code.
  EXPECT_FALSE(st.error().is(kCanceled));
  EXPECT_EQ(shown_, "");
}

TEST_F(AgentReviewTest, FailureCodesOfTheReviewSteps) {
  reviewer_->planErr = judge::newReviewSourcePolicyError("review_plan_too_large");
  EXPECT_EQ(run(), "review_plan_too_large");
  reviewer_->planErr.reset();

  // A cancelled run (an interrupt) and an expired one.
  reviewer_->review = [](const Context& ctx) {
    ctx.wait();
    return agentReviewer::outcome{std::nullopt, ctx.err()};
  };
  auto [cancelled, cancel] = with_cancel(Context::background());
  cancel();
  EXPECT_EQ(run(cancelled), "review_canceled");
  opts_.Timeout = 20ms;
  EXPECT_EQ(run(), "review_timeout");
  opts_.Timeout = 0ns;

  // The executor's result carries the code with its error.
  reviewer_->review = [](const Context&) {
    auto r = validResult("unavailable");
    r.failure_code = "review_provider_chain_failed";
    return agentReviewer::outcome{r, errorf("every candidate failed")};
  };
  EXPECT_EQ(run(), "review_provider_chain_failed");
  reviewer_->review = [](const Context&) { return agentReviewer::outcome{}; };
  EXPECT_EQ(run(), "review_unavailable");
  EXPECT_EQ(shown_, "");
}

TEST_F(AgentReviewTest, ResultsThatDoNotComplete) {
  // Shown, then the failure.
  reviewer_->review = [](const Context&) {
    auto r = validResult("incomplete");
    r.failure_code = "review_budget_exhausted";
    return agentReviewer::outcome{r, {}};
  };
  EXPECT_EQ(run(), "review_budget_exhausted");
  EXPECT_NE(shown_.find("Review incomplete"), std::string::npos) << shown_;

  shown_.clear();
  reviewer_->review = [](const Context&) {
    auto r = validResult("disabled");
    r.coverage = {};
    r.skip_reason = "switched off";
    return agentReviewer::outcome{r, {}};
  };
  EXPECT_EQ(run(), "review_unavailable");
  EXPECT_NE(shown_.find("Review skipped\n    switched off"), std::string::npos) << shown_;

  // A result that fails validation is never shown.
  shown_.clear();
  reviewer_->review = [](const Context&) {
    auto r = validResult("rejected");
    r.failure_code = "not_a_code";
    return agentReviewer::outcome{r, {}};
  };
  EXPECT_EQ(run(), "review_model_invalid");
  EXPECT_EQ(shown_, "");
}

TEST_F(AgentReviewTest, TimeOuts) {
  opts_.Timeout = 90s;
  const auto before = Context::Clock::now();
  EXPECT_EQ(run(), "ok");
  ASSERT_TRUE(config_);
  EXPECT_EQ(config_->Timeout, "1m30s");
  ASSERT_TRUE(reviewer_->deadline);
  EXPECT_GE(*reviewer_->deadline, before + 90s);
  EXPECT_LE(*reviewer_->deadline, Context::Clock::now() + 90s);

  // The option wins over the variable, which is then not even read.
  ::setenv("AI_REVIEW_TIMEOUT", "soon", 1);
  EXPECT_EQ(run(), "ok");
  opts_.Timeout = 0ns;
  config_.reset();
  auto st = RunAgentReview(Context::background(), opts_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("AI_REVIEW_TIMEOUT"), std::string::npos) << st.error().text();
  EXPECT_FALSE(config_) << "no reviewer is built with a bad time-out";
}

TEST_F(AgentReviewTest, AMatchDownloadThatNeverEndsRunsOutOfItsLimit) {
  env_.save({"BRELVOX_CONFIG_DIR", "BRELVOX_PROFILE", "SERVER_URL"});
  ::setenv("BRELVOX_CONFIG_DIR", (dir_ / "config").c_str(), 1);
  ::unsetenv("BRELVOX_PROFILE");
  ::unsetenv("SERVER_URL");
  test::FakeMaster master;
  master.route("GET", "/api/matches/m-1/review-input", [](const test::ReceivedRequest&) {
    return test::Reply::never();
  });
  ASSERT_TRUE(SaveCredentials(Credentials{.server_url = master.base_url(),
                                          .token = "tok",
                                          .expires_at = Time::now().add(std::chrono::hours(1)),
                                          .username = "ada"}));
  opts_.SourcePath.clear();
  opts_.TaskPath.clear();
  opts_.MatchID = "m-1";
  opts_.ServerURL = master.base_url();
  opts_.RequestTimeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto st = RunAgentReview(Context::background(), opts_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "request /api/matches/m-1/review-input: " + master.base_url() + " did not answer within 300ms");
  EXPECT_EQ(shown_, "");
}

TEST_F(AgentReviewTest, LocalTaskMetadata) {
  put("Task/TASK.md", "# Web task\n");
  opts_.TaskPath = (dir_ / "Task").string();
  put("meta.json", R"({"task_type":" Web ","ai_review_guidance":["Prefer small handlers.\r\n","  "],"extra":1})");
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(reviewer_->seen->task_type, "web");
  EXPECT_EQ(reviewer_->seen->guidance, std::vector<std::string>{"Prefer small handlers."});

  // The metadata of a task file is found the same way.
  opts_.TaskPath = (dir_ / "Task" / "TASK.md").string();
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(reviewer_->seen->task_type, "web");

  put("meta.json", R"({"task_type":"test"})");
  EXPECT_EQ(run(), "review_invalid_source");
  std::string eleven = R"({"ai_review_guidance":[)";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + "\"g" + std::to_string(i) + "\"";
  put("meta.json", eleven + "]}");
  EXPECT_EQ(run(), "review_input_too_large");
  put("meta.json", "{not json");
  auto st = RunAgentReview(Context::background(), opts_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("parse review metadata: ")) << st.error().text();

  // Only a directory named task has metadata.
  put("other/TASK.md", "# Other\n");
  opts_.TaskPath = (dir_ / "other").string();
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(reviewer_->seen->task_type, "http");
}

TEST_F(AgentReviewTest, LocalInputFailures) {
  fs::remove(dir_ / "src" / "main.go");
  put("src/.hidden.go", "package main\n");
  EXPECT_EQ(run(), "no_reviewable_source");
  opts_.TaskPath = (dir_ / "missing").string();
  auto st = RunAgentReview(Context::background(), opts_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("stat task path: ")) << st.error().text();
}

TEST(AgentReviewCodesTest, FirstMatchWins) {
  auto incomplete = validResult("incomplete");
  incomplete.failure_code = "review_incomplete";
  const Error policy = judge::newReviewSourcePolicyError("review_source_too_large");
  EXPECT_EQ(reviewFailureCodeFromAgentError(Error(kCanceled), &incomplete), "review_incomplete");
  EXPECT_EQ(reviewFailureCodeFromAgentError(wrap(policy, "step"), nullptr), "review_source_too_large");
  EXPECT_EQ(reviewFailureCodeFromAgentError(wrap(Error(kCanceled), "step"), nullptr), "review_canceled");
  EXPECT_EQ(reviewFailureCodeFromAgentError(wrap(Error(kDeadlineExceeded), "step"), nullptr), "review_timeout");
  EXPECT_EQ(reviewFailureCodeFromAgentError(errorf("other"), nullptr), "review_unavailable");

  const Error failure = newAgentReviewFailure("made_up", errorf("cause"));
  EXPECT_EQ(failure.text(), "review_unavailable");
  EXPECT_EQ(agentReviewFailureCode(failure), "review_unavailable");
  EXPECT_EQ(newAgentReviewFailure("review_timeout").text(), "review_timeout");
}

TEST(AgentReviewTaskTypeTest, Normalised) {
  EXPECT_EQ(normalizeAgentReviewTaskType("").value(), "http");
  EXPECT_EQ(normalizeAgentReviewTaskType(" Web ").value(), "web");
  EXPECT_EQ(normalizeAgentReviewTaskType("STDIO").value(), "stdio");
  auto bad = normalizeAgentReviewTaskType("test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "review_invalid_source");
}

TEST(MatchReviewInputTest, RequestPath) {
  EXPECT_EQ(matchReviewInputPath("m-1", 0), "/api/matches/m-1/review-input");
  EXPECT_EQ(matchReviewInputPath("m-1", -5), "/api/matches/m-1/review-input");
  EXPECT_EQ(matchReviewInputPath("m-1", 7), "/api/matches/m-1/review-input?player_id=7");
  EXPECT_EQ(matchReviewInputPath(" a/b?c", 0), "/api/matches/%20a%2Fb%3Fc/review-input");
}

matchReviewInput payload() {
  matchReviewInput p;
  p.match_id = "m-9";
  p.player_id = 4;
  p.task_filename = " TASK.md ";
  p.task_markdown = "# Sum\n";
  p.submission_files = {{"main.go", base64::encode("package main\n")}, {"util.go", base64::encode("package main\n")}};
  return p;
}

TEST(MatchReviewInputTest, PreparedInput) {
  auto in = prepareMatchReviewInput(payload());
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->TaskType, "http");
  EXPECT_EQ(in->TaskContext, "--- TASK.md ---\n# Sum\n");
  EXPECT_EQ(in->SourceLabel, "match:m-9/player:4");
  EXPECT_EQ(in->TaskLabel, "match:m-9/ TASK.md ");
  EXPECT_EQ(in->FileCount, 2);
  ASSERT_EQ(in->Files.size(), 2u);
  EXPECT_EQ(in->Files[0].data, "package main\n");

  // Task files win over the markdown, which only has to be there.
  auto p = payload();
  p.task_files = {{"notes.md", base64::encode("N"), ""}, {"TASK.md", base64::encode("T"), "docs"}};
  p.task_metadata = R"({"task_type":"WEB","ai_review_guidance":["Check input."]})";
  in = prepareMatchReviewInput(p);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->TaskContext, "--- TASK.md ---\nT\n\n--- notes.md ---\nN");
  EXPECT_EQ(in->TaskType, "web");
  EXPECT_EQ(in->Guidance, std::vector<std::string>{"Check input."});
}

TEST(MatchReviewInputTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(matchReviewInput&)> change;
    std::string want;  // whole text, or its beginning when it ends in "…"
  };
  std::string eleven = R"({"ai_review_guidance":[)";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + "\"g\"";
  eleven += "]}";
  const std::vector<Case> cases = {
      {"no markdown", [](auto& p) { p.task_markdown.clear(); }, "match review input is missing task markdown"},
      {"no files", [](auto& p) { p.submission_files.clear(); }, "match review input is missing submission files"},
      {"bad metadata", [](auto& p) { p.task_metadata = "[1,"; }, "match review input has invalid task metadata: …"},
      {"guidance", [&](auto& p) { p.task_metadata = eleven; },
       "match review input has invalid AI review guidance: ai_review_guidance: must not contain more than 10 items"},
      {"task type", [](auto& p) { p.task_metadata = R"({"task_type":"test"})"; }, "review_invalid_source"},
      {"submission base64", [](auto& p) { p.submission_files[1].content = "%%"; }, "review_invalid_source"},
      {"task file base64", [](auto& p) { p.task_files = {{"TASK.md", "%%", ""}}; }, "review_invalid_source"},
      {"task file path", [](auto& p) { p.task_files = {{"../TASK.md", "VA==", ""}}; }, "review_invalid_source"},
  };
  for (const auto& c : cases) {
    auto p = payload();
    c.change(p);
    auto got = prepareMatchReviewInput(p);
    ASSERT_FALSE(got) << c.name;
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST(MatchReviewInputTest, DecodedLeniently) {
  auto v = json::parse(R"({"match_id":"m","player_id":3,"task_markdown":"# T","surprise":{"x":1},
    "submission_files":[{"filename":"a.go","content":"YQ==","extra":true}],"task_metadata":null})");
  ASSERT_TRUE(v);
  auto p = decodeMatchReviewInput(*v);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->player_id, 3);
  ASSERT_EQ(p->submission_files.size(), 1u);
  EXPECT_EQ(p->submission_files[0].filename, "a.go");
  auto wrong = json::parse(R"({"player_id":"three"})");
  EXPECT_FALSE(decodeMatchReviewInput(*wrong));
}

}  // namespace
}  // namespace brelvox::client::agenttools
