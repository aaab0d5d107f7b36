#include "proxy/adapter_exchange.h"

#include <gtest/gtest.h>

#include "adapter_harness.h"
#include "proxy/run_sync.h"

namespace brelvox::proxy {
namespace {

TEST(CleanRootedPath, ResolvesDotsAndSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"v1/messages", "/v1/messages"},
      {"/base//v1/./messages/", "/base/v1/messages"},
      {"/base/../../v1/x/../messages", "/v1/messages"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRootedPath(in), want) << in;
}

// A whole answer too large to hold for its events goes to the agent whole
// and unread; one within the limit is handed back for reading.
TEST(ReadWholeAnswer, AnswerOverTheLimitIsRelayedUnread) {
  std::vector<std::string> errors;
  EmitError emit = [&](std::string e) { errors.push_back(std::move(e)); };
  {
    testing::RecordingWriter w;
    testing::ChunkedBody body({"0123456789", "abcdef", "ghij"});
    EXPECT_FALSE(RunSync(readWholeAnswer(w, body, "t: ", emit, 12)));
    EXPECT_EQ(w.body, "0123456789abcdefghij");
    EXPECT_FALSE(w.aborted);
  }
  {
    testing::RecordingWriter w;
    testing::ChunkedBody body({"0123456789", "ab"});
    auto whole = RunSync(readWholeAnswer(w, body, "t: ", emit, 12));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789ab");
    EXPECT_EQ(w.body, "");
  }
  EXPECT_TRUE(errors.empty());
}

// A request body too large to hold for its events is still sent upstream
// whole and exactly as the agent sent it (still encoded), its bytes read so
// far first; one within the limit is handed back for reading.
TEST(ReadRequestBody, BodyOverTheLimitIsSentOnUnread) {
  struct Case {
    std::vector<std::string> pieces;
    bool whole;
  };
  const Case cases[] = {
      {{"0123456789", "ab"}, true},
      {{"0123456789", "abcdef", "ghij"}, false},
      {{"0123456789abcdefghij"}, false},
  };
  for (const auto& c : cases) {
    std::string sent;
    for (const auto& p : c.pieces) sent += p;
    Request r;
    r.Method = "POST";
    r.ContentLength = static_cast<std::int64_t>(sent.size());
    r.Header.Set("Content-Encoding", "zstd");
    r.SetBody(std::make_shared<testing::ChunkedBody>(c.pieces));
    testing::RecordingWriter w;
    auto body = RunSync(readRequestBody(w, r, "t: ", 12));
    ASSERT_TRUE(body) << sent;
    EXPECT_EQ(body->whole, c.whole) << sent;
    if (c.whole) {
      EXPECT_EQ(body->bytes, sent);
    }

    UpstreamRequest req = upstreamPost(r, "https://example.test/v1", std::move(*body));
    EXPECT_EQ(req.Header.Get("Content-Encoding"), "zstd");
    std::string upstream = req.Body;
    if (req.BodyStream) {
      EXPECT_EQ(req.ContentLength, r.ContentLength);
      auto rest = RunSync(ReadAll(*req.BodyStream));
      ASSERT_TRUE(rest);
      upstream += *rest;
    }
    EXPECT_EQ(upstream, sent);
    EXPECT_EQ(req.BodyStream != nullptr, !c.whole) << sent;
    EXPECT_EQ(w.status, 0);
  }
}

}  // namespace
}  // namespace brelvox::proxy
