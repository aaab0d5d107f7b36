#include "client/challenge/challenge_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "client/console_text.h"
#include "client/credentials.h"
#include "ui/color.h"

namespace brelvox::client {
namespace {

// Reports as a pipe or a file receives them: no colour.
class ChallengeReport : public ::testing::Test {
 protected:
  void SetUp() override { SetProfile(""); }
  void TearDown() override { SetProfile(""); }

  ChallengeReportWriter writer() {
    return [this](std::string_view text) -> Status {
      out += text;
      ++writes;
      return {};
    };
  }

  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
  std::string out;
  int writes = 0;
};

const std::string kRule =
    "────────────────────────────────────────────────────────";

challenge::ChallengeWorkspace workspace() {
  challenge::ChallengeWorkspace ws;
  ws.challenge_id = "ch-1";
  ws.slug = "two-\x1b[31msum\x1b[2J\x07";
  ws.version = 3;
  ws.task_type = "go_service";
  ws.task_checksum = std::string(64, 'a');
  ws.bundle_checksum = std::string(64, 'b');
  return ws;
}

TEST_F(ChallengeReport, PullWithProfileAndNoRuntimes) {
  SetProfile("work");
  const auto ws = workspace();
  ASSERT_TRUE(WriteChallengePull(writer(), &ws, "./two-sum"));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(out, "\n◆ Challenge ready\n" + kRule + "\n" +
                     "  Challenge      two-sum\n"
                     "  Challenge ID   ch-1\n"
                     "  Version        3\n"
                     "  Destination    ./two-sum\n"
                     "  Task type      go_service\n"
                     "  Runtimes       any declared runtime\n"
                     "\n  Integrity\n"
                     "    Task checksum\n"
                     "      " + std::string(64, 'a') + "\n"
                     "    Bundle checksum\n"
                     "      " + std::string(64, 'b') + "\n"
                     "\n  Manual / offline\n"
                     "    cd ./two-sum\n"
                     "    # implement the task in src/\n"
                     "    brelvox challenge submit --mode manual\n"
                     "\n  Optional proxy-observed AI (two terminals)\n"
                     "    Terminal 1:\n"
                     "    cd ./two-sum\n"
                     "    brelvox --profile work challenge proxy .\n"
                     "    Terminal 2: run the exact source command printed by the proxy, or:\n"
                     "    brelvox --profile work --env <agent>\n"
                     "    Standalone proxy: stop with Ctrl+C, wait for stopped / pending 0, then:\n"
                     "    brelvox challenge submit --mode ai_assisted\n"
                     "    Root Open Challenge proxy offers this submit flow automatically after Ctrl+C\n"
                     "    drains.\n"
                     "    Qualifying evidence supplies all observed models; submit will not ask for\n"
                     "    --model.\n");
}

TEST_F(ChallengeReport, PullListsRuntimes) {
  auto ws = workspace();
  ws.runtimes = {"go1.22", "go1.23"};
  ASSERT_TRUE(WriteChallengePull(writer(), &ws, "dir"));
  EXPECT_NE(out.find("  Runtimes       go1.22, go1.23\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    brelvox challenge proxy .\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    brelvox --env <agent>\n"), std::string::npos) << out;
}

TEST_F(ChallengeReport, MissingRecordsAreRefusedBeforeWriting) {
  auto pull = WriteChallengePull(writer(), nullptr, "dir");
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().text(), "challenge workspace is required");
  auto sub = WriteChallengeSubmission(writer(), nullptr);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "challenge submission is required");
  auto st = WriteChallengeStatus(writer(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "challenge status is required");
  EXPECT_EQ(writes, 0);
}

TEST_F(ChallengeReport, AFailedWriteIsTheResult) {
  const auto ws = workspace();
  auto st = WriteChallengePull([](std::string_view) -> Status { return fail(Error("write stdout: broken pipe")); }, &ws, "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write stdout: broken pipe");
}

TEST_F(ChallengeReport, ProxyReadyAndStatusLines) {
  ProxyEventSessionInfo info;
  info.Addr = "127.0.0.1:8787";
  info.EnvFilePath = "/tmp/we\"ird/brelvox-env.bat";
  ChallengeProxySnapshot snap;
  snap.SessionID = "sess-1";
  snap.Connected = true;
  snap.EventsHandled = 5;
  snap.PendingEvents = 1;
  snap.AcknowledgedEvents = 4;
  ASSERT_TRUE(WriteChallengeProxyReady(writer(), info, snap));
  EXPECT_EQ(out, "\n◆ Challenge proxy ready\n" + kRule + "\n" +
                     "  Session        sess-1\n"
                     "  Proxy          127.0.0.1:8787\n"
                     "  Capture        \n"
                     "\n  Use in another terminal\n"
                     "    call \"/tmp/we\"\"ird/brelvox-env.bat\"\n"
                     "    # or run: brelvox --env <agent>\n"
                     "\n  Live observation\n"
                     "    running · connected · capture unknown\n"
                     "    events 5 · acknowledged 4 · pending 1 · dropped 0\n");

  out.clear();
  snap.Connected = false;
  snap.CaptureCompleteness = "partial";
  ASSERT_TRUE(WriteChallengeProxyStatus(writer(), snap, true));
  EXPECT_EQ(out,
            "    stopped · disconnected · capture partial\n"
            "    events 5 · acknowledged 4 · pending 1 · dropped 0\n");

  // A connection that ended for good says so, and why, within 80 columns.
  out.clear();
  snap.ConnectionEnded = true;
  snap.ConnectionError = "challenge observation session is no longer open";
  ASSERT_TRUE(WriteChallengeProxyStatus(writer(), snap, false));
  EXPECT_EQ(out,
            "    running · connection ended · capture partial\n"
            "    events 5 · acknowledged 4 · pending 1 · dropped 0\n"
            "    connection ended: challenge observation session is no longer open; events\n"
            "      wait in the queue\n");
}

challenge::ChallengeSubmission submission(std::string mode) {
  challenge::ChallengeSubmission s;
  s.id = "sub-42";
  s.challenge_id = "ch-1";
  s.version = 3;
  s.attempt = 2;
  s.solve_mode = std::move(mode);
  s.artifact_visibility = "private";
  s.status = "queued";
  s.declared.models = {"gpt-5", "claude-sonnet-4.5"};
  return s;
}

TEST_F(ChallengeReport, SubmissionManualShowsNeitherModelsNorEvidence) {
  auto s = submission("manual");
  s.note = "héllo";
  ASSERT_TRUE(WriteChallengeSubmission(writer(), &s));
  EXPECT_EQ(out, "\n◆ Challenge submitted\n" + kRule + "\n" +
                     "  Submission     sub-42\n"
                     "  Challenge      ch-1 · version 3\n"
                     "  Attempt        2\n"
                     "  Solve mode     Manual\n"
                     "  Note           participant-provided · 6 UTF-8 bytes\n"
                     "  Source         Private\n"
                     "\n  Status\n"
                     "    ○ Queued\n"
                     "\n  Next step\n"
                     "    brelvox challenge status sub-42 --watch\n");
}

TEST_F(ChallengeReport, SubmissionModelsComeFromEvidenceElseTheDeclaration) {
  struct Case {
    const char* name;
    std::optional<challenge::ChallengeImplementationEvidenceView> evidence;
    std::string visibility;
    std::string want_models, want_evidence, want_source;
  };
  challenge::ChallengeImplementationEvidenceView empty_models;
  empty_models.status = "observed";
  empty_models.badge = "Proxy observed";
  challenge::ChallengeImplementationEvidenceView observed;
  observed.status = "observed";
  observed.models = {"o3", "gpt-5"};
  const Case cases[] = {
      {"declared order kept", std::nullopt, "public", "gpt-5, claude-sonnet-4.5", "", "Public after evaluation"},
      {"evidence without models", empty_models, "", "not declared · historical submission", "Proxy observed",
       "not reported"},
      {"evidence models, no badge", observed, "private", "o3, gpt-5", "", "Private"},
  };
  for (const auto& c : cases) {
    out.clear();
    auto s = submission("ai_assisted");
    s.implementation_evidence = c.evidence;
    s.artifact_visibility = c.visibility;
    ASSERT_TRUE(WriteChallengeSubmission(writer(), &s));
    EXPECT_NE(out.find("  Solve mode     AI-assisted\n"), std::string::npos) << c.name;
    EXPECT_NE(out.find("  Models         " + c.want_models + "\n"), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("  Evidence"), c.want_evidence.empty() ? std::string::npos : out.find("  Evidence")) << c.name;
    if (!c.want_evidence.empty()) {
      EXPECT_NE(out.find("  Evidence       " + c.want_evidence + "\n"), std::string::npos) << c.name;
    }
    EXPECT_NE(out.find("  Source         " + c.want_source + "\n"), std::string::npos) << c.name;
  }
}

json::Value review(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return *v;
}

challenge::ChallengeStatusResponse evaluated() {
  challenge::ChallengeStatusResponse st;
  st.submission = submission("autonomous");
  st.submission.status = "evaluated";
  challenge::ChallengeObservedUsageView usage;
  usage.models = {"gpt-5"};
  usage.effective_effort = " ";
  usage.tokens.input = 1200;
  usage.tokens.cached_input = 200;
  usage.tokens.output = 300;
  usage.tokens.reasoning = 50;
  usage.total_tokens = 1500;
  runmeta::InvocationCount shell, edit;
  shell.name = "shell";
  shell.count = 3;
  edit.name = "edit";
  edit.version = "2";
  edit.count = 1;
  usage.tool_calls = {shell, edit};
  usage.sessions = 1;
  usage.wall_clock_ms = 3605000;
  usage.active_ms = 1499;
  challenge::ChallengeImplementationEvidenceView evidence;
  evidence.status = "observed";
  evidence.badge = "Proxy observed";
  evidence.capture_completeness = "complete";
  evidence.models = {"gpt-5"};
  evidence.observed = usage;
  evidence.integrity_checked = true;
  st.submission.implementation_evidence = evidence;
  challenge::ChallengeResult r;
  r.score = {.functional = 79.99, .performance = 59.99, .code_review = 80, .total = 104};
  r.review = review(R"({"status":"complete","overall_score":80,"structure":90,"error_handling":70,
    "readability":85,"best_practices":75,"provider":"","model":"gpt-5-mini",
    "coverage":{"reviewed_files":3,"eligible_files":4,"reviewed_chunks":5,"total_chunks":6},
    "feedback":"  Good work.\n\u001b[31mMind the errors.  ",
    "findings":[{"severity":"medium","category":"error_handling","reason":"ignored error",
                 "locations":[{"path":"src/main.go","start_line":12,"end_line":14}]},
                {"severity":"low","category":"readability","reason":"long function","locations":[]}]})");
  st.result = r;
  return st;
}

TEST_F(ChallengeReport, StatusWithACompleteReviewAndEvidence) {
  const auto st = evaluated();
  ASSERT_TRUE(WriteChallengeStatus(writer(), &st));
  const std::string bar8 = "████████░░", bar6 = "██████░░░░", bar10 = "██████████", bar9 = "█████████░",
                    bar7 = "███████░░░";
  EXPECT_EQ(out, "\n◆ Challenge submission\n" + kRule + "\n" +
                     "  Submission     sub-42\n"
                     "  Challenge      ch-1 · version 3\n"
                     "  Attempt        2\n"
                     "  Solve mode     Autonomous\n"
                     "  Models         gpt-5\n"
                     "  Evidence       Proxy observed\n"
                     "  Source         Private\n"
                     "\n  Status\n"
                     "    ✓ Evaluated\n"
                     "\n  Scores\n"
                     "    Total: 104.00          " + bar10 + "\n"
                     "    Functional     " + bar8 + "  79.99\n"
                     "    Performance    " + bar6 + "  59.99\n"
                     "    Code review    " + bar8 + "  80.00\n"
                     "\n  AI review\n"
                     "    Overall: 80.00         " + bar8 + "\n"
                     "    Structure      " + bar9 + "  90.00\n"
                     "    Error handling " + bar7 + "  70.00\n"
                     "    Readability    " + bar9 + "  85.00\n"
                     "    Best practices " + bar8 + "  75.00\n"
                     "  Reviewer       gpt-5-mini\n"
                     "  Coverage       3/4 files · 5/6 chunks\n"
                     "\n  Feedback\n"
                     "    Good work.\n"
                     "    Mind the errors.\n"
                     "\n  Accepted findings\n"
                     "    medium · error_handling — ignored error · src/main.go:12\n"
                     "    low · readability — long function\n"
                     "\n  Evaluation\n"
                     "  Test result    fresh evaluation\n"
                     "\n  Implementation evidence\n"
                     "  Evidence       Proxy observed\n"
                     "  Badge          checked\n"
                     "  Capture        complete\n"
                     "  Actual models  gpt-5\n"
                     "  Effort         not observed\n"
                     "  Input tokens   1200\n"
                     "  Cached input   200\n"
                     "  Output tokens  300\n"
                     "  Reasoning      50\n"
                     "  Input + output 1500\n"
                     "  Tools          shell ×3, edit@2 ×1\n"
                     "  Skills         none observed\n"
                     "  MCP servers    none observed\n"
                     "  Sessions       1\n"
                     "  Reconnects     0\n"
                     "  Wall time      1h0m5s\n"
                     "  Active time    1s\n");
}

TEST_F(ChallengeReport, ReviewStatuses) {
  struct Case {
    const char* name;
    std::string review;
    std::vector<std::string> want;  // lines in order
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"unknown status, skipped",
       R"({"status":"weird","skipped":true,"skip_reason":"no source\nfound"})",
       {"    Code review    not rated · disabled\n", "\n  AI review skipped\n", "    no source\n    found\n"},
       {"  AI review\n"}},
      {"disabled without reason",
       R"({"status":"disabled"})",
       {"\n  AI review skipped\n    AI review was disabled for this evaluation.\n"},
       {}},
      {"rejected, unknown failure code",
       R"({"status":"rejected","failure_code":"made_up"})",
       {"    Code review    not rated · rejected\n",
        "\n  AI review rejected\n    AI review could not evaluate the submitted source.\n"},
       {"Failure code"}},
      {"incomplete, known code",
       R"({"status":"incomplete","status_message":"ran out of time","failure_code":"review_timeout"})",
       {"\n  AI review incomplete\n    ran out of time\n  Failure code   review_timeout\n"},
       {}},
      {"unknown status, not skipped, rated",
       R"({"status":"","overall_score":50,"feedback":""})",
       {"    Code review    ", "  80.00\n", "\n  AI review\n", "\n  Feedback\n    (none)\n"},
       {"Accepted findings", "Reviewer", "Coverage"}},
      {"unreadable shape",
       R"({"status":7})",
       {"not rated · unavailable\n", "\n  AI review unavailable\n"},
       {}},
  };
  for (const auto& c : cases) {
    out.clear();
    auto st = evaluated();
    st.result->review = review(c.review);
    ASSERT_TRUE(WriteChallengeStatus(writer(), &st)) << c.name;
    std::size_t at = 0;
    for (const auto& w : c.want) {
      const std::size_t pos = out.find(w, at);
      ASSERT_NE(pos, std::string::npos) << c.name << ": missing " << w << "\n" << out;
      at = pos + w.size();
    }
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.name << ": " << a;
  }
}

TEST_F(ChallengeReport, AtMost24Findings) {
  std::string findings;
  for (int i = 0; i < 30; ++i) {
    if (i) findings += ",";
    findings += R"({"severity":"low","category":"readability","reason":"finding )" + std::to_string(i) + R"("})";
  }
  auto st = evaluated();
  st.result->review = review(R"({"status":"complete","findings":[)" + findings + "]}");
  ASSERT_TRUE(WriteChallengeStatus(writer(), &st));
  int lines = 0;
  for (std::size_t p = out.find("    low · readability — finding "); p != std::string::npos;
       p = out.find("    low · readability — finding ", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 24);
  EXPECT_NE(out.find("finding 23\n"), std::string::npos);
  EXPECT_EQ(out.find("finding 24\n"), std::string::npos);
}

TEST_F(ChallengeReport, StatusWithoutResultShowsTheErrorAndCache) {
  auto st = evaluated();
  st.result.reset();
  st.submission.status = "failed";
  st.submission.error_message = "  build failed\n\x1b[2Jline two \n";
  st.submission.implementation_evidence->status = "declared_only";
  st.submission.implementation_evidence->observed.reset();
  st.submission.implementation_evidence->capture_completeness.clear();
  ASSERT_TRUE(WriteChallengeStatus(writer(), &st));
  EXPECT_NE(out.find("\n  Status\n    ✗ Failed\n\n  Error\n    build failed\n    line two\n\n  Implementation evidence\n"
                     "  Evidence       Declared models only\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Capture"), std::string::npos);
  EXPECT_EQ(out.find("\x1b"), std::string::npos);

  out.clear();
  st = evaluated();
  st.result->cache_hit = true;
  st.result->cache_source = "sub-7";
  ASSERT_TRUE(WriteChallengeStatus(writer(), &st));
  EXPECT_NE(out.find("  Test result    reused deterministic test cache\n  Cache source   sub-7\n"), std::string::npos);
}

TEST(ChallengeReportText, StatusLabelsAndEvidence) {
  ui::DefaultProfileOverride plain(ui::ColorProfile::none());
  const std::pair<std::string, std::string> labels[] = {
      {"queued", "○ Queued"},       {"evaluating", "● Evaluating"}, {"evaluated", "✓ Evaluated"},
      {"failed", "✗ Failed"},       {"canceled", "✗ Canceled"},     {"rejected", "✗ Rejected"},
      {"paused\x1b[5m", "paused"},
  };
  for (const auto& [status, want] : labels) EXPECT_EQ(challengeStatusLabel(status), want) << status;

  ui::DefaultProfileOverride colour(ui::ColorProfile::ansi256());
  EXPECT_NE(challengeStatusLabel("evaluated").find("38;5;42"), std::string::npos);
  EXPECT_NE(challengeStatusLabel("evaluating").find("38;5;214"), std::string::npos);
  EXPECT_NE(challengeStatusLabel("rejected").find("38;5;203"), std::string::npos);
  EXPECT_NE(challengeStatusLabel("queued").find("38;5;245"), std::string::npos);
}

TEST(ChallengeReportText, ScoreBands) {
  ui::DefaultProfileOverride colour(ui::ColorProfile::ansi256());
  const std::pair<double, const char*> bands[] = {{79.99, "38;5;214"}, {80, "38;5;42"}, {59.99, "38;5;203"},
                                                  {104, "38;5;42"}};
  for (const auto& [score, sgr] : bands) EXPECT_NE(scoreBar(score).find(sgr), std::string::npos) << score;
}

TEST(ChallengeReportText, Durations) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "not observed"}, {-5, "not observed"}, {1, "0s"},         {499, "0s"},
      {1499, "1s"},        {1500, "2s"},         {60000, "1m0s"},   {90500, "1m31s"},
      {3605000, "1h0m5s"}, {86400000, "24h0m0s"}, {INT64_MAX, "2562047788015h12m56s"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(challengeDuration(ms), want) << ms;
}

TEST(ChallengeReportText, SmallMakers) {
  EXPECT_EQ(challengeSolveModeLabel("ai_assisted"), "AI-assisted");
  EXPECT_EQ(challengeSolveModeLabel("hybrid"), "hybrid");
  EXPECT_EQ(challengeReviewStatus("bogus", true), "disabled");
  EXPECT_EQ(challengeReviewStatus("bogus", false), "complete");
  EXPECT_EQ(challengeReviewStatus("rejected", true), "rejected");
  EXPECT_TRUE(challengeReviewRated("complete"));
  EXPECT_FALSE(challengeReviewRated("disabled"));
  EXPECT_EQ(challengeInvocationSummary({}), "none observed");
  EXPECT_EQ(ChallengeProxySourceCommand("C:\\a\"b.bat"), "call \"C:\\a\"\"b.bat\"");
}

}  // namespace
}  // namespace brelvox::client
