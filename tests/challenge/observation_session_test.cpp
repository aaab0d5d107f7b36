#include "challenge/observation_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sys_error.h"
#include "base/url.h"
#include "challenge/pull.h"
#include "support/fake_challenge_api.h"
#include "support/scratch_env.h"

namespace brelvox::challenge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeChallengeAPI;
using test::FakeMaster;
using test::Reply;

const std::string kChecksum(64, 'a');

ChallengeSessionManifest manifest() {
  ChallengeSessionManifest m;
  m.schema_version = 1;
  m.server_url = "https://example.com";
  m.challenge_id = "ch-1";
  m.version = 2;
  m.task_checksum = kChecksum;
  m.session_id = "ses-1";
  m.status = "open";
  m.capture_completeness = "complete";
  m.updated_at = Time::from_unix(1700000000, 120000000);
  return m;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

class SessionManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "session-manifest");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path() const { return dir_ / ".brelvox-challenge-session.json"; }

  fs::path dir_;
};

TEST_F(SessionManifest, WritesIndentedPrivateFileAndReadsItBack) {
  ASSERT_TRUE(WriteChallengeSessionManifest(dir_.string(), manifest()));
  EXPECT_EQ(read_file(path()),
            "{\n  \"schema_version\": 1,\n  \"server_url\": \"https://example.com\",\n  \"challenge_id\": \"ch-1\",\n"
            "  \"version\": 2,\n  \"task_checksum\": \"" + kChecksum + "\",\n  \"session_id\": \"ses-1\",\n"
            "  \"status\": \"open\",\n  \"capture_completeness\": \"complete\",\n"
            "  \"updated_at\": \"2023-11-14T22:13:20.12Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadChallengeSessionManifest(dir_.string());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, manifest());

  // Replacing keeps the mode even when someone widened it.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  auto sealed = manifest();
  sealed.status = "sealed";
  ASSERT_TRUE(WriteChallengeSessionManifest(dir_.string(), sealed));
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadChallengeSessionManifest(dir_.string())->status, "sealed");
}

TEST_F(SessionManifest, ReaderIsStrict) {
  const std::string good = json::encode_record(manifest(), true);
  write_file(path(), good + " \n\t\n");
  EXPECT_TRUE(LoadChallengeSessionManifest(dir_.string()));

  struct Case {
    std::string text;
    std::string error_prefix;
  };
  std::string unknown = good;
  unknown.insert(1, "\"extra\": 1,");
  const Case cases[] = {
      {unknown, "decode challenge session manifest (unknown field or invalid JSON): "},
      {"{", "decode challenge session manifest (unknown field or invalid JSON): "},
      {"[]", "decode challenge session manifest (unknown field or invalid JSON): "},
      {good + "{}", "decode challenge session manifest: trailing JSON is not allowed"},
      {good + "x", "decode challenge session manifest: trailing JSON is not allowed"},
  };
  for (const auto& c : cases) {
    write_file(path(), c.text);
    auto m = LoadChallengeSessionManifest(dir_.string());
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().text().starts_with(c.error_prefix)) << m.error().text();
  }
}

TEST_F(SessionManifest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(ChallengeSessionManifest&);
    std::string text;
  };
  const Case cases[] = {
      {"schema", [](auto& m) { m.schema_version = 2; }, "challenge session manifest schema is unsupported"},
      {"server path", [](auto& m) { m.server_url = "https://example.com/api"; },
       "challenge session manifest server URL: " + std::string(brelvox::kOriginError)},
      {"server user", [](auto& m) { m.server_url = "https://u:p@example.com"; },
       "challenge session manifest server URL: " + std::string(brelvox::kOriginError)},
      {"challenge id", [](auto& m) { m.challenge_id = "ch 1"; }, "challenge session manifest identity is incomplete"},
      {"session id", [](auto& m) { m.session_id = ""; }, "challenge session manifest identity is incomplete"},
      {"version", [](auto& m) { m.version = 0; }, "challenge session manifest identity is incomplete"},
      {"checksum", [](auto& m) { m.task_checksum = "abc"; }, "challenge session manifest identity is incomplete"},
      {"status", [](auto& m) { m.status = "closed"; }, "challenge session manifest status is invalid"},
      {"capture", [](auto& m) { m.capture_completeness = "Complete"; },
       "challenge session manifest capture status is invalid"},
      {"time", [](auto& m) { m.updated_at = Time{}; }, "challenge session manifest update time is missing"},
      {"first rule wins", [](auto& m) { m.status = "closed"; m.updated_at = Time{}; },
       "challenge session manifest status is invalid"},
  };
  EXPECT_EQ(validateChallengeSessionManifest(nullptr).error().text(), "challenge session manifest is required");
  for (const auto& c : cases) {
    auto m = manifest();
    c.edit(m);
    auto st = WriteChallengeSessionManifest(dir_.string(), m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.text) << c.name;
    EXPECT_FALSE(fs::exists(path())) << c.name;
    // The reader applies the same rules to what it finds.
    write_file(path(), json::encode_record(m, true));
    auto back = LoadChallengeSessionManifest(dir_.string());
    ASSERT_FALSE(back) << c.name;
    EXPECT_EQ(back.error().text(), c.text) << c.name;
    fs::remove(path());
  }
  // A manifest without its update time reads as missing it.
  auto m = nlohmann::json::parse(json::encode_record(manifest()));
  m.erase("updated_at");
  write_file(path(), m.dump());
  EXPECT_EQ(LoadChallengeSessionManifest(dir_.string()).error().text(),
            "challenge session manifest update time is missing");
}

TEST_F(SessionManifest, NonRegularFilesAreRefusedNotFollowed) {
  const fs::path target = dir_ / "elsewhere.json";
  write_file(target, json::encode_record(manifest(), true));
  fs::create_symlink(target, path());
  auto m = LoadChallengeSessionManifest(dir_.string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "challenge session manifest must be a regular file");
  auto st = WriteChallengeSessionManifest(dir_.string(), manifest());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write challenge session manifest: refusing to replace")) << st.error().text();
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(read_file(target), json::encode_record(manifest(), true));
  fs::remove(path());

  fs::create_directory(path());
  EXPECT_EQ(LoadChallengeSessionManifest(dir_.string()).error().text(),
            "challenge session manifest must be a regular file");
  EXPECT_FALSE(WriteChallengeSessionManifest(dir_.string(), manifest()));
  EXPECT_TRUE(fs::is_directory(path()));
  fs::remove(path());

  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  EXPECT_EQ(LoadChallengeSessionManifest(dir_.string()).error().text(),
            "challenge session manifest must be a regular file");
  fs::remove(path());

  auto missing = LoadChallengeSessionManifest(dir_.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("read challenge session manifest: ")) << missing.error().text();
  ASSERT_NE(missing.error().as<SysErrno>(), nullptr);
  EXPECT_EQ(missing.error().as<SysErrno>()->code, ENOENT);

  auto st2 = WriteChallengeSessionManifest((dir_ / "no-such-dir").string(), manifest());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().text().starts_with("write challenge session manifest: ")) << st2.error().text();
}

TEST(ObservationWSURL, ChecksAndNormalises) {
  struct Case {
    std::string server;
    std::string ws;
    std::string want;  // the normalised URL, or the error text
    bool ok;
  };
  const std::string path = "/ws/challenge-sessions/ses-1";
  const Case cases[] = {
      {"https://Example.COM:8443", " ws://example.com:8443" + path + " ", "wss://Example.COM:8443" + path, true},
      {"https://example.com/", "wss://example.com" + path, "wss://example.com" + path, true},
      {"http://127.0.0.1:9000", "wss://127.0.0.1:9000" + path, "ws://127.0.0.1:9000" + path, true},
      {"http://localhost:9000", "ws://LOCALHOST:9000" + path, "ws://localhost:9000" + path, true},
      {"https://example.com", "wss://example.com:444" + path,
       "challenge observation WebSocket URL must match the selected server origin", false},
      {"https://example.com", "wss://example.com:443" + path,
       "challenge observation WebSocket URL must match the selected server origin", false},
      {"https://example.com", "wss://evil.example" + path,
       "challenge observation WebSocket URL must match the selected server origin", false},
      {"https://example.com", "https://example.com" + path,
       "challenge observation WebSocket URL must match the selected server origin", false},
      // The ticket would travel in clear to a host that is not loopback.
      {"http://example.com", "ws://example.com" + path,
       "challenge observation WebSocket URL must match the selected server origin", false},
      {"https://example.com", "wss://example.com" + path + "?ticket=x",
       "challenge observation WebSocket URL must be credential-free", false},
      {"https://example.com", "wss://example.com" + path + "?",
       "challenge observation WebSocket URL must be credential-free", false},
      {"https://example.com", "wss://example.com" + path + "#top",
       "challenge observation WebSocket URL must be credential-free", false},
      {"https://example.com", "wss://u:p@example.com" + path,
       "challenge observation WebSocket URL must be credential-free", false},
      {"https://example.com", "wss://example.com/ws/challenge-sessions/ses-2",
       "challenge observation WebSocket URL session does not match", false},
      {"https://example.com", "wss://example.com" + path + "/more",
       "challenge observation WebSocket URL session does not match", false},
      {"https://example.com", "wss://example.com/ws/challenge-sessions/ses%2D1",
       "challenge observation WebSocket URL session does not match", false},
      {"https://example.com", "wss://example.com/ws/sessions/ses-1",
       "challenge observation WebSocket URL session does not match", false},
      {"https://example.com", "wss:///x", "challenge observation WebSocket URL is invalid", false},
      {"https://example.com", "wss://exa mple.com/x", "challenge observation WebSocket URL is invalid", false},
      {"https://example.com/api", "wss://example.com" + path, std::string(brelvox::kOriginError), false},
  };
  for (const auto& c : cases) {
    auto got = validateChallengeObservationWSURL(c.server, c.ws, "ses-1");
    if (c.ok) {
      ASSERT_TRUE(got) << c.ws << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.ws;
    } else {
      ASSERT_FALSE(got) << c.ws << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.ws;
    }
  }
}

// Sessions against the fake challenge API, in a workspace pulled from it.
class ObservationSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "observation");
    ws_ = dir_ / "ws";
    api_.add_challenge({{"id", "ch-1"}, {"slug", "two-sum"}, {"current_version", 2}},
                       {FakeChallengeAPI::version_with_bundle("ch-1", "two-sum", 2, {{"task/README.md", "# task\n"}})});
    auto c = NewChallengeClient(master_.base_url(), "tok", master_.base_url());
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
    ChallengePullOptions o;
    o.Challenge = "two-sum";
    o.Version = 2;
    o.Directory = ws_.string();
    auto w = client_.Pull(Context::background(), o);
    ASSERT_TRUE(w) << w.error().text();
    workspace_ = *w;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t requests_to(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& r : api_.requests()) n += r.target.find(part) != std::string::npos;
    return n;
  }
  Result<PreparedObservationSession> prepare(bool force_new = false) {
    return client_.PrepareObservationSession(Context::background(), ws_.string(), force_new);
  }
  // A session of this workspace on the fake server, and the manifest naming it.
  void recorded_session(const std::string& id, const std::string& status) {
    api_.set_session({{"id", id},
                      {"challenge_id", "ch-1"},
                      {"version", 2},
                      {"task_checksum", workspace_.task_checksum},
                      {"status", status},
                      {"capture_completeness", "complete"},
                      {"expires_at", "2999-01-01T00:00:00Z"}});
    ChallengeSessionManifest m;
    m.schema_version = 1;
    m.server_url = client_.ServerURL;
    m.challenge_id = "ch-1";
    m.version = 2;
    m.task_checksum = workspace_.task_checksum;
    m.session_id = id;
    m.status = status;
    m.capture_completeness = "complete";
    m.updated_at = Time::from_unix(1700000000);
    ASSERT_TRUE(WriteChallengeSessionManifest(ws_.string(), m));
  }

  fs::path dir_, ws_;
  FakeMaster master_;
  FakeChallengeAPI api_{master_};
  ChallengeClient client_;
  ChallengeWorkspace workspace_;
};

TEST_F(ObservationSession, CreatesThenResumesThenReplaces) {
  auto first = prepare();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->Resumed);
  ASSERT_TRUE(first->View.session);
  const std::string id = first->View.session->id;
  EXPECT_EQ(first->View.ws_url, master_.ws_url("/ws/challenge-sessions/" + id));
  EXPECT_EQ(first->Manifest.session_id, id);
  EXPECT_EQ(first->Manifest.server_url, client_.ServerURL);
  EXPECT_EQ(first->Manifest.status, "open");
  auto stored = LoadChallengeSessionManifest(ws_.string());
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, first->Manifest);

  // The create request: the workspace's task checksum as its one member.
  for (const auto& r : api_.requests()) {
    if (r.target != "/api/challenges/ch-1/versions/2/sessions") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"task_checksum":")" + workspace_.task_checksum + R"("})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  }

  auto again = prepare();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Resumed);
  EXPECT_EQ(again->View.session->id, id);
  EXPECT_EQ(requests_to("/sessions"), 1u);
  EXPECT_EQ(requests_to("/api/challenge-sessions/" + id), 1u);

  auto fresh = prepare(true);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_FALSE(fresh->Resumed);
  EXPECT_NE(fresh->View.session->id, id);
  EXPECT_EQ(LoadChallengeSessionManifest(ws_.string())->session_id, fresh->View.session->id);
}

TEST_F(ObservationSession, ResumeRefusalsNameTheWayOut) {
  const std::string hint = "; use --new to create a replacement";

  recorded_session("ses-old", "open");
  auto other = *LoadChallengeSessionManifest(ws_.string());
  other.version = 3;
  ASSERT_TRUE(WriteChallengeSessionManifest(ws_.string(), other));
  EXPECT_EQ(prepare().error().text(), "challenge session manifest does not match this workspace" + hint);

  recorded_session("ses-old", "open");
  auto record = *api_.session("ses-old");
  record["expires_at"] = "2001-01-01T00:00:00Z";
  api_.set_session(record);
  EXPECT_EQ(prepare().error().text(), "challenge observation session is no longer open" + hint);

  for (const char* status : {"sealing", "sealed", "expired"}) {
    recorded_session("ses-old", status);
    EXPECT_EQ(prepare().error().text(), "challenge observation session is no longer open" + hint) << status;
  }

  // A session handed out with a WebSocket URL on another port.
  recorded_session("ses-old", "open");
  record = *api_.session("ses-old");
  api_.set_session(record, "ws://127.0.0.1:1/ws/challenge-sessions/ses-old");
  EXPECT_EQ(prepare().error().text(),
            "resume challenge observation session: challenge observation WebSocket URL must match the selected "
            "server origin" + hint);

  recorded_session("ses-gone", "open");
  api_.set_reply("GET", "/api/challenge-sessions/ses-gone", Reply::json(404, R"({"error":"gone\u001b[2J"})"));
  EXPECT_EQ(prepare().error().text(),
            "resume challenge observation session: challenge API failed (HTTP 404): gone" + hint);

  // A server that fails or cannot be reached is waited out: a replacement
  // would give up the session for nothing.
  recorded_session("ses-old", "open");
  api_.set_reply("GET", "/api/challenge-sessions/ses-old", Reply::json(503, R"({"error":"down"})"));
  EXPECT_EQ(prepare().error().text(),
            "resume challenge observation session: challenge API failed (HTTP 503): down; try again later");
  {
    const std::string closed = "http://127.0.0.1:1";  // nobody listens there
    ChallengeWorkspace moved = workspace_;
    moved.server_url = closed;
    std::ofstream(ws_ / ".brelvox-challenge.json") << encodeChallengeWorkspace(moved);
    auto m = *LoadChallengeSessionManifest(ws_.string());
    m.server_url = closed;
    ASSERT_TRUE(WriteChallengeSessionManifest(ws_.string(), m));
    auto away = NewChallengeClient(closed, "tok", closed);
    ASSERT_TRUE(away) << away.error().text();
    auto unreachable = away->PrepareObservationSession(Context::background(), ws_.string(), false);
    ASSERT_FALSE(unreachable);
    const std::string text = unreachable.error().text();
    EXPECT_TRUE(text.starts_with("resume challenge observation session: ")) << text;
    EXPECT_TRUE(text.ends_with("; the server could not be reached, try again")) << text;
    std::ofstream(ws_ / ".brelvox-challenge.json") << encodeChallengeWorkspace(workspace_);
  }

  // An unreadable manifest is reported as it is; --new replaces it unread.
  std::ofstream(ws_ / ".brelvox-challenge-session.json") << R"({"schema_version":1,"extra":true})";
  auto bad = prepare();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode challenge session manifest (unknown field or invalid JSON)"))
      << bad.error().text();
  auto fresh = prepare(true);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(LoadChallengeSessionManifest(ws_.string()));
}

TEST_F(ObservationSession, WorkspaceOfAnotherServerIsRefused) {
  auto other = NewChallengeClient("http://localhost:" + std::to_string(master_.port()), "tok",
                                  "http://localhost:" + std::to_string(master_.port()));
  ASSERT_TRUE(other);
  auto r = other->PrepareObservationSession(Context::background(), ws_.string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "workspace server does not match selected server");
  EXPECT_EQ(validateObservationWorkspace(client_, nullptr).error().text(), "challenge workspace is required");
}

TEST_F(ObservationSession, SessionIdsAreCheckedBeforeAnyRequest) {
  const std::size_t before = api_.requests().size();
  for (const char* id : {"", "../x", "ses 1", "-ses"}) {
    EXPECT_EQ(client_.GetObservationSession(Context::background(), id).error().text(),
              "challenge observation session ID is invalid");
    EXPECT_EQ(client_.PreflightObservationSession(Context::background(), id).error().text(),
              "challenge observation session ID is invalid");
  }
  EXPECT_EQ(api_.requests().size(), before);
}

TEST_F(ObservationSession, ViewMustBeThisWorkspacesSession) {
  ChallengeObservationSessionView view;
  EXPECT_EQ(validateObservationSessionView(client_, workspace_, &view).error().text(),
            "challenge observation session response is incomplete");
  view.session = ChallengeObservationSession{};
  view.session->id = "ses-1";
  view.session->challenge_id = "ch-1";
  view.session->version = 2;
  view.session->task_checksum = std::string(64, 'b');
  view.ws_url = master_.ws_url("/ws/challenge-sessions/ses-1");
  EXPECT_EQ(validateObservationSessionView(client_, workspace_, &view).error().text(),
            "challenge observation session response identity mismatch");
  view.session->task_checksum = workspace_.task_checksum;
  view.ws_url = master_.ws_url("/ws/challenge-sessions/ses-1", "localhost");
  ASSERT_FALSE(validateObservationSessionView(client_, workspace_, &view));
  view.ws_url = master_.ws_url("/ws/challenge-sessions/ses-1");
  ASSERT_TRUE(validateObservationSessionView(client_, workspace_, &view));
}

nlohmann::json preflight(const std::string& id, const std::string& status, const std::string& qualification) {
  return {{"session_id", id},
          {"status", status},
          {"qualification_status", qualification},
          {"qualifies", qualification == "qualified"},
          {"capture_completeness", "partial"},
          {"event_cutoff", 10},
          {"event_count", 4},
          {"qualifying_assistant_events", 2},
          {"observed", {{"models", {"gpt-5", "o3"}}, {"primary_model", "gpt-5"}}}};
}

TEST_F(ObservationSession, SubmissionAttachesASealedSession) {
  recorded_session("ses-9", "open");
  api_.set_preflight("ses-9", preflight("ses-9", "sealed", "qualified"));
  auto p = client_.PrepareSubmissionObservation(Context::background(), ws_.string());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, (PreparedSubmissionObservation{"ses-9", "qualified", "partial", true, true, {}, ""}));
  EXPECT_EQ(json::encode_record(*p),
            R"({"session_id":"ses-9","qualification_status":"qualified","capture_completeness":"partial",)"
            R"("qualifies":true,"attached":true})");
  auto m = LoadChallengeSessionManifest(ws_.string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "sealed");
  EXPECT_EQ(m->capture_completeness, "partial");
  EXPECT_EQ(m->session_id, "ses-9");
  EXPECT_TRUE(Time::from_unix(1700000000).before(m->updated_at));
}

TEST_F(ObservationSession, SubmissionOfAnAttachedSessionDeclaresItsModels) {
  recorded_session("ses-9", "sealed");
  api_.set_preflight("ses-9", preflight("ses-9", "attached", "qualified"));
  auto p = client_.PrepareSubmissionObservation(Context::background(), ws_.string());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, (PreparedSubmissionObservation{"", "qualified", "partial", false, false, {"gpt-5", "o3"},
                                               "session_attached"}));
  EXPECT_EQ(LoadChallengeSessionManifest(ws_.string())->status, "attached");
}

TEST_F(ObservationSession, SubmissionFallsBackOnExpectedAbsences) {
  const auto not_available = [](std::string reason) {
    return PreparedSubmissionObservation{"", "not_available", "", false, false, {}, std::move(reason)};
  };
  auto prepare_submission = [&] { return client_.PrepareSubmissionObservation(Context::background(), ws_.string()); };

  EXPECT_EQ(prepare_submission().value(), not_available("manifest_absent"));

  std::ofstream(ws_ / ".brelvox-challenge-session.json") << "{}";
  EXPECT_EQ(prepare_submission().value(), not_available("manifest_invalid"));

  recorded_session("ses-9", "open");
  auto m = *LoadChallengeSessionManifest(ws_.string());
  m.task_checksum = std::string(64, 'f');
  ASSERT_TRUE(WriteChallengeSessionManifest(ws_.string(), m));
  EXPECT_EQ(prepare_submission().value(), not_available("identity_mismatch"));

  recorded_session("ses-9", "expired");
  EXPECT_EQ(prepare_submission().value(), not_available("session_expired"));
  EXPECT_EQ(requests_to("submission-preflight"), 0u);

  const std::string route = "/api/challenge-sessions/ses-9/submission-preflight";
  recorded_session("ses-9", "open");
  const Reply unavailable[] = {Reply::json(404, R"({"error":"not found"})"), Reply::json(410, R"({"error":"gone"})"),
                               Reply::json(409, R"({"error":"busy","code":"session_sealing"})"),
                               Reply::json(409, R"({"error":"busy"})")};
  for (const auto& reply : unavailable) {
    api_.set_reply("POST", route, reply);
    EXPECT_EQ(prepare_submission().value(), not_available("session_unavailable")) << reply.status;
  }
  EXPECT_EQ(LoadChallengeSessionManifest(ws_.string())->status, "open");
}

TEST_F(ObservationSession, SubmissionStopsOnRealFaults) {
  recorded_session("ses-9", "open");
  const std::string route = "/api/challenge-sessions/ses-9/submission-preflight";
  struct Case {
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {Reply::json(409, R"({"error":"closed","code":"challenge_not_accepting"})"),
       "challenge API failed (HTTP 409, challenge_not_accepting): closed"},
      {Reply::json(401, R"({"error":"unauthorized"})"), "challenge API failed (HTTP 401): unauthorized"},
      {Reply::text(500, "boom"), "challenge API failed (HTTP 500): boom"},
      {Reply::json(200, "not json"), "decode challenge observation submission preflight: "},
  };
  for (const auto& c : cases) {
    api_.set_reply("POST", route, c.reply);
    auto p = client_.PrepareSubmissionObservation(Context::background(), ws_.string());
    ASSERT_FALSE(p) << c.reply.status;
    EXPECT_TRUE(p.error().text().starts_with(c.error)) << p.error().text();
  }
  // What a broken answer showed of itself passes the terminal-safe filter.
  for (const char* body : {"\x1b]0;pwned\x07", "\xc2\x9b" "2J", "{\"session_id\": \x1b[2J}"}) {
    api_.set_reply("POST", route, Reply::json(200, body));
    auto p = client_.PrepareSubmissionObservation(Context::background(), ws_.string());
    ASSERT_FALSE(p);
    const std::string text = p.error().text();
    EXPECT_TRUE(text.starts_with("decode challenge observation submission preflight: ")) << text;
    EXPECT_EQ(text.find_first_of("\x1b\x07\xc2\x9b"), std::string::npos) << text;
  }
  api_.set_reply("POST", route, std::nullopt);

  // Answers that break the preflight's rules.
  auto qualified_not_qualifying = preflight("ses-9", "sealed", "qualified");
  qualified_not_qualifying["qualifies"] = false;
  auto over_cutoff = preflight("ses-9", "sealed", "qualified");
  over_cutoff["event_count"] = 11;
  auto too_many_qualifying = preflight("ses-9", "sealed", "qualified");
  too_many_qualifying["qualifying_assistant_events"] = 5;
  auto negative = preflight("ses-9", "sealed", "not_qualified");
  negative["event_count"] = -1;
  auto bad_observed = preflight("ses-9", "sealed", "qualified");
  bad_observed["observed"]["tokens"] = {{"input", -3}};
  auto bad_capture = preflight("ses-9", "sealed", "qualified");
  bad_capture["capture_completeness"] = "whole";
  const nlohmann::json invalid[] = {preflight("ses-8", "sealed", "qualified"), preflight("ses-9", "open", "qualified"),
                                    preflight("ses-9", "sealed", "maybe"), qualified_not_qualifying, over_cutoff,
                                    too_many_qualifying, negative, bad_observed, bad_capture};
  for (const auto& answer : invalid) {
    api_.set_preflight("ses-9", answer);
    auto p = client_.PrepareSubmissionObservation(Context::background(), ws_.string());
    ASSERT_FALSE(p) << answer.dump();
    EXPECT_EQ(p.error().text(), "challenge observation submission preflight response is invalid") << answer.dump();
  }
  EXPECT_EQ(LoadChallengeSessionManifest(ws_.string())->status, "open");

  // Without a workspace there is nothing to submit.
  fs::remove(ws_ / ".brelvox-challenge.json");
  auto p = client_.PrepareSubmissionObservation(Context::background(), ws_.string());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("read challenge workspace manifest")) << p.error().text();
}

}  // namespace
}  // namespace brelvox::challenge
