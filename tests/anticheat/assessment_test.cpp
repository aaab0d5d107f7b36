#include "anticheat/assessment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "anticheat/assessment_report.h"
#include "anticheat/subject.h"
#include "support/fake_challenge_api.h"

namespace brelvox::anticheat {
namespace {

using nlohmann::json;

const SubjectRef kSub{"challenge_submission", "sub-1", ""};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

json record(const std::string& status) { return test::FakeChallengeAPI::assessment_record("sub-1", status); }

TEST(Subject, BoundedIdentifierRules) {
  const struct {
    SubjectRef subject;
    std::string error;  // "" when valid
  } cases[] = {
      {{"challenge_submission", repeat("a", 128), ""}, ""},
      {{"match_submission", "m-1", repeat("c", 128)}, ""},
      {{"challenge_submission", repeat("a", 129), ""}, "id must be a bounded identifier"},
      {{"challenge_submission", "", ""}, "id must be a bounded identifier"},
      {{"challenge_submission", "a/b", ""}, "id must be a bounded identifier"},
      {{"challenge_submission", "a b", ""}, "id must be a bounded identifier"},
      {{"challenge_submission", "a\tb", ""}, "id must be a bounded identifier"},
      {{"challenge_submission", "a\rb", ""}, "id must be a bounded identifier"},
      {{"challenge_submission", "a\nb", ""}, "id must be a bounded identifier"},
      {{"challenge_submission", std::string("a\0b", 3), ""}, "id must be a bounded identifier"},
      // Characters a path segment escapes are fine; only "/" would split it.
      {{"challenge_submission", "a?b%2F#c", ""}, ""},
      {{"challenge_submission", "sub-1", repeat("c", 129)}, "cohort_id must be a bounded identifier"},
      {{"challenge_submission", "sub-1", "c/1"}, "cohort_id must be a bounded identifier"},
      // Both broken: the id, which names the request, is reported.
      {{"challenge_submission", "a/b", "c/1"}, "id must be a bounded identifier"},
      {{"submission", "sub-1", ""}, "unsupported subject kind"},
      {{"", "sub-1", ""}, "unsupported subject kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject.kind + " " + c.subject.id + " " + c.subject.cohort_id);
    auto st = ValidateSubject(c.subject);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(Assessment, ValidationRulesInOrder) {
  const struct {
    const char* name;
    std::string status;
    std::function<void(json&)> change;
    std::string error;  // "" when valid
  } cases[] = {
      {"pending", "pending", [](json&) {}, ""},
      {"running", "running", [](json&) {}, ""},
      {"completed", "completed", [](json&) {}, ""},
      {"error", "error", [](json&) {}, ""},
      {"cohort named", "completed", [](json& r) { r["subject"]["cohort_id"] = "c-1"; }, "subject mismatch"},
      {"other id", "pending", [](json& r) { r["subject"]["id"] = "sub-2"; }, "subject mismatch"},
      {"other kind", "pending", [](json& r) { r["subject"]["kind"] = "match_submission"; }, "subject mismatch"},
      {"no queued_at", "pending", [](json& r) { r.erase("queued_at"); }, "invalid lifecycle metadata"},
      {"zero updated_at", "pending", [](json& r) { r["updated_at"] = "0001-01-01T00:00:00Z"; },
       "invalid lifecycle metadata"},
      {"500 characters", "completed", [](json& r) { r["summary"] = repeat("é", 500); }, ""},
      {"501 characters", "completed", [](json& r) { r["summary"] = repeat("é", 501); }, "invalid lifecycle metadata"},
      {"500 four-byte characters", "completed", [](json& r) { r["summary"] = repeat("😀", 500); }, ""},
      {"unknown reason", "completed", [](json& r) { r["reason_codes"].push_back("looks_fine"); },
       "unknown reason code"},
      {"error without end", "error", [](json& r) { r.erase("completed_at"); }, "error assessment is invalid"},
      {"error checked", "error", [](json& r) { r["checked"] = true; }, "error assessment is invalid"},
      {"pending with end", "pending", [](json& r) { r["completed_at"] = "2026-12-17T10:00:05Z"; },
       "active assessment contains terminal state"},
      {"running with verdict", "running", [](json& r) { r["verdict"] = "consistent"; },
       "active assessment contains terminal state"},
      {"pending with confidence", "pending", [](json& r) { r["confidence"] = "low"; },
       "active assessment contains terminal state"},
      {"pending checked", "pending", [](json& r) { r["checked"] = true; },
       "active assessment contains terminal state"},
      // The start is the server's business alone.
      {"pending with a start", "pending", [](json& r) { r["started_at"] = "2026-12-17T10:00:01Z"; }, ""},
      {"time not RFC 3339", "pending", [](json& r) { r["queued_at"] = "yesterday"; }, "decode"},
      {"completed without end", "completed", [](json& r) { r.erase("completed_at"); },
       "completed assessment is incomplete"},
      {"completed odd verdict", "completed", [](json& r) { r["verdict"] = "fine"; },
       "completed assessment is incomplete"},
      {"completed no confidence", "completed", [](json& r) { r.erase("confidence"); },
       "completed assessment is incomplete"},
      {"completed blank summary", "completed", [](json& r) { r["summary"] = " \n\t "; },
       "completed assessment is incomplete"},
      {"checked medium", "completed", [](json& r) { r["confidence"] = "medium"; },
       "checked assessment is inconsistent"},
      {"checked inconclusive", "completed", [](json& r) { r["verdict"] = "inconclusive"; },
       "checked assessment is inconsistent"},
      {"plain inconsistent", "completed",
       [](json& r) {
         r["checked"] = false;
         r["verdict"] = "inconsistent";
         r["confidence"] = "medium";
       },
       ""},
      {"unknown status", "queued", [](json&) {}, "unknown status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = record(c.status == "queued" ? "pending" : c.status);
    r["status"] = c.status;
    c.change(r);
    auto got = decodeAnticheatAssessment(r.dump(), kSub);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else if (c.error == "decode") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with("decode agent anticheat response: ")) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "invalid agent anticheat response: " + c.error);
    }
  }
}

TEST(Assessment, ExactlyOneJSONValueWithinTheSizeLimit) {
  const std::string rec = record("pending").dump();
  // Padding with white space keeps the value whole, so only the size decides.
  const std::string at_limit = rec + std::string(kMaxAssessmentBodyBytes - rec.size(), ' ');
  const struct {
    const char* name;
    std::string body;
    std::string error;  // "" when accepted; else the text after the prefix
  } cases[] = {
      {"trailing white space", rec + " \n\t\r\n", ""},
      {"exactly the limit", at_limit, ""},
      {"one byte over", at_limit + " ", "response is too large"},
      {"a second object", rec + "{}", "multiple JSON values are not allowed"},
      {"a second value after blanks", rec + "\n 7", "multiple JSON values are not allowed"},
      {"garbage after", rec + " x", "*"},
      {"cut short", rec.substr(0, rec.size() - 1), "*"},
      {"empty", "", "*"},
      {"not an object", "[1]", "*"},
      {"wrong member type", R"({"status": 5})", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeAnticheatAssessment(c.body, kSub);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, "pending");
      continue;
    }
    ASSERT_FALSE(got);
    const std::string text = got.error().text();
    EXPECT_TRUE(text.starts_with("decode agent anticheat response: ")) << text;
    if (c.error != "*") {
      EXPECT_EQ(text, "decode agent anticheat response: " + c.error);
    }
  }
  // null is an empty record, which names no subject.
  auto null_body = decodeAnticheatAssessment("null", kSub);
  ASSERT_FALSE(null_body);
  EXPECT_EQ(null_body.error().text(), "invalid agent anticheat response: subject mismatch");
}

TEST(Assessment, ReadsMembersLenientlyAndKeepsTimes) {
  json r = record("completed");
  r["future_member"] = {{"x", 1}};
  r["completed_at"] = "2026-12-17T12:00:05.25+02:00";
  auto got = decodeAnticheatAssessment(r.dump(), kSub);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Terminal());
  EXPECT_TRUE(got->checked);
  ASSERT_TRUE(got->completed_at);
  EXPECT_EQ(format_rfc3339_nano(*got->completed_at), "2026-12-17T12:00:05.25+02:00");
  EXPECT_EQ(got->reason_codes, (std::vector<std::string>{"edit_sequence_coherent", "material_files_accounted_for"}));
  for (const char* s : {"pending", "running"}) {
    auto active = decodeAnticheatAssessment(record(s).dump(), kSub);
    ASSERT_TRUE(active);
    EXPECT_FALSE(active->Terminal());
  }
}

TEST(Report, TextLinesFollowWhatTheRecordHolds) {
  auto pending = decodeAnticheatAssessment(record("pending").dump(), kSub);
  ASSERT_TRUE(pending);
  EXPECT_EQ(formatAnticheatAssessment(*pending),
            "Subject: challenge_submission/sub-1\nStatus: pending\nBadge: plain\n");

  auto done = decodeAnticheatAssessment(record("completed").dump(), kSub);
  ASSERT_TRUE(done);
  EXPECT_EQ(formatAnticheatAssessment(*done),
            "Subject: challenge_submission/sub-1\nStatus: completed\nBadge: checked\n"
            "Verdict: consistent\nConfidence: high\n"
            "Reasons: edit_sequence_coherent, material_files_accounted_for\n"
            "Summary: The trace explains every material file.\n");

  // Server text reaches the terminal without its escape sequences or
  // line breaks; the JSON form keeps it as sent.
  AnticheatAssessment hostile = *done;
  hostile.subject.id = "sub\x1b]0;pwned\x07-1";
  hostile.summary = "ok\x1b[2J\nForged: line\xe2\x80\xae";
  const std::string text = formatAnticheatAssessment(hostile);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("\nForged"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
  EXPECT_NE(encodeAnticheatJSON(hostile).find("\\u001b[2J\\nForged: line"), std::string::npos);
}

TEST(Report, JSONKeepsTheRecordOrderAndLeavesOutEmptyMembers) {
  auto pending = decodeAnticheatAssessment(record("pending").dump(), kSub);
  ASSERT_TRUE(pending);
  EXPECT_EQ(encodeAnticheatJSON(*pending),
            "{\n"
            "  \"subject\": {\n"
            "    \"kind\": \"challenge_submission\",\n"
            "    \"id\": \"sub-1\"\n"
            "  },\n"
            "  \"status\": \"pending\",\n"
            "  \"checked\": false,\n"
            "  \"queued_at\": \"2026-12-17T10:00:00Z\",\n"
            "  \"updated_at\": \"2026-12-17T10:00:05Z\"\n"
            "}\n");

  json r = record("completed");
  r["summary"] = "a<b & c>d";
  auto done = decodeAnticheatAssessment(r.dump(), kSub);
  ASSERT_TRUE(done);
  const std::string out = encodeAnticheatJSON(*done);
  EXPECT_NE(out.find(R"("summary": "a\u003cb \u0026 c\u003ed")"), std::string::npos) << out;
  const auto order = {"\"subject\"",  "\"status\"",       "\"verdict\"", "\"confidence\"", "\"checked\"",
                      "\"reason_codes\"", "\"summary\"", "\"queued_at\"", "\"started_at\"", "\"completed_at\"",
                      "\"updated_at\""};
  std::size_t at = 0;
  for (const char* key : order) {
    const std::size_t next = out.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // What is written reads back as the same record.
  auto again = decodeAnticheatAssessment(out, kSub);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *done);
}

}  // namespace
}  // namespace brelvox::anticheat
