#include "proxy/event_bridge.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "proxy/run_sync.h"
#include "proxy_fixture.h"
#include "test_util.h"

namespace brelvox::proxy {
namespace {

using testing::LogCapture;
using testing::MakeRequest;
using testing::RecordingWriter;

constexpr const char* kToken = "tok_0123456789abcdefghijklmnopqrstuvwxyzABCD";

class BridgeTest : public ::testing::Test {
 protected:
  struct Outcome {
    int status;
    std::string reason;  // from the log; "" when accepted
    std::string body;
  };

  Outcome Post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string method = "POST", std::string remote = "127.0.0.1:40000") {
    bool has_host = false, has_auth = false;
    for (auto& [k, v] : headers) {
      has_host |= k == "Host";
      has_auth |= k == "Authorization";
    }
    if (!has_host) headers.emplace_back("Host", "127.0.0.1:8080");
    if (!has_auth) headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    auto r = MakeRequest(method, "/.brelvox/events/v1", body, headers, remote);
    RecordingWriter w;
    LogCapture logs;
    RunSync(bridge_.Handle(w, r));
    auto rejected = logs.find("test: local event rejected");
    return {w.status, rejected.empty() ? "" : rejected[0].attr("reason"), w.body};
  }

  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>(4);
  std::shared_ptr<std::atomic<std::int64_t>> handled_ = std::make_shared<std::atomic<std::int64_t>>(0);
  LocalEventBridge bridge_{"test", kToken, sink_, handled_};
};

TEST_F(BridgeTest, RefusalsInCheckOrder) {
  const std::string good = R"({"event_kind":"tool_use","content":"ls"})";
  struct Case {
    std::string name;
    std::function<Outcome()> run;
    int status;
    std::string reason;
  };
  std::vector<Case> cases = {
      // Every check fails below; the first in order decides.
      {"method first", [&] { return Post("{", {{"Host", "evil.com"}, {"Authorization", ""}}, "GET", "10.0.0.1:1"); },
       405, "method"},
      {"host before peer", [&] { return Post("{", {{"Host", "192.168.1.7:8080"}, {"Authorization", ""}}, "POST", "10.0.0.1:1"); },
       403, "not_loopback"},
      {"peer before token", [&] { return Post(good, {}, "POST", "10.0.0.1:1"); }, 403, "not_loopback"},
      {"token", [&] { return Post(good, {{"Authorization", "Bearer short"}}); }, 401, "auth"},
      {"missing token", [&] { return Post(good, {{"Authorization", ""}}); }, 401, "auth"},
      {"token before body", [&] { return Post(std::string(2 << 20, 'x'), {{"Authorization", "nope"}}); }, 401, "auth"},
      {"body size", [&] { return Post(std::string((1 << 20) + 1, ' ')); }, 413, "body_too_large"},
      {"not JSON", [&] { return Post("{nope"); }, 400, "invalid_json"},
      {"empty body", [&] { return Post(""); }, 400, "invalid_json"},
      {"array", [&] { return Post("[1]"); }, 400, "invalid_json"},
      {"unknown key", [&] { return Post(R"({"event_kind":"tool_use","event_id":"1"})"); }, 400, "invalid_json"},
      {"wrong type", [&] { return Post(R"({"event_kind":"tool_use","content":5})"); }, 400, "invalid_json"},
      {"metadata not an object", [&] { return Post(R"({"event_kind":"tool_use","metadata":[1]})"); }, 400,
       "invalid_json"},
      {"trailing object", [&] { return Post(good + good); }, 400, "trailing_json"},
      {"trailing garbage", [&] { return Post(good + " x"); }, 400, "trailing_json"},
      {"kind", [&] { return Post(R"({"event_kind":"thinking"})"); }, 400, "invalid_kind"},
      {"kind case", [&] { return Post(R"({"event_kind":"Tool_Use"})"); }, 400, "invalid_kind"},
      {"agent", [&] { return Post(R"({"event_kind":"agent_selected","agent_type":"nobody"})"); }, 400,
       "unknown_agent"},
      {"content", [&] {
         return Post(R"({"event_kind":"tool_use","content":")" + std::string((768 << 10) + 1, 'c') + "\"}");
       }, 413, "content_too_large"},
      {"metadata", [&] {
         return Post(R"({"event_kind":"tool_use","metadata":{"k":")" + std::string(128 << 10, 'm') + "\"}}");
       }, 413, "metadata_too_large"},
  };
  for (const auto& c : cases) {
    auto out = c.run();
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.reason, c.reason) << c.name;
    EXPECT_EQ(sink_->Channel()->Size(), 0u) << c.name;
  }
  // The answer names the status, never the reason.
  auto out = Post(R"({"event_kind":"thinking"})");
  EXPECT_EQ(out.body, "Bad Request\n");
}

TEST_F(BridgeTest, AcceptedEvents) {
  // Bare token, object followed by a newline, case-insensitive member names.
  auto out = Post("{\"Event_Kind\":\"tool_use\",\"content\":\"ls\",\"agent_type\":\"codex\",\"timestamp\":\"x\","
                  "\"metadata\":{\"tool_name\":\"shell\",\"n\":3,\"proxy_contacted\":true}}\n",
                  {{"Authorization", kToken}, {"Host", "localhost"}});
  EXPECT_EQ(out.status, 204);
  AIEvent ev;
  ASSERT_EQ(sink_->Channel()->TryRecv(ev), RecvStatus::kEvent);
  EXPECT_EQ(ev.EventKind, "tool_use");
  EXPECT_EQ(ev.AgentType, "cursor");
  EXPECT_EQ(ev.Content, "ls");
  ASSERT_TRUE(ev.Metadata);
  EXPECT_EQ((*ev.Metadata)["proxy_contacted"], false);  // posted value overwritten
  EXPECT_EQ((*ev.Metadata)["tool_name"], "shell");
  EXPECT_TRUE((*ev.Metadata)["n"].is_number_float());
  EXPECT_EQ(ev.Timestamp.utc_offset, 0);

  handled_->store(1);
  EXPECT_EQ(Post(R"({"event_kind":"error","metadata":null})", {{"Host", "[::1]:9"}}).status, 204);
  ASSERT_EQ(sink_->Channel()->TryRecv(ev), RecvStatus::kEvent);
  EXPECT_EQ((*ev.Metadata)["proxy_contacted"], true);

  // Agent selection resolves names after trimming and lower-casing.
  EXPECT_EQ(Post(R"({"event_kind":"agent_selected","agent_type":"  Claude "})").status, 204);
  ASSERT_EQ(sink_->Channel()->TryRecv(ev), RecvStatus::kEvent);
  EXPECT_EQ(ev.AgentType, "claude");
  EXPECT_TRUE(ev.Content.empty());
  EXPECT_FALSE(ev.Metadata);
  EXPECT_EQ(Post(R"({"event_kind":"agent_selected","agent_type":"agy"})").status, 204);
  ASSERT_EQ(sink_->Channel()->TryRecv(ev), RecvStatus::kEvent);
  EXPECT_EQ(ev.AgentType, "antigravity");

  // Content of exactly the limit.
  EXPECT_EQ(Post(R"({"event_kind":"tool_result","content":")" + std::string(768 << 10, 'c') + "\"}").status, 204);
}

TEST_F(BridgeTest, FullQueueAnswers503AndCountsTheDrop) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Post(R"({"event_kind":"tool_use"})").status, 204);
  auto out = Post(R"({"event_kind":"tool_use"})");
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(out.reason, "queue_full");
  EXPECT_EQ(sink_->Dropped(), 1);
  EXPECT_EQ(Post(R"({"event_kind":"agent_selected","agent_type":"codex"})").status, 503);
  EXPECT_EQ(sink_->Dropped(), 2);
}

TEST(BridgeToken, RandomURLSafeText) {
  auto a = newEventBridgeToken();
  auto b = newEventBridgeToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

}  // namespace

namespace testing {
namespace {

// Real posts with curl at the body size limit, through the proxy's listener.
TEST_F(ProxyFixture, BridgeBodySizeLimitWithCurl) {
  auto info = proxy_->GetEventBridgeInfo();
  EXPECT_EQ(info.URL, "http://" + addr_ + "/.brelvox/events/v1");
  auto post = [&](const std::string& body) {
    WriteFile(tmp_.file("body.json"), body);
    auto r = RunCommand({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                         "-H", "Authorization: Bearer " + info.Token, "-H", "Content-Type: application/json",
                         "--data-binary", "@" + tmp_.file("body.json"), info.URL});
    return r.output;
  };
  std::string object = R"({"event_kind":"tool_use","content":"x"})";
  std::string exact = object + std::string((1 << 20) - object.size(), ' ');
  ASSERT_EQ(exact.size(), 1u << 20);
  EXPECT_EQ(post(exact), "204");
  EXPECT_EQ(post(exact + " "), "413");
  EXPECT_EQ(proxy_->Events()->Size(), 1u);
  // A wrong token is refused before the body is looked at.
  auto r = RunCommand({"curl", "-sS", "--noproxy", "*", "-w", "%{http_code}", "-X", "POST", "-H",
                       "Authorization: Bearer wrong", "--data-binary", object, info.URL});
  EXPECT_EQ(r.output, "Unauthorized\n401");
}

}  // namespace
}  // namespace testing
}  // namespace brelvox::proxy
