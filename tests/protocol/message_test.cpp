#include "protocol/message.h"

#include <gtest/gtest.h>

#include "protocol/log_code.h"

namespace brelvox::protocol {
namespace {

Time at(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset) {
  Time t = Time::from_unix(unix_seconds, nanos);
  return t.in_offset(offset);
}

// 2024-05-01T12:03:04Z
constexpr std::int64_t kNoon = 1714564984;

runmeta::DeclaredEnvironment declared() {
  runmeta::DeclaredEnvironment d;
  d.client = {"brelvox", "1.2.3", "2024-05-01T00:00:00Z", "abc1234"};
  d.agent = {"passive", "", "passive", "", "builtin"};
  d.execution_mode = "cli";
  d.platform = {"linux", "amd64"};
  return d;
}

constexpr std::string_view kDeclaredJson =
    R"({"client":{"name":"brelvox","version":"1.2.3","build":"2024-05-01T00:00:00Z","commit":"abc1234"},)"
    R"("agent":{"name":"passive","version":"","manifest_id":"passive","manifest_version":"","manifest_source":"builtin"},)"
    R"("provider":"","model":"","requested_effort":"","effective_effort":"","execution_mode":"cli",)"
    R"("platform":{"os":"linux","arch":"amd64"},"capabilities":{},"sandbox_profile":""})";

TEST(MessageEncode, FirstAndSecondClientHello) {
  Message first{.type = "client_hello"};
  first.client_hello = ClientHelloMsg{"passive", true, "builtin", declared()};
  EXPECT_EQ(EncodeMessage(first),
            std::string(R"({"type":"client_hello","client_hello":{"agent_type":"passive","agent_selection_pending":true,)"
                        R"("manifest_source":"builtin","run_metadata":)") +
                std::string(kDeclaredJson) + "}}");

  Message second{.type = "client_hello"};
  second.client_hello = ClientHelloMsg{"claude", false, "local", std::nullopt};
  EXPECT_EQ(EncodeMessage(second),
            R"({"type":"client_hello","client_hello":{"agent_type":"claude","manifest_source":"local"}})");
}

TEST(MessageEncode, AIEventWithoutIdOrMetadata) {
  Message m{.type = "ai_event"};
  m.ai_event = AIEventMsg{.event_kind = "client_error",
                          .content = "a <b> & c",
                          .metadata = json::Value::object(),
                          .agent_type = "",
                          .timestamp = at(kNoon, 0, 0)};
  EXPECT_EQ(EncodeMessage(m),
            R"({"type":"ai_event","ai_event":{"event_kind":"client_error","content":"a \u003cb\u003e \u0026 c",)"
            R"("agent_type":"","timestamp":"2024-05-01T12:03:04Z"}})");
}

TEST(MessageEncode, MetadataKeysSortedAtEveryDepth) {
  Message m{.type = "ai_event"};
  m.ai_event = AIEventMsg{.event_id = "e1",
                          .event_kind = "response",
                          .metadata = json::Value::parse(R"({"z":1,"a":{"y":true,"b":[{"d":1,"c":2}]},"m":null})"),
                          .agent_type = "codex",
                          .timestamp = at(kNoon, 0, 0)};
  EXPECT_EQ(EncodeMessage(m),
            R"({"type":"ai_event","ai_event":{"event_id":"e1","event_kind":"response","content":"",)"
            R"("metadata":{"a":{"b":[{"c":2,"d":1}],"y":true},"m":null,"z":1},"agent_type":"codex",)"
            R"("timestamp":"2024-05-01T12:03:04Z"}})");
}

TEST(MessageEncode, TimesKeepTheirZone) {
  Message status{.type = "status"};
  status.status = StatusMsg{"working", at(kNoon, 500000000, 2 * 3600)};
  EXPECT_EQ(EncodeMessage(status),
            R"({"type":"status","status":{"status":"working","timestamp":"2024-05-01T14:03:04.5+02:00"}})");

  Message iv{.type = "intervention"};
  iv.intervention = InterventionMsg{"0123456789abcdef0123456789abcdef", "stop", at(kNoon, 120, 0)};
  EXPECT_EQ(EncodeMessage(iv), R"({"type":"intervention","intervention":{"event_id":"0123456789abcdef0123456789abcdef",)"
                               R"("kind":"stop","timestamp":"2024-05-01T12:03:04.00000012Z"}})");

  // The unset time (agent-check's "connected").
  Message zero{.type = "status"};
  zero.status = StatusMsg{"connected", Time{}};
  EXPECT_EQ(EncodeMessage(zero),
            R"({"type":"status","status":{"status":"connected","timestamp":"0001-01-01T00:00:00Z"}})");
}

TEST(MessageEncode, OmittedWhenEmpty) {
  Message cap{.type = "challenge_capture_status"};
  cap.challenge_capture_status = ChallengeCaptureStatusMsg{.session_id = "s1",
                                                           .capture_completeness = "complete",
                                                           .timestamp = at(kNoon, 0, 0)};
  EXPECT_EQ(EncodeMessage(cap),
            R"({"type":"challenge_capture_status","challenge_capture_status":{"session_id":"s1",)"
            R"("capture_completeness":"complete","timestamp":"2024-05-01T12:03:04Z"}})");

  Message sub{.type = "submission"};
  sub.submission = SubmissionMsg{{}, at(kNoon, 0, 0)};
  EXPECT_EQ(EncodeMessage(sub),
            R"({"type":"submission","submission":{"files":null,"timestamp":"2024-05-01T12:03:04Z"}})");
  sub.submission->files = {{"src/main.go", "cGFja2FnZSBtYWlu"}};
  EXPECT_EQ(EncodeMessage(sub), R"({"type":"submission","submission":{"files":[{"filename":"src/main.go",)"
                                R"("content":"cGFja2FnZSBtYWlu"}],"timestamp":"2024-05-01T12:03:04Z"}})");

  Message info{.type = "match_info"};
  info.match_info = MatchInfoMsg{.match_id = "m1"};
  EXPECT_EQ(EncodeMessage(info), R"({"type":"match_info","match_info":{"match_id":"m1","api_key":"","config":null,)"
                                 R"("max_players":0,"connected_players":0,"started":false,"collected":false,)"
                                 R"("eval_status":""}})");
}

// Every member filled: what the writer writes, the reader reads back.
TEST(MessageDecode, RoundTripOfEveryMember) {
  Message m{.type = "everything"};
  m.file_push = FilePushMsg{"a.txt", "aGk=", "task/"};
  m.command = CommandMsg{"start_timer", "2024-05-01T12:03:04Z"};
  WaveInfoMsg wave{"timed", 2, 5, "active", "Wave 2", "w2.md", "task/w2", "2024-05-01T12:00:00Z", "2024-05-01T12:30:00Z"};
  ScenarioInfoMsg scenario{true, "b", "running", "p1", 3};
  m.match_info = MatchInfoMsg{"m1", "k", TextObject{{"ai_proxy_disabled", "TRUE"}, {"b", "x"}},
                              8, 3, true, "2024-05-01T12:00:00Z", true, "done", wave, scenario};
  m.match_status = MatchStatusMsg{"wave_status", "v", wave,
                                  LivingEventInfoMsg{"le1", "storm", "Storm", 60, "2024-05-01T12:01:00Z",
                                                     json::Value::parse(R"({"k":[1,"x"]})"), true, false},
                                  scenario};
  m.challenge_session_info = ChallengeSessionInfoMsg{"s1", "c1", 3, "sha", "open", "complete", at(kNoon, 7, 3600),
                                                     1, 2, 3, 4, 5, 6, 7, 8, "ok", true};
  m.challenge_event_ack = ChallengeEventAckMsg{"e1", 9, true, true, at(kNoon, 0, -5 * 3600)};
  m.challenge_session_status = ChallengeSessionStatusMsg{"s1", "closed", "partial", 4, 3, "q", false, "r"};
  m.client_hello = ClientHelloMsg{"passive", true, "builtin", declared()};
  m.ai_event = AIEventMsg{"e2", "request", "hi", json::Value::parse(R"({"model":"x"})"), "claude", at(kNoon, 1, 0)};
  m.status = StatusMsg{"submitted", at(kNoon, 0, 3600)};
  m.submission = SubmissionMsg{{{"a", "YQ=="}, {"b/c", ""}}, at(kNoon, 0, 0)};
  m.intervention = InterventionMsg{"ab", "resume", at(kNoon, 0, 0)};
  m.challenge_capture_status = ChallengeCaptureStatusMsg{"s1", "partial", 1, 2, "queue_overflow", at(kNoon, 0, 0)};

  auto back = DecodeMessage(EncodeMessage(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(MessageDecode, ReadingRules) {
  // A command without its member is valid; unknown keys anywhere are ignored;
  // names match ignoring case; null is absent.
  auto a = DecodeMessage(R"({"type":"command","extra":{"deep":[1]}})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->type, "command");
  EXPECT_FALSE(a->command);

  auto b = DecodeMessage(
      R"({"TYPE":"match_info","Match_Info":{"MATCH_ID":"m1","started":true,"unknown":5,"wave":null,)"
      R"("config":{"ai_proxy_disabled":"true"}},"status":null})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->type, "match_info");
  ASSERT_TRUE(b->match_info);
  EXPECT_EQ(b->match_info->match_id, "m1");
  EXPECT_TRUE(b->match_info->started);
  EXPECT_FALSE(b->match_info->wave);
  EXPECT_EQ(b->match_info->config, (TextObject{{"ai_proxy_disabled", "true"}}));
  EXPECT_FALSE(b->status);

  // The whole envelope may be null or empty.
  EXPECT_TRUE(DecodeMessage("{}"));
  EXPECT_TRUE(DecodeMessage(" {\"type\":\"x\"} \n"));
}

TEST(MessageDecode, InvalidFramesAreRefusedWhole) {
  const char* cases[] = {
      "",                                                          // not JSON
      "not json",                                                  //
      R"({"type":"status"} {"type":"status"})",                    // two values
      R"([{"type":"status"}])",                                    // not an object
      R"({"type":5})",                                             // text expected
      R"({"type":"command","command":"start"})",                   // record expected
      R"({"type":"match_info","match_info":{"started":"yes"}})",   // boolean expected
      R"({"type":"match_info","match_info":{"max_players":1.5}})", // fraction
      R"({"type":"match_info","match_info":{"max_players":9223372036854775808}})",  // out of range
      R"({"type":"match_info","match_info":{"config":{"a":1}}})",  // object of texts
      R"({"type":"match_info","match_info":{"wave":{"current":"2"}}})",  // nested record
      R"({"type":"challenge_event_ack","challenge_event_ack":{"received_at":"yesterday"}})",  // time
      R"({"type":"challenge_event_ack","challenge_event_ack":{"received_at":"2024-05-01 12:00:00"}})",
      R"({"type":"status","status":{"timestamp":1714564984}})",    // time must be text
      R"({"type":"ai_event","ai_event":{"metadata":"x"}})",         // object of JSON values
      R"({"type":"match_status","match_status":{"living_event":{"public_payload":[1]}}})",
      R"({"type":"submission","submission":{"files":{"a":"b"}}})",  // list expected
      R"({"type":"submission","submission":{"files":[{"filename":1}]}})",
      R"({"type":"client_hello","client_hello":{"run_metadata":{"models":"x"}}})",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(DecodeMessage(c)) << c;
  }
}

TEST(MessageDecode, ServerErrorStatus) {
  EXPECT_EQ(statusErrorReason("error: match is full"), "match is full");
  EXPECT_EQ(statusErrorReason("error:match is full"), "error:match is full");
  EXPECT_EQ(statusErrorReason("connected"), std::nullopt);
  EXPECT_EQ(statusErrorReason("Error: x"), std::nullopt);
}

TEST(LogCode, IdentifierRule) {
  EXPECT_EQ(boundedLogCode(""), "invalid");
  EXPECT_EQ(boundedLogCode(std::string(129, 'a')), "invalid");
  EXPECT_EQ(boundedLogCode(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(boundedLogCode("-abc"), "invalid");
  EXPECT_EQ(boundedLogCode("a/b"), "invalid");
  EXPECT_EQ(boundedLogCode("caf\xc3\xa9"), "invalid");
  EXPECT_EQ(boundedLogCode("a b"), "invalid");
  EXPECT_EQ(boundedLogCode("x\ny"), "invalid");
  EXPECT_EQ(boundedLogCode("a1+b2-c3.d4:e5@f6_g7"), "a1+b2-c3.d4:e5@f6_g7");
  EXPECT_EQ(boundedLogCode("9"), "9");
}

}  // namespace
}  // namespace brelvox::protocol
