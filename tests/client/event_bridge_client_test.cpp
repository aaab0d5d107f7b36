#include "client/event_bridge_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/local_http_server.h"

namespace brelvox::client {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::Reply;

Reply no_content() {
  Reply r;
  r.status = 204;
  return r;
}

TEST(EventBridgeClient, PostsTheEventAsJSONWithTheToken) {
  LocalHttpServer server([](const test::ReceivedRequest&) { return no_content(); });
  proxy::AIEvent ev;
  ev.EventKind = "tool_use";
  ev.Content = "<ls & co>";
  ev.Metadata = proxy::EventMetadata{{"tool_name", "shell"}, {"input_tokens", 12}};
  ev.AgentType = "cursor";
  ev.Timestamp = Time::now();
  auto st = SendCursorEvent(Context::background(), server.url("/.brelvox/events/v1"), "tok", ev);
  ASSERT_TRUE(st) << st.error().text();

  auto st2 = SendAgentSelection(Context::background(), server.url("/.brelvox/events/v1"), "tok", "Claude ");
  ASSERT_TRUE(st2) << st2.error().text();

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/.brelvox/events/v1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Members in order, metadata only when present, no timestamp.
  EXPECT_EQ(reqs[0].body,
            R"({"event_kind":"tool_use","content":"\u003cls \u0026 co\u003e",)"
            R"("metadata":{"input_tokens":12,"tool_name":"shell"},"agent_type":"cursor"})");
  EXPECT_EQ(reqs[1].body, R"({"event_kind":"agent_selected","content":"","agent_type":"Claude "})");
}

TEST(EventBridgeClient, AnyStatusButNoContentFails) {
  LocalHttpServer server([](const test::ReceivedRequest& req) {
    if (req.target == "/big") return Reply::text(500, std::string(200000, 'x'));
    return Reply::text(200, "ok");
  });
  proxy::AIEvent ev;
  ev.EventKind = "error";
  auto st = SendCursorEvent(Context::background(), server.url("/e"), "tok", ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cursor event bridge returned status 200");
  st = SendCursorEvent(Context::background(), server.url("/big"), "tok", ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cursor event bridge returned status 500");
}

TEST(EventBridgeClient, RefusesURLsOffLoopbackBeforeSending) {
  LocalHttpServer server([](const test::ReceivedRequest&) { return no_content(); });
  const std::string port = std::to_string(server.port());
  const std::string refused[] = {
      "https://127.0.0.1:" + port + "/e",  "http://user@127.0.0.1:" + port + "/e",
      "http://127.0.0.1:" + port + "/e?x=1", "http://127.0.0.1:" + port + "/e?",
      "http://127.0.0.1:" + port + "/e#f", "http://example.com:" + port + "/e",
      "http://10.1.2.3:" + port + "/e",    "http://[::2]:" + port + "/e",
      "127.0.0.1:" + port,                 "http://%zz",
  };
  proxy::AIEvent ev;
  ev.EventKind = "user_message";
  for (const auto& url : refused) {
    auto st = SendCursorEvent(Context::background(), url, "tok", ev);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().text(), "cursor event bridge URL must be plain HTTP on loopback") << url;
  }
  EXPECT_EQ(server.request_count(), 0u);

  auto st = SendCursorEvent(Context::background(), server.url("/e"), "", ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cursor event bridge token is required");

  // The scheme's letter case does not matter.
  EXPECT_TRUE(SendCursorEvent(Context::background(), "HTTP://127.0.0.1:" + port + "/e", "tok", ev));
}

TEST(EventBridgeClient, LoopbackHosts) {
  for (const char* h : {"localhost", " LocalHost ", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(cursorLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "localhost.", "example.com", "128.0.0.1", "0.0.0.0", "::", "::2", "[::1]", "127.1",
                        "10.0.0.1"}) {
    EXPECT_FALSE(cursorLoopbackHost(h)) << h;
  }
}

TEST(EventBridgeClient, UnreachableOrSlowBridgeFailsWithinTheLimit) {
  std::string closed_url;
  {
    LocalHttpServer gone([](const test::ReceivedRequest&) { return no_content(); });
    closed_url = gone.url("/e");
  }
  proxy::AIEvent ev;
  ev.EventKind = "user_message";
  auto st = SendCursorEvent(Context::background(), closed_url, "tok", ev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("send cursor event: ")) << st.error().text();

  LocalHttpServer slow([](const test::ReceivedRequest&) { return Reply::never(); });
  auto t0 = std::chrono::steady_clock::now();
  st = SendCursorEvent(Context::background(), slow.url("/e"), "tok", ev);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("send cursor event: ")) << st.error().text();
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace brelvox::client
