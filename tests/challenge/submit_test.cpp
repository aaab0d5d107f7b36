#include "challenge/submit.h"

#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "challenge/archive.h"
#include "challenge/pull.h"
#include "support/fake_challenge_api.h"
#include "support/scratch_env.h"

namespace brelvox::challenge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeChallengeAPI;
using test::FakeMaster;
using test::FakeVersion;
using test::Reply;

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "submit");
    ws_ = dir_ / "ws";
    FakeVersion v = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 2, {{"task/README.md", "# task\n"}});
    v.info["submission"]["allow_public_artifacts"] = true;
    FakeVersion bare = FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 3, {{"task/README.md", "# task\n"}});
    bare.info["submission"]["archive"] = nlohmann::json::object();
    api_.add_challenge({{"id", "ch-1"}, {"slug", "two-sum"}, {"current_version", 2}}, {v, bare});
    auto c = NewChallengeClient(master_.base_url(), "tok", master_.base_url());
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void pull(std::int64_t version = 2) {
    ChallengePullOptions o;
    o.Challenge = "two-sum";
    o.Version = version;
    o.Directory = ws_.string();
    auto r = client_.Pull(Context::background(), o);
    ASSERT_TRUE(r) << r.error().text();
  }
  ChallengeSubmitOptions options() const {
    ChallengeSubmitOptions o;
    o.Directory = ws_.string();
    o.Mode = std::string(SolveModeAIAssisted);
    o.Declared.models = {"gpt-5"};
    o.Declared.agent.name = "codex";
    return o;
  }
  std::size_t requests_to(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& r : api_.requests()) n += r.target.find(part) != std::string::npos;
    return n;
  }

  fs::path dir_, ws_;
  FakeMaster master_;
  FakeChallengeAPI api_{master_};
  ChallengeClient client_;
};

// The form as Python's own MIME parser reads it: name, file name and
// content type of each part, in order.
nlohmann::json parse_with_python(const std::string& content_type, const std::string& body) {
  const char* script = R"PY(
import sys, json, email, email.policy
raw = sys.stdin.buffer.read()
msg = email.message_from_bytes(raw, policy=email.policy.HTTP)
out = []
for part in msg.iter_parts():
    out.append([part.get_param('name', header='content-disposition'), part.get_filename(),
                part.get('Content-Type'), len(part.get_payload(decode=True))])
print(json.dumps({'multipart': msg.is_multipart(), 'defects': len(msg.defects), 'parts': out}))
)PY";
  ProcessSpec command{.argv = {"python3", "-c", script}};
  command.in = Stdio::pipe();
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto r = run_capture(Context::background(), command, "Content-Type: " + content_type + "\r\n\r\n" + body, 16u << 20);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().text());
  return r ? nlohmann::json::parse(r->out, nullptr, false) : nlohmann::json();
}

TEST_F(Submit, PulledWorkspaceIsSubmittedAsOneForm) {
  pull();
  write_file(ws_ / "src/main.py", "print('hi')\n");
  write_file(ws_ / "src/src/x.txt", "inner");
  write_file(ws_ / "src/node_modules/big/index.js", "left out");
  ChallengeSubmitOptions o = options();
  o.Note = "  first try\r\n";
  o.PublicArtifact = true;
  auto sub = client_.Submit(Context::background(), o);
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->id, "sub-1");
  EXPECT_EQ(sub->status, "queued");

  auto uploads = api_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  ASSERT_TRUE(up.content_type.starts_with("multipart/form-data; boundary=")) << up.content_type;
  auto py = parse_with_python(up.content_type, up.body);
  EXPECT_EQ(py["multipart"], true);
  EXPECT_EQ(py["defects"], 0);
  const auto& parts = py["parts"];
  ASSERT_EQ(parts.size(), 7u) << py.dump();
  const char* order[] = {"version", "task_checksum", "solve_mode", "public_artifact", "declared", "note", "archive"};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i][0], order[i]) << i;
    if (i < 6) {
      EXPECT_TRUE(parts[i][1].is_null()) << i;
      EXPECT_TRUE(parts[i][2].is_null()) << i;
    }
  }
  EXPECT_EQ(parts[6][1], "submission.tar.gz");
  EXPECT_EQ(parts[6][2], "application/octet-stream");

  ASSERT_EQ(up.parts.size(), 7u);
  EXPECT_EQ(up.parts[0].data, "2");
  EXPECT_EQ(up.parts[2].data, "ai_assisted");
  EXPECT_EQ(up.parts[3].data, "true");
  EXPECT_EQ(up.parts[5].data, "first try");
  auto declared = nlohmann::json::parse(up.parts[4].data);
  EXPECT_EQ(declared["client"]["name"], "brelvox");
  EXPECT_EQ(declared["models"], nlohmann::json({"gpt-5"}));
  EXPECT_EQ(up.parts[4].data.find('\n'), std::string::npos);  // compact
  EXPECT_EQ(parts[6][3], up.parts[6].data.size());

  auto archive = ValidateSubmissionArchive(up.parts[6].data, DefaultArchiveLimits(), "");
  ASSERT_TRUE(archive) << archive.error().text();
  ASSERT_EQ(archive->files.size(), 2u);
  EXPECT_EQ(archive->files[0].name, "main.py");
  EXPECT_EQ(archive->files[1].name, "src/x.txt");
  EXPECT_EQ(archive->files[1].data, "inner");
}

TEST_F(Submit, ReadinessComesBeforeAnyFileIsRead) {
  pull();
  // Collection would refuse this link; readiness must answer first.
  fs::create_symlink("/etc/passwd", ws_ / "src/passwd");
  api_.set_ready(false);
  auto sub = client_.Submit(Context::background(), options());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "challenge evaluator is not ready");
  ASSERT_EQ(requests_to("/submission-readiness"), 1u);
  EXPECT_EQ(requests_to("/submission-readiness?task_checksum="), 1u);
  EXPECT_TRUE(api_.uploads().empty());

  api_.set_ready(true);
  sub = client_.Submit(Context::background(), options());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "collect challenge workspace: submission contains a non-regular file");
  EXPECT_TRUE(api_.uploads().empty());
}

TEST_F(Submit, LocalRefusalsSendNothing) {
  pull();
  write_file(ws_ / "src/main.py", "x");
  const std::size_t before = api_.requests().size();
  const struct {
    const char* what;
    std::function<void(ChallengeSubmitOptions&)> change;
    std::string err;  // exact, or a prefix ending in ": "
  } cases[] = {
      {"mode", [](auto& o) { o.Mode = "vibes"; }, "solve mode must be manual, ai_assisted, or autonomous"},
      {"note", [](auto& o) { o.Note = std::string(2001, 'n'); }, "participant note: "},
      {"no workspace", [&](auto& o) { o.Directory = dir_.string(); }, "read challenge workspace manifest: "},
      {"session id", [](auto& o) { o.ObservationSessionID = "bad id"; }, "challenge observation session ID is invalid"},
      {"no model", [](auto& o) { o.Declared.models.clear(); }, "declared metadata: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChallengeSubmitOptions o = options();
    c.change(o);
    auto sub = client_.Submit(Context::background(), o);
    ASSERT_FALSE(sub);
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(sub.error().text().starts_with(c.err)) << sub.error().text();
    } else {
      EXPECT_EQ(sub.error().text(), c.err);
    }
  }
  EXPECT_EQ(api_.requests().size(), before);

  // Another server than the one the workspace was pulled from.
  FakeMaster other;
  auto elsewhere = NewChallengeClient(other.base_url(), "tok", other.base_url());
  ASSERT_TRUE(elsewhere);
  auto sub = elsewhere->Submit(Context::background(), options());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "workspace server does not match selected server");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Submit, ObservationSessionAndManualMode) {
  pull();
  write_file(ws_ / "src/main.py", "x");
  // With a session, the observation stands in for declared models.
  ChallengeSubmitOptions observed = options();
  observed.Declared.models.clear();
  observed.ObservationSessionID = "obs-1";
  auto sub = client_.Submit(Context::background(), observed);
  ASSERT_TRUE(sub) << sub.error().text();
  // Manual mode sends the id as given and drops the models.
  ChallengeSubmitOptions manual = options();
  manual.Mode = std::string(SolveModeManual);
  manual.ObservationSessionID = "not checked here";
  sub = client_.Submit(Context::background(), manual);
  ASSERT_TRUE(sub) << sub.error().text();

  auto uploads = api_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].parts[5].name, "observation_session_id");
  EXPECT_EQ(uploads[0].parts[5].data, "obs-1");
  EXPECT_EQ(uploads[1].parts[5].data, "not checked here");
  EXPECT_FALSE(nlohmann::json::parse(uploads[1].parts[4].data).contains("models"));
  EXPECT_EQ(uploads[1].parts[6].name, "archive");  // no note part
}

TEST_F(Submit, WorkspaceWithoutRecordedLimitsSubmitsUnderTheDefaults) {
  pull(3);
  auto ws = LoadChallengeWorkspace(ws_.string());
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->submission.archive, ArchiveLimits{});
  write_file(ws_ / "src/main.py", "x");
  auto sub = client_.Submit(Context::background(), options());
  ASSERT_TRUE(sub) << sub.error().text();

  // Public artifacts need the version's consent.
  ChallengeSubmitOptions pub = options();
  pub.PublicArtifact = true;
  sub = client_.Submit(Context::background(), pub);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "this challenge version does not allow public artifacts");
}

TEST_F(Submit, ServerRefusalComesBackAsHTTPError) {
  pull();
  write_file(ws_ / "src/main.py", "x");
  Reply busy = Reply::json(429, R"({"error":"daily attempts used","code":"attempts_exhausted"})");
  busy.headers.emplace_back("Retry-After", "45");
  api_.set_reply("POST", "/api/challenges/ch-1/submissions", busy);
  auto sub = client_.Submit(Context::background(), options());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(),
            "challenge API failed (HTTP 429, attempts_exhausted): daily attempts used; retry in 45s");
  ASSERT_NE(sub.error().as<ChallengeHTTPError>(), nullptr);
}

TEST_F(Submit, StatusListAndPoll) {
  api_.script_statuses("sub-9", {"queued", "evaluating", "evaluated"});
  std::vector<std::chrono::nanoseconds> waits;
  auto record = [&](const Context&, std::chrono::nanoseconds d) -> Status {
    waits.push_back(d);
    return {};
  };
  auto done = client_.pollStatus(Context::background(), "sub-9", 0s, record);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->submission.status, "evaluated");
  ASSERT_TRUE(done->result.has_value());
  EXPECT_EQ(done->result->score.total, 87.5);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{2s, 2s}));

  // The real wait, briefly.
  api_.script_statuses("sub-8", {"queued", "rejected"});
  auto rejected = client_.PollStatus(Context::background(), "sub-8", 1ms);
  ASSERT_TRUE(rejected) << rejected.error().text();
  EXPECT_EQ(rejected->submission.status, "rejected");
  EXPECT_FALSE(rejected->result.has_value());

  // An error answer ends the poll at once.
  api_.script_statuses("sub-7", {"queued"});
  api_.set_reply("GET", "/api/challenge-submissions/sub-7", Reply::text(502, "bad gateway"));
  waits.clear();
  auto broken = client_.pollStatus(Context::background(), "sub-7", 5s, record);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "challenge API failed (HTTP 502): bad gateway");
  EXPECT_TRUE(waits.empty());

  // The caller's context ends a wait.
  auto [ctx, cancel] = with_cancel(Context::background());
  api_.script_statuses("sub-6", {"queued"});
  const std::size_t seen = api_.requests().size();
  std::thread canceller([&, cancel = cancel] {
    master_.wait_for_requests(seen + 1, 30s);
    cancel();
  });
  auto cancelled = client_.PollStatus(ctx, "sub-6", 1h);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), kCanceled)) << cancelled.error().text();

  auto bad = client_.Status(Context::background(), " ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "submission id is required");
  auto list = client_.ListSubmissions(Context::background(), " ", 1);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "challenge id is required");
  list = client_.ListSubmissions(Context::background(), "ch-1", 0);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "challenge version must be positive");
  list = client_.ListSubmissions(Context::background(), " ch-1 ", 2);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(api_.requests().back().target, "/api/challenges/ch-1/submissions?version=2");
}

}  // namespace
}  // namespace brelvox::challenge
