#include "proxy/adapter_exchange.h"

#include <gtest/gtest.h>

#include "adapter_harness.h"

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
    EXPECT_FALSE(readWholeAnswer(w, body, "t: ", emit, 12));
    EXPECT_EQ(w.body, "0123456789abcdefghij");
    EXPECT_FALSE(w.aborted);
  }
  {
    testing::RecordingWriter w;
    testing::ChunkedBody body({"0123456789", "ab"});
    auto whole = readWholeAnswer(w, body, "t: ", emit, 12);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789ab");
    EXPECT_EQ(w.body, "");
  }
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace brelvox::proxy
