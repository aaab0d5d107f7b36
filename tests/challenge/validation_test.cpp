#include "challenge/validation.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace brelvox::challenge {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "" for success, else the error text.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "" : r.error().text();
}

TEST(ChallengeValidation, SubmissionNote) {
  const struct {
    std::string in;
    std::string want;  // normalised text
    std::string err;
  } cases[] = {
      {"  " + repeat("a", 2000) + "\r\n", repeat("a", 2000), ""},
      {repeat("\xC3\xA9", 1000), repeat("\xC3\xA9", 1000), ""},
      {repeat("\xC3\xA9", 1001), "", "note: must not exceed 2000 UTF-8 bytes"},
      {"a\rb", "a\nb", ""},
      {"a\r\n\r\nb", "a\n\nb", ""},
      {"a\xC2\x85" "b", "", "note: contains unsupported control characters"},  // C1 control inside
      {"\xC2\x85" "ab\xC2\xA0", "ab", ""},                                      // trimmed at the ends
      {"one\ttwo", "one\ttwo", ""},
      {"bell\x07", "", "note: contains unsupported control characters"},
      {"del\x7f" "x", "", "note: contains unsupported control characters"},
      {"bad \xff", "", "note: must be valid UTF-8 text"},
      {" \r\n ", "", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeSubmissionNote(c.in);
    EXPECT_EQ(error_text(got), c.err) << quote(c.in);
    if (got) {
      EXPECT_EQ(*got, c.want) << quote(c.in);
    } else {
      EXPECT_NE(got.error().as<FieldError>(), nullptr);
    }
  }
}

TEST(ChallengeValidation, ReviewGuidance) {
  std::vector<std::string> eleven(11, "check errors");
  std::vector<std::string> ten_and_blank(10, "check errors");
  ten_and_blank.insert(ten_and_blank.begin() + 3, " \r\n ");
  const struct {
    std::vector<std::string> in;
    std::optional<std::vector<std::string>> want;
    std::string err;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"  ", "\r\n"}, std::nullopt, ""},
      {{" a\r\nb ", "", "c"}, std::vector<std::string>{"a\nb", "c"}, ""},
      {eleven, std::nullopt, "ai_review_guidance: must not contain more than 10 items"},
      {ten_and_blank, std::vector<std::string>(10, "check errors"), ""},
      {{repeat("a", 4096), "b"}, std::nullopt, "ai_review_guidance: must not exceed 4096 UTF-8 bytes"},
      {{repeat("a", 4095), "b"}, std::vector<std::string>{repeat("a", 4095), "b"}, ""},
      {{"ok", "\xff"}, std::nullopt, "ai_review_guidance: must contain valid UTF-8 text"},
      {{"x\x1b[2J"}, std::nullopt, "ai_review_guidance: contains unsupported control characters"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto got = NormalizeAIReviewGuidance(c.in);
    EXPECT_EQ(error_text(got), c.err) << "case " << i;
    if (got) {
      EXPECT_EQ(*got, c.want) << "case " << i;
    }
  }
}

TEST(ChallengeValidation, ArchiveLimits) {
  const ArchiveLimits d = DefaultArchiveLimits();
  auto with = [&](auto change) {
    ArchiveLimits l = d;
    change(l);
    return l;
  };
  const struct {
    ArchiveLimits in;
    std::string err;
  } cases[] = {
      {d, ""},
      {ArchiveLimits{}, "archive: byte limits must be positive"},
      {with([](auto& l) { l.max_file_bytes = -1; }), "archive: byte limits must be positive"},
      {with([](auto& l) { l.max_expanded_bytes = l.max_compressed_bytes - 1; }),
       "archive: compressed and per-file limits cannot exceed expanded limit"},
      {with([](auto& l) { l.max_path_depth = 129; }), "archive: file count or path depth is outside the safe range"},
      {with([](auto& l) { l.max_files = 0; }), "archive: file count or path depth is outside the safe range"},
      {with([](auto& l) { l.max_files = 10000; l.max_path_depth = 128; l.max_expansion_ratio = 10000; }), ""},
      {with([](auto& l) { l.max_expansion_ratio = 10001; }), "archive: expansion ratio must be between 1 and 10000"},
      {with([](auto& l) { l.max_expansion_ratio = 0; }), "archive: expansion ratio must be between 1 and 10000"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto st = ValidateArchiveLimits(cases[i].in);
    EXPECT_EQ(st ? "" : st.error().text(), cases[i].err) << "case " << i;
  }
}

ChallengeSubmissionEvidence valid_evidence() {
  ChallengeSubmissionEvidence e;
  e.schema_version = 1;
  e.observation_session_id = "sess-1";
  e.user_id = 7;
  e.challenge_id = "ch-1";
  e.challenge_version_id = 3;
  e.version = 1;
  e.task_checksum = std::string(64, 'a');
  e.event_cutoff = 10;
  e.event_count = 8;
  e.qualifying_assistant_events = 2;
  e.capture_completeness = "complete";
  e.observed.primary_model = "gpt-5";
  e.observed.models = {"claude-4", "GPT-5"};
  e.observed.wall_clock_ms = 1000;
  e.observed.active_ms = 900;
  e.finalized_at = Time::from_unix(1700000000);
  return e;
}

TEST(ChallengeValidation, SubmissionEvidence) {
  using E = ChallengeSubmissionEvidence;
  const struct {
    void (*change)(E&);
    std::string err;
  } cases[] = {
      {[](E&) {}, ""},
      {[](E& e) { e.submission_id = "sub-1"; }, ""},
      {[](E& e) { e.schema_version = 2; }, "evidence.schema_version: must be 1"},
      {[](E& e) { e.observation_session_id = "-x"; }, "evidence.observation_session_id: must be a bounded identifier"},
      {[](E& e) { e.challenge_id = ""; }, "evidence.challenge_id: must be a bounded identifier"},
      {[](E& e) { e.submission_id = "a b"; }, "evidence.submission_id: must be a bounded identifier"},
      {[](E& e) { e.version = 0; }, "evidence.identity: user and challenge version values must be positive"},
      {[](E& e) { e.task_checksum = std::string(64, 'A'); }, "evidence.task_checksum: must be a lowercase SHA-256 checksum"},
      {[](E& e) { e.task_checksum = std::string(63, 'a'); }, "evidence.task_checksum: must be a lowercase SHA-256 checksum"},
      {[](E& e) { e.event_count = -1; }, "evidence.event_counts: must be non-negative"},
      {[](E& e) { e.event_cutoff = 7; }, "evidence.event_cutoff: cannot be below the accepted event count"},
      {[](E& e) { e.qualifying_assistant_events = 9; e.event_cutoff = 9; },
       "evidence.qualifying_assistant_events: cannot exceed the accepted event count"},
      {[](E& e) { e.capture_completeness = "Complete"; }, "evidence.capture_completeness: must be complete or partial"},
      {[](E& e) { e.observed.tokens.input = -5; }, "evidence.observed: tokens.input: must be non-negative"},
      {[](E& e) { e.observed.active_ms = 1001; }, "evidence.observed.active_ms: cannot exceed wall-clock duration"},
      {[](E& e) { e.observed.models = {"gpt-5", "Gpt-5"}; }, "evidence.observed.models: contains a duplicate model"},
      {[](E& e) { e.observed.models = {"claude-4"}; }, "evidence.observed.primary_model: must be present in models"},
      {[](E& e) { e.observed.models.clear(); },
       "evidence.observed.models: a qualifying assistant event requires an observed model"},
      {[](E& e) { e.qualifying_assistant_events = 0; e.observed.models.clear(); },
       "evidence.observed.models: require a qualifying assistant event"},
      {[](E& e) { e.qualifying_assistant_events = 0; e.observed.models.clear(); e.observed.primary_model.clear(); },
       ""},
      {[](E& e) { e.finalized_at = Time{}; }, "evidence.finalized_at: is required"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    E e = valid_evidence();
    cases[i].change(e);
    auto st = ValidateChallengeSubmissionEvidence(e);
    EXPECT_EQ(st ? "" : st.error().text(), cases[i].err) << "case " << i;
  }
}

TEST(ChallengeValidation, DeclaredEnvironmentBySolveMode) {
  runmeta::DeclaredEnvironment declared;
  declared.model = "m-b";
  declared.models = {"m-c", "m-a"};
  declared.provider = " openai ";

  auto manual = NormalizeSubmissionDeclared("manual", declared);
  ASSERT_TRUE(manual) << manual.error().text();
  EXPECT_EQ(manual->model, "");
  EXPECT_TRUE(manual->models.empty());
  EXPECT_EQ(manual->provider, "openai");

  auto assisted = NormalizeSubmissionDeclared("ai_assisted", declared);
  ASSERT_TRUE(assisted);
  EXPECT_EQ(assisted->models, (std::vector<std::string>{"m-c", "m-a", "m-b"}));  // given order kept

  runmeta::DeclaredEnvironment none;
  auto autonomous = NormalizeSubmissionDeclared("autonomous", none);
  ASSERT_FALSE(autonomous);
  EXPECT_EQ(autonomous.error().text(),
            "AI models: at least one AI model is required for ai_assisted and autonomous submissions");
  EXPECT_TRUE(NormalizeSubmissionDeclaredWithEvidence("autonomous", none, valid_evidence()));
  EXPECT_TRUE(NormalizeSubmissionDeclared("freestyle", none));  // other modes are refused earlier

  auto conflict = NormalizeSubmissionDeclaredWithEvidence("manual", declared, valid_evidence());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "observation_manual_mode_conflict");
  EXPECT_TRUE(conflict.error().is(ErrObservationManualMode));

  ChallengeSubmissionEvidence bad = valid_evidence();
  bad.schema_version = 0;
  auto invalid = NormalizeSubmissionDeclaredWithEvidence("ai_assisted", declared, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "observation_invalid_evidence");
  EXPECT_TRUE(invalid.error().is(ErrObservationInvalidEvidence));
  ASSERT_NE(invalid.error().as<FieldError>(), nullptr);
  EXPECT_EQ(invalid.error().as<FieldError>()->field, "evidence.schema_version");

  declared.models = {"/abs/model"};
  EXPECT_FALSE(NormalizeSubmissionDeclared("manual", declared));  // declared rules come first
}

}  // namespace
}  // namespace brelvox::challenge
