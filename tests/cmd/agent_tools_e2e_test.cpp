// `brelvox agent-review` and `brelvox agent-generate` as a player runs them:
// the real binary against the fake OpenAI-compatible server on loopback (and
// a scripted master for match mode), its output checked with jq and the
// generated tests with go vet.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/process.h"
#include "base/time.h"
#include "captured_run.h"
#include "stored_login.h"
#include "client/credentials.h"
#include "judge/stage_texts.h"
#include "support/fake_chat_server.h"
#include "support/local_http_server.h"
#include "support/scratch_env.h"
#include "support/build_paths.h"
#include "support/tool_skip.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChatAnswer;
using test::ChatRecord;
using test::FakeChatServer;

constexpr std::string_view kUsage = R"({"prompt_tokens":100,"completion_tokens":20})";

// Answers every review stage soundly from the envelope it is sent: one minor
// structure issue quoting the first line of the first segment, every item
// supported, structure rated poor.
ChatAnswer reviewAnswer(const ChatRecord& rec) {
  const auto body = json::parse(rec.body);
  const std::string system = body["messages"][0]["content"].get<std::string>();
  const auto user = json::parse(body["messages"][1]["content"].get<std::string>());
  json out;
  if (system.starts_with(judge::v2ReviewVerificationInstruction())) {
    json verdicts = json::array();
    for (const auto& e : user["evidence"]) verdicts.push_back({{"id", e["id"]}, {"verdict", "supported"}});
    out = {{"verdicts", verdicts}};
  } else if (system.starts_with(judge::v2ReviewAggregationInstruction())) {
    json issues = json::array();
    for (const auto& e : user["supported_evidence"]) issues.push_back(e["id"]);
    out = {{"assessments",
            {{{"category", "structure"}, {"level", issues.empty() ? "adequate" : "poor"}, {"evidence_ids", issues}},
             {{"category", "error_handling"}, {"level", "adequate"}, {"evidence_ids", json::array()}},
             {{"category", "readability"}, {"level", "adequate"}, {"evidence_ids", json::array()}},
             {{"category", "best_practices"}, {"level", "adequate"}, {"evidence_ids", json::array()}}}}};
  } else {
    const auto& seg = user["source_segments"][0];
    const std::string text = seg["text"];
    out = {{"items",
            {{{"id", "e1"},
              {"kind", "issue"},
              {"category", "structure"},
              {"severity", "minor"},
              {"locations", {{{"path", seg["path"]}, {"start_line", seg["start_line"]},
                              {"end_line", seg["start_line"]}, {"quote", text.substr(0, text.find('\n'))}}}},
              {"reason", "the entry point does everything"},
              {"confidence", "high"}}}}};
  }
  return ChatAnswer::content(out.dump(), kUsage);
}

class AgentToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::path("/tmp"), "brelvox-agent-tools-e2e");
    fs::create_directories(dir_ / "home");
    env_ = current_environ();
    env_set(env_, "HOME", (dir_ / "home").string());
    for (const char* n : {"SERVER_URL", "BRELVOX_PROFILE", "BRELVOX_CONFIG_DIR", "DEV_MODE", "HTTPS_PROXY",
                          "https_proxy", "HTTP_PROXY", "http_proxy", "AI_REVIEW_PROVIDERS", "AI_REVIEW_TIMEOUT",
                          "AI_TASK_PROVIDERS", "AI_TASK_TIMEOUT", "NO_COLOR"}) {
      env_unset(env_, n);
    }
    put("src/main.go", "package main\n\nfunc main() {\n\tprintln(\"hi\")\n}\n");
    put("task/TASK.md", "# Hello\n\nPrint hi.\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& rel, std::string_view content) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  void useProvider(const std::string& list, const FakeChatServer& server) {
    env_set(env_, list, "local");
    env_set(env_, "AI_PROVIDER_LOCAL_API_KEY", "sk-test");
    env_set(env_, "AI_PROVIDER_LOCAL_MODEL", "gpt-test");
    env_set(env_, "AI_PROVIDER_LOCAL_BASE_URL", server.base_url());
  }

  void signIn(const std::string& server) { test::storeLogin(dir_ / "home", server); }


  ProcessOutput run(std::vector<std::string> args) {
    args.insert(args.begin(), brelvox::test::binary_path());
    return test::captured_run(std::move(args), env_, dir_);
  }

  // jq's verdict on a file (-e: true only when the filter gives true).
  ProcessOutput jq(const std::string& filter, const fs::path& file) {
    auto path = look_path("jq");
    if (!path) {
      ProcessOutput missing;
      missing.exit_code = -1;
      return missing;
    }
    return test::captured_run({*path, "-e", filter, file.string()}, env_, dir_);
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(AgentToolsE2E, LocalReviewInTextAndJSON) {
  FakeChatServer server;
  server.set_handler(reviewAnswer);
  useProvider("AI_REVIEW_PROVIDERS", server);

  auto text = run({"agent-review", "--src", "src", "--task", "task", "--test-pass-rate", "0.5"});
  ASSERT_EQ(text.exit_code, 0) << text.err << text.out;
  for (const char* want : {"◆ AI Review", "  Source         src\n", "  Provider       local\n",
                           "  Test pass      50%\n", "Overall: 54", "Structure      ████░░░░░░ 40\n",
                           "minor · structure — the entry point does everything · main.go:1\n"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "no colour when the output is not a terminal";

  auto asJSON = run({"agent-review", "--src", "src", "--task", "task", "--format", "json"});
  ASSERT_EQ(asJSON.exit_code, 0) << asJSON.err;
  std::ofstream(dir_ / "review.json") << asJSON.out;
  if (!look_path("jq")) BRELVOX_SKIP_WITHOUT_TOOL("jq is not installed");
  auto check = jq(R"(.source == "src" and .task == "task" and .file_count == 1 and .test_pass_rate == -1
                     and .review.status == "complete" and .review.structure == 40 and .review.provider == "local"
                     and (.review.findings | length) == 1 and .review.findings[0].locations[0].path == "main.go")",
                  dir_ / "review.json");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << asJSON.out;

  // --out takes the plain form and prints nothing.
  auto toFile = run({"agent-review", "--src", "src", "--task", "task", "--out", "review.txt"});
  ASSERT_EQ(toFile.exit_code, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_TRUE(test::slurp(dir_ / "review.txt").starts_with("AI Review\n  Source: src\n"));
}

TEST_F(AgentToolsE2E, ReviewFailuresPrintTheirCode) {
  // No provider: nothing reviewed, nothing printed.
  auto none = run({"agent-review", "--src", "src", "--task", "task"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "review_unavailable\n");

  // A provider that only ever answers with an error.
  FakeChatServer failing;
  failing.set_default(ChatAnswer::json(401, R"({"error":{"message":"bad key"}})"));
  useProvider("AI_REVIEW_PROVIDERS", failing);
  auto refused = run({"agent-review", "--src", "src", "--task", "task"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "review_provider_chain_failed\n");

  // Hidden sources only: nothing to review.
  auto hidden = run({"agent-review", "--src", ".", "--task", "task"});
  EXPECT_EQ(hidden.exit_code, 1);
  EXPECT_EQ(hidden.err, "no_reviewable_source\n");
}

TEST_F(AgentToolsE2E, ReviewOptionChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--src", "src", "--match", "m1"}, "choose exactly one mode: --src/--task or --match\n"},
      {{}, "choose exactly one mode: --src/--task or --match\n"},
      {{"--src", "src"}, "local review requires both --src and --task\n"},
      {{"--src", "  ", "--task", "task"}, "local review requires both --src and --task\n"},
      {{"--src", "src", "--task", "task", "--format", "JSON"}, "--format must be text or json\n"},
      {{"--src", "src", "--task", "task", "--test-pass-rate", "-0.5"},
       "--test-pass-rate must be -1 or a value between 0 and 1\n"},
      {{"--src", "src", "--task", "task", "--test-pass-rate", "1.2"},
       "--test-pass-rate must be -1 or a value between 0 and 1\n"},
      {{"--src", "src", "--task", "task", "--model", "gpt"}, "--model requires --provider\n"},
      {{"--src", "src", "--task", "task", "--provider", "my-provider"},
       "--provider must be a safe configured provider name\n"},
      {{"--src", "src", "--task", "task", "--timeout", "soon"},
       "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\"\n"},
      {{"--src", "src", "--task", "task", "extra"}, "The following argument was not expected: extra\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent-review"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = run(args);
    EXPECT_EQ(out.exit_code, 1) << args.back();
    EXPECT_EQ(out.err, c.err) << args.back();
    EXPECT_EQ(out.out, "");
  }
  // Checks pass for these (the review then finds no provider).
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--test-pass-rate", "-1"}, {"--test-pass-rate", "0"}, {"--test-pass-rate", "1"},
           {"--provider", " MAIN ", "--model", "x"}}) {
    std::vector<std::string> args = {"agent-review", "--src", "src", "--task", "task"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto out = run(args);
    EXPECT_EQ(out.err, "review_unavailable\n") << extra[0];
  }
}

TEST_F(AgentToolsE2E, MatchReviewFetchesTheSubmissionWithTheLogin) {
  FakeChatServer chat;
  chat.set_handler(reviewAnswer);
  useProvider("AI_REVIEW_PROVIDERS", chat);
  json answer = {{"match_id", "m-1"},
                 {"player_id", 7},
                 {"task_filename", "TASK.md"},
                 {"task_markdown", "# Hello\n\nPrint hi.\n"},
                 {"task_metadata", R"({"task_type":"stdio"})"},
                 {"submission_files",
                  {{{"filename", "main.go"}, {"content", base64::encode("package main\n\nfunc main() {}\n")}}}}};
  test::LocalHttpServer master([&](const test::ReceivedRequest&) { return test::Reply::json(200, answer.dump()); });
  signIn(master.url());

  auto out = run({"agent-review", "--match", "m-1", "--player-id", "7", "--server", master.url() + "/",
                  "--format", "json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto doc = json::parse(out.out);
  EXPECT_EQ(doc["source"].get<std::string>(), "match:m-1/player:7");
  EXPECT_EQ(doc["task"].get<std::string>(), "match:m-1/TASK.md");
  EXPECT_EQ(doc["review"]["status"].get<std::string>(), "complete");
  auto reqs = master.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/matches/m-1/review-input?player_id=7");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-e2e");

  // The login belongs to its own server only.
  test::LocalHttpServer other([&](const test::ReceivedRequest&) { return test::Reply::json(200, answer.dump()); });
  auto elsewhere = run({"agent-review", "--match", "m-1", "--server", other.url()});
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_EQ(elsewhere.err, "not authenticated (run brelvox and log in first)\n");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(AgentToolsE2E, GenerateWritesAPreviewWhoseTestsPassGoVet) {
  auto go = look_path("go");
  if (!go) BRELVOX_SKIP_WITHOUT_TOOL("no go tool; scripts/setup installs it");
  FakeChatServer server;
  const std::string task = R"({"title":"Notes API","topic":"notes","difficulty":"easy",
    "description":"Keep notes.","estimated_minutes":30,
    "endpoints":[{"method":"GET","path":"/notes","description":"List notes.","status_codes":{"200":"OK"}}],
    "seed_data":[{"filename":"data/notes.json","description":"Notes","content":[{"id":"n1"}]}]})";
  const std::string goTest =
      "package apitest\n\nimport (\n\t\"net/http\"\n\t\"os\"\n\t\"testing\"\n)\n\n"
      "func TestList(t *testing.T) {\n\tresp, err := http.Get(os.Getenv(\"TEST_SERVER_URL\") + \"/notes\")\n"
      "\tif err != nil {\n\t\tt.Fatal(err)\n\t}\n\tdefer resp.Body.Close()\n"
      "\tif resp.StatusCode != http.StatusOK {\n\t\tt.Fatalf(\"status %d\", resp.StatusCode)\n\t}\n}\n";
  const json tests = {{"test_files", {{{"filename", "api_test.go"}, {"content", goTest}}}}};
  server.play({ChatAnswer::content(task), ChatAnswer::content(tests.dump())});
  useProvider("AI_TASK_PROVIDERS", server);

  auto out = run({"agent-generate", "--out", "preview", "--topic", "notes", "--difficulty", "easy", "--language",
                  " go ", "--language", "", "--waves"});
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  for (const char* want : {"◆ Generated task preview", "  Title          Notes API\n", "  Test files     1\n",
                           "  Task provider  local\n", "    • tests/api_test.go\n",
                           "    brelvox agent-review --src <solution-src> --task preview\n"}) {
    EXPECT_NE(out.out.find(want), std::string::npos) << want << "\n" << out.out;
  }
  const fs::path preview = dir_ / "preview";
  EXPECT_TRUE(test::slurp(preview / "TASK.md").starts_with("# Notes API\n"));
  EXPECT_NE(test::slurp(preview / "TASK.md").find("**Allowed languages for this task:** go"), std::string::npos);
  EXPECT_TRUE(fs::exists(preview / "WAVES.json"));
  auto meta = json::parse(test::slurp(preview / "metadata.json"));
  EXPECT_EQ(meta["title"].get<std::string>(), "Notes API");
  EXPECT_EQ(meta["languages"].get<std::vector<std::string>>(), std::vector<std::string>{"go"});
  EXPECT_EQ(test::slurp(preview / "tests" / "api_test.go"), goTest);

  auto goEnv = env_;
  env_set(goEnv, "GOPROXY", "off");
  env_set(goEnv, "GOFLAGS", "-mod=mod");
  env_set(goEnv, "GOTOOLCHAIN", "local");
  auto init = test::captured_run({*go, "mod", "init", "apitest"}, goEnv, preview / "tests");
  ASSERT_EQ(init.exit_code, 0) << init.err;
  auto vet = test::captured_run({*go, "vet", "./..."}, goEnv, preview / "tests");
  EXPECT_EQ(vet.exit_code, 0) << vet.out << vet.err;

  // The same directory again needs --overwrite, and then holds one preview.
  server.play({ChatAnswer::content(task), ChatAnswer::content(tests.dump())});
  auto again = run({"agent-generate", "--out", "preview", "--no-tests"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "output directory is not empty: preview (pass --overwrite to reuse it)\n");
  auto overwrite = run({"agent-generate", "--out", "preview", "--no-tests", "--overwrite"});
  ASSERT_EQ(overwrite.exit_code, 0) << overwrite.err;
  EXPECT_FALSE(fs::exists(preview / "tests"));
}

TEST_F(AgentToolsE2E, GenerateOptionChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "--out is required\n"},
      {{"--out", "p", "--type", "HTTP"}, "--type must be http, stdio, or web\n"},
      {{"--out", "p", "--type", "stdio", "--scenario"}, "--scenario requires --type http or --type web\n"},
      {{"--out", "p", "x"}, "The following argument was not expected: x\n"},
      {{"--out", "p"}, "AI task generation provider is not available\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent-generate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = run(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, c.err);
  }
  // An empty --type passes; a run that fails leaves no directory behind.
  auto emptyType = run({"agent-generate", "--out", "q", "--type", ""});
  EXPECT_EQ(emptyType.err, "AI task generation provider is not available\n");
  EXPECT_FALSE(fs::exists(dir_ / "p"));
  EXPECT_FALSE(fs::exists(dir_ / "q"));
}

}  // namespace
}  // namespace brelvox
