#include "challenge/records.h"

#include <gtest/gtest.h>

namespace brelvox::challenge {
namespace {

TEST(ChallengeRecords, SubmissionNeverReadsOrWritesItsServerSideFields) {
  // Every member the server may add beside the listed ones is ignored.
  const std::string text = R"({"id":"sub-1","challenge_id":"ch-1","version":2,"solve_mode":"autonomous",
    "declared":{"model":"m1"},"status":"queued","queued_at":"2026-01-02T03:04:05Z",
    "lease_owner":"worker-7","lease_until":"2026-01-02T03:04:05Z","integrity_checked":true,
    "evidence":{"schema_version":1},"evidence_invalid":true,"cache_fingerprint":"x"})";
  auto sub = DecodeJSON<ChallengeSubmission>(text);
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->lease_owner, "");
  EXPECT_FALSE(sub->lease_until);
  EXPECT_FALSE(sub->integrity_checked);
  EXPECT_FALSE(sub->evidence);
  EXPECT_FALSE(sub->evidence_invalid);
  EXPECT_EQ(sub->declared.model, "m1");
  EXPECT_TRUE(sub->submitted_at.is_zero());  // absent time

  sub->lease_owner = "w";
  sub->integrity_checked = true;
  sub->evidence = ChallengeSubmissionEvidence{};
  const std::string out = EncodeJSON(*sub);
  for (const char* key : {"lease_owner", "lease_until", "integrity_checked", "evidence\"", "evidence_invalid",
                          "note", "error_code", "error_message", "carried_from_submission_id",
                          "implementation_evidence"}) {
    EXPECT_EQ(out.find(std::string("\"") + key), std::string::npos) << key << " in " << out;
  }
  // Keys in declaration order; absent times as the zero time.
  EXPECT_LT(out.find("\"id\""), out.find("\"challenge_id\""));
  EXPECT_LT(out.find("\"declared\""), out.find("\"status\""));
  EXPECT_NE(out.find(R"("submitted_at":"0001-01-01T00:00:00Z")"), std::string::npos) << out;
  auto back = DecodeJSON<ChallengeSubmission>(out);
  ASSERT_TRUE(back);
  sub->lease_owner.clear();
  sub->integrity_checked = false;
  sub->evidence.reset();
  EXPECT_EQ(*back, *sub);
}

TEST(ChallengeRecords, OptionalTimesAndRecordsAreLeftOutWhenAbsent) {
  Challenge c;
  c.id = "ch-1";
  std::string out = EncodeJSON(c);
  EXPECT_EQ(out.find("opens_at"), std::string::npos);
  EXPECT_NE(out.find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  c.opens_at = Time::from_unix(1700000000);
  out = EncodeJSON(c);
  EXPECT_NE(out.find(R"("opens_at":"2023-11-14T22:13:20Z")"), std::string::npos) << out;
  auto back = DecodeJSON<Challenge>(R"({"id":"ch-1","opens_at":null,"closes_at":"2023-11-14T22:13:20Z"})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->opens_at);
  ASSERT_TRUE(back->closes_at);
  EXPECT_TRUE(back->closes_at->equal(Time::from_unix(1700000000)));

  // A wrong type anywhere fails the document.
  EXPECT_FALSE(DecodeJSON<Challenge>(R"({"current_version":"2"})"));
}

TEST(ChallengeRecords, ResultCarriesTheReviewAsReceived) {
  const std::string text =
      R"({"submission_id":"s","score":{"functional":80.5,"performance":0,"code_review":7,"total":87.5},)"
      R"("review":{"status":"complete","overall_score":7.5,"extra":[1,2]},"test_detail":"{\"a\":1}",)"
      R"("evaluation_usage":{"provider":"p","estimated_cost_usd":0.25,"cost_known":true},"cache_hit":true})";
  auto r = DecodeJSON<ChallengeResult>(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->score.total, 87.5);
  EXPECT_EQ(r->evaluation_usage.estimated_cost, 0.25);
  ASSERT_TRUE(r->review);
  EXPECT_EQ((*r->review)["status"], "complete");
  const std::string out = EncodeJSON(*r);
  EXPECT_NE(out.find(R"("review":{"status":"complete","overall_score":7.5,"extra":[1,2]})"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("test_detail":"{\"a\":1}")"), std::string::npos);
  r->review.reset();
  EXPECT_EQ(EncodeJSON(*r).find("\"review\""), std::string::npos);
}

TEST(ChallengeRecords, EvidenceQualifiesOnlyWithEventsAndModels) {
  ChallengeSubmissionEvidence e;
  e.qualifying_assistant_events = 3;
  e.observed.primary_model = "gpt-x";
  EXPECT_FALSE(e.Qualifies());  // no model list
  e.observed.models = {"gpt-x"};
  EXPECT_TRUE(e.Qualifies());
  e.qualifying_assistant_events = 0;
  EXPECT_FALSE(e.Qualifies());

  EXPECT_TRUE(IsComplete("complete"));
  EXPECT_FALSE(IsComplete("Complete"));
  EXPECT_FALSE(IsComplete("partial"));

  ChallengeObservationSession s;
  s.user_id = 7;
  s.challenge_id = "ch";
  s.challenge_version_id = 11;
  s.version = 2;
  s.task_checksum = "abc";
  EXPECT_EQ(s.Identity(), (ChallengeObservationIdentity{7, "ch", 11, 2, "abc"}));
}

TEST(ChallengeRecords, ErrorsKeepTheirTextsAndCauses) {
  const Error fe = fieldError("note", "must be valid UTF-8 text");
  EXPECT_EQ(fe.text(), "note: must be valid UTF-8 text");
  ASSERT_NE(fe.as<FieldError>(), nullptr);
  EXPECT_EQ(fe.as<FieldError>()->field, "note");

  const Error manual = observationError(std::string(ObservationManualModeConflict), false, ErrObservationManualMode);
  EXPECT_EQ(manual.text(), "observation_manual_mode_conflict");
  EXPECT_TRUE(manual.is(ErrObservationManualMode));
  ASSERT_NE(manual.as<ObservationError>(), nullptr);
  EXPECT_FALSE(manual.as<ObservationError>()->retryable);

  const Error invalid = observationError(std::string(ObservationInvalidEvidence), false,
                                         Error::join({Error(ErrObservationInvalidEvidence), fe}));
  EXPECT_EQ(invalid.text(), "observation_invalid_evidence");
  EXPECT_TRUE(invalid.is(ErrObservationInvalidEvidence));
  EXPECT_NE(invalid.as<FieldError>(), nullptr);
  EXPECT_EQ(observationError("", false, fe).text(), "challenge observation error");
}

TEST(ChallengeRecords, IdentifierRules) {
  const std::string max(128, 'a');
  const struct {
    std::string value;
    bool allow_empty;
    bool want;
  } cases[] = {
      {"  sess-1  ", false, true},  // trimmed before the test
      {"a.b_c:d@e+f-g", false, true},
      {max, false, true},
      {max + "a", false, false},
      {"-lead", false, false},
      {"a/b", false, false},
      {"", false, false},
      {"   ", false, false},
      {"", true, true},
      {" \t", true, true},
      {"\xC3\xA9t\xC3\xA9", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validObservationIdentifier(c.value, c.allow_empty), c.want) << c.value;

  EXPECT_TRUE(validSlug("two-sum-2"));
  for (const char* bad : {"", "-a", "a-", "a--b", "A", "a_b"}) EXPECT_FALSE(validSlug(bad)) << bad;
  EXPECT_TRUE(validProviderIdentity("open_ai2"));
  EXPECT_FALSE(validProviderIdentity("2open"));
}

TEST(ChallengeRecords, DefaultArchiveLimits) {
  EXPECT_EQ(DefaultArchiveLimits(), (ArchiveLimits{33554432, 52428800, 10485760, 500, 32, 100}));
  EXPECT_EQ(EncodeJSON(DefaultArchiveLimits()),
            R"({"max_compressed_bytes":33554432,"max_expanded_bytes":52428800,"max_file_bytes":10485760,)"
            R"("max_files":500,"max_path_depth":32,"max_expansion_ratio":100})");
}

}  // namespace
}  // namespace brelvox::challenge
