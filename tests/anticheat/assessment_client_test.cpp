#include "anticheat/assessment_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "challenge/api_client.h"
#include "support/fake_challenge_api.h"

namespace brelvox::anticheat {
namespace {

using nlohmann::json;
using test::FakeChallengeAPI;
using test::FakeMaster;
using test::Reply;

constexpr const char* kKind = "challenge_submission";

Reply answer(const std::string& id, const std::string& status) {
  return Reply::json(200, FakeChallengeAPI::assessment_record(id, status).dump());
}

class AssessmentClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewAnticheatClient(master_.base_url() + "/", "tok-1", master_.base_url());
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;
  }

  FakeMaster master_;
  FakeChallengeAPI api_{master_};
  AnticheatClient client_;
};

TEST_F(AssessmentClient, EnsureAndGetNameTheSubjectInEscapedSegments) {
  // "?" and "%" would start a query or an escape: each is sent escaped.
  api_.script_assessments(kKind, "a%3Fb%25c", {answer("a?b%c", "pending"), answer("a?b%c", "running")});
  const SubjectRef subject{kKind, "a?b%c", "cohort-1"};

  auto put = client_.Ensure(Context::background(), subject);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->status, "pending");
  auto get = client_.Get(Context::background(), subject);
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(get->status, "running");

  const auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[1].method, "GET");
  for (const auto& r : reqs) {
    // The cohort is never sent.
    EXPECT_EQ(r.target, "/api/agent-anticheat/assessments/challenge_submission/a%3Fb%25c");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(AssessmentClient, RefusalsBeforeAndAfterTheRequest) {
  // An id that would split the path fails before anything is sent.
  auto slash = client_.Ensure(Context::background(), {kKind, "a/b", ""});
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().text(), "invalid anticheat subject: id must be a bounded identifier");
  auto long_id = client_.Get(Context::background(), {kKind, std::string(129, 'x'), ""});
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().text(), "invalid anticheat subject: id must be a bounded identifier");
  EXPECT_TRUE(api_.requests().empty());

  // The server's refusal keeps the challenge API's wording and detail.
  api_.script_assessments(kKind, "sub-1",
                          {Reply::json(404, R"({"error":"submission not found","code":"not_found"})")});
  auto missing = client_.Ensure(Context::background(), {kKind, "sub-1", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "challenge API failed (HTTP 404, not_found): submission not found");
  const auto* detail = as<challenge::ChallengeHTTPError>(missing.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->StatusCode, 404);

  // A record for another subject is never returned.
  api_.script_assessments(kKind, "sub-2", {answer("sub-1", "pending")});
  auto other = client_.Get(Context::background(), {kKind, "sub-2", ""});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "invalid agent anticheat response: subject mismatch");
}

TEST_F(AssessmentClient, BodyLimitHoldsWithAndWithoutALength) {
  const std::string rec = FakeChallengeAPI::assessment_record("sub-1", "pending").dump();
  const std::string at_limit = rec + std::string(65536 - rec.size(), '\n');
  Reply over_chunked;
  over_chunked.chunks = {{at_limit.substr(0, 40000)}, {at_limit.substr(40000) + " "}};
  api_.script_assessments(kKind, "sub-1",
                          {Reply::json(200, at_limit), Reply::json(200, at_limit + " "), over_chunked});
  auto ok = client_.Get(Context::background(), {kKind, "sub-1", ""});
  ASSERT_TRUE(ok) << ok.error().text();
  for (int i = 0; i < 2; ++i) {
    auto big = client_.Get(Context::background(), {kKind, "sub-1", ""});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "decode agent anticheat response: response is too large");
  }
}

TEST_F(AssessmentClient, PollReadsUntilTheRecordIsTerminal) {
  api_.script_assessments(kKind, "sub-1",
                          {answer("sub-1", "pending"), answer("sub-1", "running"), answer("sub-1", "completed")});
  auto done = client_.Poll(Context::background(), {kKind, "sub-1", ""}, std::chrono::milliseconds(5));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
  const auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.method, "GET");

  // A failed read ends the poll with its error.
  api_.script_assessments(kKind, "sub-2", {answer("sub-2", "running"), Reply::json(500, R"({"error":"boom"})")});
  auto failed = client_.Poll(Context::background(), {kKind, "sub-2", ""}, std::chrono::milliseconds(5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "challenge API failed (HTTP 500): boom");
}

TEST_F(AssessmentClient, PollWaitsOneIntervalBeforeItsFirstRead) {
  api_.script_assessments(kKind, "sub-1", {answer("sub-1", "completed")});
  const SubjectRef subject{kKind, "sub-1", ""};

  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto canceled = client_.Poll(ctx, subject, std::chrono::hours(1));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), kCanceled));

  // However long the interval (the largest a flag can give included), the
  // end of the context ends the wait.
  for (auto interval : {std::chrono::nanoseconds(std::chrono::hours(1)), std::chrono::nanoseconds::max()}) {
    auto [short_ctx, short_cancel] = with_timeout(Context::background(), std::chrono::milliseconds(50));
    auto expired = client_.Poll(short_ctx, subject, interval);
    short_cancel();
    ASSERT_FALSE(expired);
    EXPECT_TRUE(is(expired.error(), kDeadlineExceeded));
  }

  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    auto bad = client_.Poll(Context::background(), subject, interval);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "poll interval must be positive");
  }
  EXPECT_TRUE(api_.requests().empty());
}

TEST(AnticheatClientSetup, TheLoginStaysWithItsOrigin) {
  auto other = NewAnticheatClient("https://elsewhere.example", "tok", "https://issuer.example");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "not authenticated (run brelvox and log in first)");
  auto plain = NewAnticheatClient("http://issuer.example", "tok", "http://issuer.example");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text().find("refusing to send the login token over plain http"), std::string::npos);
  auto blank = NewAnticheatClient("https://issuer.example", " ", "https://issuer.example");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "authentication token is required");
}

}  // namespace
}  // namespace brelvox::anticheat
