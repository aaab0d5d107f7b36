// The challenge commands' own logic in this process: the order of their
// checks, the questions they ask a scripted prompter and what reaches the
// fake challenge API.

#include "cmd/client/challenge_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "challenge/observation_session.h"
#include "challenge/pull.h"
#include "client/credentials.h"
#include "support/fake_challenge_api.h"
#include "support/scratch_env.h"

namespace brelvox::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeChallengeAPI;
using test::FakeMaster;
using test::FakeVersion;

// Answers every question from a script and records which were asked.
class scriptedPrompter final : public client::challengePrompter {
 public:
  mutable std::vector<std::string> asked;
  Result<std::string> challengeAnswer = std::string("two-sum");
  Result<std::int64_t> versionAnswer = std::int64_t{2};
  Result<challenge::SolveMode> modeAnswer = std::string("ai_assisted");
  Result<std::vector<std::string>> modelsAnswer = std::vector<std::string>{"claude-x"};
  Result<std::string> noteAnswer = std::string("asked note");
  Result<challenge::ArtifactVisibility> visibilityAnswer = std::string("public");
  Result<std::string> submissionAnswer = std::string("sub-1");
  mutable std::vector<std::string> listed;  // the slugs or versions offered

  Result<bool> ConfirmProxyObservation(const Context&, int, int) const override { return note("observe"), true; }
  Result<bool> ConfirmSubmission(const Context&, int, int) const override { return note("confirm"), true; }
  Result<std::vector<std::string>> EnterModels(const Context&, int, int) const override {
    return note("models"), modelsAnswer;
  }
  Result<std::string> EnterNote(const Context&, int, int) const override { return note("note"), noteAnswer; }
  Result<challenge::ArtifactVisibility> SelectArtifactVisibility(const Context&, int, int) const override {
    return note("visibility"), visibilityAnswer;
  }
  Result<std::string> SelectChallenge(const Context&, int, int,
                                      const std::vector<challenge::Challenge>& list) const override {
    for (const auto& c : list) listed.push_back(c.slug);
    return note("challenge"), challengeAnswer;
  }
  Result<challenge::SolveMode> SelectSolveMode(const Context&, int, int) const override {
    return note("mode"), modeAnswer;
  }
  Result<std::string> SelectSubmission(const Context&, int, int,
                                       const std::vector<challenge::ChallengeSubmission>&) const override {
    return note("submission"), submissionAnswer;
  }
  Result<std::int64_t> SelectVersion(const Context&, int, int,
                                     const std::vector<challenge::ChallengeVersionInfo>& versions) const override {
    for (const auto& v : versions) listed.push_back(std::to_string(v.version));
    return note("version"), versionAnswer;
  }

 private:
  void note(const char* what) const { asked.push_back(what); }
};

Error canceled() { return Error(client::errChallengeSelectionCanceled); }

class ChallengeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save({"BRELVOX_CONFIG_DIR", "SERVER_URL", "BRELVOX_PROFILE", "DEV_MODE"});
    dir_ = test::test_dir_path(fs::temp_directory_path(), "challenge-cmd");
    fs::create_directories(dir_ / "config");
    setenv("BRELVOX_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    unsetenv("SERVER_URL");
    unsetenv("BRELVOX_PROFILE");
    unsetenv("DEV_MODE");
    ws_ = dir_ / "ws";

    FakeVersion v2 = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 2, {{"task/README.md", "# task\n"}});
    v2.info["submission"]["allow_public_artifacts"] = true;
    FakeVersion v3 = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 3, {{"task/README.md", "# task\n"}});
    api_.add_challenge({{"id", "ch-1"}, {"slug", "two-sum"}, {"status", "active"}, {"current_version", 3}}, {v2, v3});
    FakeVersion other = FakeChallengeAPI::version_with_bundle("ch-2", "retired", 1, {{"task/README.md", "# old\n"}});
    api_.add_challenge({{"id", "ch-2"}, {"slug", "retired"}, {"status", "archived"}}, {other});
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(dir_);
  }

  void signIn() {
    client::Credentials c{.server_url = master_.base_url(),
                          .token = "tok",
                          .expires_at = Time::now().add(std::chrono::hours(1)),
                          .username = "ada"};
    ASSERT_TRUE(client::SaveCredentials(c));
  }
  challenge::ChallengeClient apiClient() {
    auto c = challenge::NewChallengeClient(master_.base_url(), "tok", master_.base_url());
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : challenge::ChallengeClient{};
  }
  void pullVersion(std::int64_t version) {
    challenge::ChallengePullOptions o;
    o.Challenge = "two-sum";
    o.Version = version;
    o.Directory = ws_.string();
    o.Force = true;
    auto r = apiClient().Pull(Context::background(), o);
    ASSERT_TRUE(r) << r.error().text();
    std::ofstream(ws_ / "src" / "main.py") << "print('hi')\n";
  }
  // A session recorded in the workspace whose preflight answers as given.
  void observed(bool qualifies) {
    auto ws = challenge::LoadChallengeWorkspace(ws_.string());
    ASSERT_TRUE(ws);
    api_.set_session({{"id", "ses-9"},
                      {"challenge_id", "ch-1"},
                      {"version", ws->version},
                      {"task_checksum", ws->task_checksum},
                      {"status", "open"},
                      {"capture_completeness", "complete"},
                      {"expires_at", "2999-01-01T00:00:00Z"}});
    challenge::ChallengeSessionManifest m;
    m.schema_version = 1;
    m.server_url = apiClient().ServerURL;
    m.challenge_id = "ch-1";
    m.version = ws->version;
    m.task_checksum = ws->task_checksum;
    m.session_id = "ses-9";
    m.status = "open";
    m.capture_completeness = "complete";
    m.updated_at = Time::from_unix(1700000000);
    ASSERT_TRUE(challenge::WriteChallengeSessionManifest(ws_.string(), m));
    api_.set_preflight("ses-9", {{"session_id", "ses-9"},
                                 {"status", "sealed"},
                                 {"qualification_status", qualifies ? "qualified" : "not_qualified"},
                                 {"qualifies", qualifies},
                                 {"capture_completeness", "complete"},
                                 {"event_cutoff", 10},
                                 {"event_count", 4},
                                 {"qualifying_assistant_events", qualifies ? 2 : 0},
                                 {"observed", {{"models", {"gpt-5"}}, {"primary_model", "gpt-5"}}}});
  }

  // What a command wrote on its output descriptor.
  struct capture {
    fs::path path;
    int fd = -1;
    explicit capture(fs::path p) : path(std::move(p)) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~capture() {
      if (fd >= 0) ::close(fd);
    }
    std::string text() const { return test::slurp(path); }
  };

  Status submit(challengeSubmitRequest req, const scriptedPrompter& p, bool interactive = false, int out = -1) {
    if (req.Directory.empty()) req.Directory = ws_.string();
    challengeCommandDependencies deps;
    deps.isInteractive = [interactive](int, int) { return interactive; };
    capture sink(dir_ / "submit.out");
    return runChallengeSubmit(Context::background(), -1, out >= 0 ? out : sink.fd, -1, apiClient(), p, deps, req);
  }
  json lastDeclared() const {
    auto ups = api_.uploads();
    if (ups.empty()) return nullptr;
    for (const auto& part : ups.back().parts) {
      if (part.name == "declared") return json::parse(part.data);
    }
    return nullptr;
  }
  std::string lastPart(const std::string& name) const {
    auto ups = api_.uploads();
    if (ups.empty()) return "<no upload>";
    for (const auto& part : ups.back().parts) {
      if (part.name == name) return part.data;
    }
    return "<no part>";
  }

  test::SavedEnvironment saved_;
  fs::path dir_, ws_;
  FakeMaster master_;
  FakeChallengeAPI api_{master_};
};

TEST_F(ChallengeCommand, PullChecksVersionThenFormatThenTheLogin) {
  scriptedPrompter p;
  struct Case {
    challengePullRequest req;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{.Version = 0, .VersionSet = true, .Format = "yaml"}, "--version must be positive"},
           {{.Version = -3, .VersionSet = true}, "--version must be positive"},
           {{.Format = "yaml"}, "--format must be text or json"},
           {{.Format = "JSON"}, "--format must be text or json"},
           {{.Format = ""}, "not authenticated (run brelvox and log in first)"},
       }) {
    auto r = pullChallenge(Context::background(), -1, -1, master_.base_url(), "", p, c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(p.asked.empty());
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ChallengeCommand, PullListsChoosesAndAsksTheVersionEvenWithOneVersion) {
  signIn();
  scriptedPrompter p;
  p.challengeAnswer = std::string("  retired \n");
  p.versionAnswer = std::int64_t{1};
  challengePullRequest req{.Directory = ws_.string()};
  auto r = pullChallenge(Context::background(), -1, -1, "", "", p, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(p.asked, (std::vector<std::string>{"challenge", "version"}));
  // Every published challenge is offered, and the single version still asked.
  EXPECT_EQ(p.listed, (std::vector<std::string>{"two-sum", "retired", "1"}));
  EXPECT_EQ(r->Workspace.slug, "retired");
  EXPECT_EQ(r->Directory, ws_.string());
  EXPECT_TRUE(fs::exists(ws_ / "task" / "README.md"));

  // The root's activity offers only the active ones; --version asks nothing.
  p.asked.clear();
  p.listed.clear();
  p.challengeAnswer = std::string("two-sum");
  req = {.Directory = (dir_ / "active").string(), .Version = 2, .VersionSet = true, .ActiveOnly = true};
  r = pullChallenge(Context::background(), -1, -1, "", "", p, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(p.asked, (std::vector<std::string>{"challenge"}));
  EXPECT_EQ(p.listed, (std::vector<std::string>{"two-sum"}));
  EXPECT_EQ(r->Workspace.version, 2);
}

TEST_F(ChallengeCommand, PullSelectionFailures) {
  signIn();
  scriptedPrompter p;
  p.challengeAnswer = fail(canceled());
  auto r = pullChallenge(Context::background(), -1, -1, "", "", p, {.Directory = ws_.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "select challenge: selection canceled");
  EXPECT_TRUE(is(r.error(), client::errChallengeSelectionCanceled));

  p.challengeAnswer = std::string(" ");
  r = pullChallenge(Context::background(), -1, -1, "", "", p, {.Directory = ws_.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "selected challenge is required");

  p.versionAnswer = fail(canceled());
  r = pullChallenge(Context::background(), -1, -1, "", "", p, {.Challenge = "two-sum", .Directory = ws_.string()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), client::errChallengeSelectionCanceled)) << r.error().text();
  EXPECT_FALSE(fs::exists(ws_ / ".brelvox-challenge.json"));

  api_.set_reply("GET", "/api/challenges", test::Reply::json(200, R"({"challenges":[]})"));
  for (bool active : {false, true}) {
    r = pullChallenge(Context::background(), -1, -1, "", "", p, {.ActiveOnly = active});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              active ? "no active challenges are available" : "no published challenges are available");
  }
}

TEST_F(ChallengeCommand, PullJSONHoldsTheManifestKeysThenTheDirectory) {
  signIn();
  scriptedPrompter p;
  capture out(dir_ / "pull.json");
  auto st = runChallengePull(Context::background(), -1, out.fd, -1, "", "", p,
                             {.Challenge = "two-sum", .Directory = ws_.string(), .Version = 3, .VersionSet = true,
                              .Format = "json"});
  ASSERT_TRUE(st) << st.error().text();
  const std::string text = out.text();
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_NE(text.find("\n  \"schema_version\": 1,"), std::string::npos) << text;  // indented by two
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "server_url", "challenge_id", "slug", "version",
                                            "task_checksum", "bundle_checksum", "task_type", "runtimes",
                                            "submission", "directory"}));
  EXPECT_EQ(doc["directory"], ws_.string());
  EXPECT_EQ(doc["version"], 3);
  auto manifest = nlohmann::ordered_json::parse(test::slurp(ws_ / ".brelvox-challenge.json"));
  doc.erase("directory");
  EXPECT_EQ(doc, manifest);
}

TEST_F(ChallengeCommand, SubmitChecksComeBeforeAnyQuestionOrRequest) {
  pullVersion(3);
  const auto pulled = api_.requests().size();
  scriptedPrompter p;
  struct Case {
    challengeSubmitRequest req;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{.Mode = "vibes", .ModeSet = true, .Format = "yaml"}, "--mode must be manual, ai_assisted, or autonomous"},
           {{.Mode = "", .ModeSet = true}, "--mode must be manual, ai_assisted, or autonomous"},
           {{.Format = "yaml"}, "--format must be text or json"},
       }) {
    auto st = submit(c.req, p);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  // A directory without a workspace fails on its manifest, still unasked.
  auto st = submit({.Directory = dir_.string()}, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("read challenge workspace manifest")) << st.error().text();
  EXPECT_TRUE(p.asked.empty());
  EXPECT_EQ(api_.requests().size(), pulled);

  // Leaving the solve-mode list ends the submission before anything is sent.
  p.modeAnswer = fail(canceled());
  st = submit({}, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "select solve mode: selection canceled");
  EXPECT_TRUE(api_.uploads().empty());
}

TEST_F(ChallengeCommand, SubmitMergesModelsFromTheFlagsKeepingFirstSpellings) {
  pullVersion(3);
  scriptedPrompter p;
  auto st = submit({.Mode = "autonomous", .ModeSet = true, .Models = {"o3,GPT-5", "gpt-5"}, .NoteSet = true}, p);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(p.asked.empty());
  const json declared = lastDeclared();
  EXPECT_EQ(declared["models"], json({"GPT-5", "o3"})) << declared.dump();
  EXPECT_EQ(declared["model"], "GPT-5");
  EXPECT_EQ(lastPart("solve_mode"), "autonomous");

  // The metadata file's models come first and keep their spelling.
  std::ofstream(dir_ / "meta.json") << R"({"agent":{"name":"codex"},"models":["Gpt-5"]})";
  st = submit({.Mode = "ai_assisted", .ModeSet = true, .Models = {"gpt-5,o3"},
               .MetadataPath = (dir_ / "meta.json").string(), .NoteSet = true},
              p);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(lastDeclared()["models"], json({"Gpt-5", "o3"}));
  EXPECT_EQ(lastDeclared()["agent"]["name"], "codex");

  st = submit({.Mode = "ai_assisted", .ModeSet = true, .Models = {"gpt-5,"}, .NoteSet = true}, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("validate declared models: models")) << st.error().text();
}

TEST_F(ChallengeCommand, SubmitMetadataIsOneStrictObject) {
  pullVersion(3);
  scriptedPrompter p;
  struct Case {
    std::string content;
    std::string error;  // its start
  };
  for (const auto& c : std::vector<Case>{
           {R"({"models":["a"]} {"models":["b"]})", "decode declared metadata: multiple JSON values are not allowed"},
           {"{}\n[]", "decode declared metadata: multiple JSON values are not allowed"},
           {"{} 7", "decode declared metadata: multiple JSON values are not allowed"},
           {"{} {", "decode declared metadata: "},
           {"{} }", "decode declared metadata: "},
           {R"({"models":["a"],"favourite":"tea"})", "decode declared metadata: "},
           {R"({"agent":{"name":"codex","colour":"red"}})", "decode declared metadata: "},
           {R"({"models":"a"})", "decode declared metadata: "},
           {"{", "decode declared metadata: "},
           {R"({"models":["bad model!"]})", "validate declared metadata: "},
       }) {
    std::ofstream(dir_ / "meta.json", std::ios::trunc) << c.content;
    auto st = submit({.Mode = "ai_assisted", .ModeSet = true, .MetadataPath = (dir_ / "meta.json").string()}, p);
    ASSERT_FALSE(st) << c.content;
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << c.content << " -> " << st.error().text();
    if (c.error.ends_with("allowed")) {
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  auto st = submit({.Mode = "ai_assisted", .ModeSet = true, .MetadataPath = (dir_ / "none.json").string()}, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("read declared metadata: ")) << st.error().text();
  EXPECT_TRUE(api_.uploads().empty());

  // A blank path reads no file; white space after the object is fine.
  auto blank = loadChallengeDeclaredMetadata("  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, runmeta::DeclaredEnvironment{});
  std::ofstream(dir_ / "meta.json", std::ios::trunc) << " {\"model\":\"o3\"} \n\t";
  auto one = loadChallengeDeclaredMetadata((dir_ / "meta.json").string());
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->models, (std::vector<std::string>{"o3"}));
}

TEST_F(ChallengeCommand, SubmitAsksOnlyWhatIsMissing) {
  pullVersion(2);  // allows public sources
  struct Case {
    const char* name;
    challengeSubmitRequest req;
    bool interactive;
    std::vector<std::string> asked;
    std::string note, visibility;
    json models;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing given, in a terminal", {}, true, {"mode", "models", "note", "visibility"}, "asked note",
            "true", json({"claude-x"})},
           {"no terminal: no note question", {}, false, {"mode", "models", "visibility"}, "", "true",
            json({"claude-x"})},
           {"manual asks no models",
            {.Mode = "manual", .ModeSet = true, .PublicArtifact = false, .PublicArtifactSet = true},
            false,
            {},
            "",
            "false",
            nullptr},
           {"every flag given",
            {.Mode = "ai_assisted", .ModeSet = true, .Models = {"o3"}, .Note = "mine", .NoteSet = true,
             .PublicArtifact = true, .PublicArtifactSet = true},
            true,
            {},
            "mine",
            "true",
            json({"o3"})},
       }) {
    scriptedPrompter p;
    auto st = submit(c.req, p, c.interactive);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(p.asked, c.asked) << c.name;
    EXPECT_EQ(lastPart("note"), c.note.empty() ? "<no part>" : c.note) << c.name;
    EXPECT_EQ(lastPart("public_artifact"), c.visibility) << c.name;
    EXPECT_EQ(lastDeclared()["models"], c.models) << c.name;
  }

  // A version that keeps sources private is never asked about them.
  pullVersion(3);
  scriptedPrompter p;
  auto st = submit({.Mode = "ai_assisted", .ModeSet = true, .Models = {"o3"}}, p);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(p.asked.empty());
  EXPECT_EQ(lastPart("public_artifact"), "false");

  for (auto which : {"models", "note", "visibility"}) {
    scriptedPrompter q;
    if (std::string_view(which) == "models") q.modelsAnswer = fail(canceled());
    if (std::string_view(which) == "note") q.noteAnswer = fail(canceled());
    if (std::string_view(which) == "visibility") q.visibilityAnswer = fail(canceled());
    pullVersion(2);
    const auto before = api_.uploads().size();
    st = submit({}, q, true);
    ASSERT_FALSE(st) << which;
    EXPECT_TRUE(is(st.error(), client::errChallengeSelectionCanceled)) << which;
    EXPECT_EQ(api_.uploads().size(), before) << which;
  }
  EXPECT_EQ(submit({}, [] {
              scriptedPrompter q;
              q.modelsAnswer = fail(canceled());
              return q;
            }(),
                   true)
                .error()
                .text(),
            "enter AI models: selection canceled");
}

TEST_F(ChallengeCommand, SubmitWithAQualifyingObservation) {
  pullVersion(3);
  observed(true);
  scriptedPrompter p;
  auto st = submit({.Mode = "manual", .ModeSet = true}, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "qualifying proxy observation cannot be submitted as manual; choose --mode ai_assisted or --mode "
            "autonomous");
  EXPECT_TRUE(api_.uploads().empty());

  // The server takes the observed models: none is asked for.
  st = submit({.Mode = "ai_assisted", .ModeSet = true}, p);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(p.asked.empty());
  EXPECT_EQ(lastPart("observation_session_id"), "ses-9");
  EXPECT_FALSE(lastDeclared().contains("models"));

  // An observation that does not qualify leaves the question.
  observed(false);
  st = submit({.Mode = "ai_assisted", .ModeSet = true}, p);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(p.asked, (std::vector<std::string>{"models"}));
}

TEST_F(ChallengeCommand, SubmitJSONIsTheSubmissionRecord) {
  pullVersion(3);
  scriptedPrompter p;
  capture out(dir_ / "sub.json");
  auto st = submit({.Mode = "manual", .ModeSet = true, .Format = "json"}, p, false, out.fd);
  ASSERT_TRUE(st) << st.error().text();
  auto doc = json::parse(out.text());
  EXPECT_EQ(doc["id"], "sub-1");
  EXPECT_EQ(doc["status"], "queued");
  EXPECT_EQ(doc["solve_mode"], "manual");
  EXPECT_TRUE(out.text().ends_with("}\n"));
}

TEST_F(ChallengeCommand, StatusFlagChecks) {
  struct Case {
    challengeStatusRequest req;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{.Poll = 0s, .Format = ""}, "--format must be text or json"},
           {{.Format = "yaml"}, "--format must be text or json"},
           {{.Poll = 0s, .Timeout = 0s}, "--poll must be positive"},
           {{.Poll = -1s}, "--poll must be positive"},
           {{.Timeout = 0s}, "--timeout must be positive"},
       }) {
    auto st = checkChallengeStatusFlags(c.req);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_TRUE(checkChallengeStatusFlags({.Format = "json"}));
}

TEST_F(ChallengeCommand, StatusWatchEndsAtItsTimeout) {
  api_.script_statuses("sub-7", {"queued"});
  scriptedPrompter p;
  capture out(dir_ / "status.out");
  const auto start = std::chrono::steady_clock::now();
  auto st = runChallengeStatus(Context::background(), -1, out.fd, -1, apiClient(), p,
                               {.SubmissionID = " sub-7 ", .Watch = true, .Poll = 50ms, .Timeout = 1s});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("context deadline exceeded"), std::string::npos) << st.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(out.text(), "");  // nothing printed while waiting
}

TEST_F(ChallengeCommand, StatusWatchPrintsTheFinalAnswer) {
  api_.script_statuses("sub-7", {"queued", "evaluating", "evaluated"});
  scriptedPrompter p;
  capture out(dir_ / "status.json");
  auto st = runChallengeStatus(Context::background(), -1, out.fd, -1, apiClient(), p,
                               {.SubmissionID = "sub-7", .Watch = true, .Poll = 10ms, .Format = "json"});
  ASSERT_TRUE(st) << st.error().text();
  auto doc = json::parse(out.text());
  EXPECT_EQ(doc["submission"]["status"], "evaluated");
  EXPECT_EQ(doc["result"]["submission_id"], "sub-7");
  EXPECT_TRUE(p.asked.empty());
}

// The command tree in this process: the checks that come before any login.
class ChallengeCommandLine : public ChallengeCommand {
 protected:
  Result<int> run(std::vector<std::string> args) {
    CLI::App root{"test", "brelvox"};
    CommandActions actions;
    newChallengeCmdWithDependencies(root, actions, std::make_shared<scriptedPrompter>());
    args.insert(args.begin(), "challenge");
    std::reverse(args.begin(), args.end());
    try {
      root.parse(args);
    } catch (const CLI::ParseError& e) {
      return failf("parse: {}", e.what());
    }
    return actions.run(root);
  }
};

TEST_F(ChallengeCommandLine, RefusalsBeforeTheLogin) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"pull", "a", "b", "c"}, "accepts at most 2 arg(s), received 3"},
           {{"submit", "a", "", "--mode", "bogus"}, "accepts at most 1 arg(s), received 2"},
           {{"status", "a", "b", "--format", ""}, "accepts at most 1 arg(s), received 2"},
           {{"pull", "--version", "0", "--format", "yaml"}, "--version must be positive"},
           {{"pull", "--format", "yaml"}, "--format must be text or json"},
           {{"status", "--format", "", "--poll", "0s"}, "--format must be text or json"},
           {{"status", "--poll", "0s"}, "--poll must be positive"},
           {{"status", "--timeout", "0"}, "--timeout must be positive"},
           {{"status", "--poll", "soon"}, R"(invalid argument "soon" for "--poll" flag: )"},
           // submit resolves the login before it looks at its flags
           {{"submit", "--mode", "bogus", "--server", "http://127.0.0.1:9"},
            "not authenticated (run brelvox and log in first)"},
           {{"--server", "http://127.0.0.1:9", "status", "sub-1"}, "not authenticated (run brelvox and log in first)"},
       }) {
    auto r = run(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
}  // namespace brelvox::cmd
