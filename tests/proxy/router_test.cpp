#include "proxy/router.h"

#include <gtest/gtest.h>

#include "agentmanifest/layer.h"
#include "proxy/run_sync.h"
#include "support/fake_upstream.h"
#include "test_util.h"

namespace brelvox::proxy {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

TEST(RouteFormat, PathTestsInOrder) {
  auto reg = agentmanifest::Default();
  struct Case {
    const char* path;
    const char* forced;
    const char* want;
  };
  const Case cases[] = {
      {"/v1/messages", "", "anthropic"},
      {"/v1/messages/count_tokens", "", "anthropic"},
      {"/v1/messagesXYZ", "", "anthropic"},                    // a plain prefix
      {"/proxy/v1/messages", "", "anthropic"},                 // the end
      {"/v1/messages/v1/responses", "", "anthropic"},          // both tests pass: Anthropic first
      {"/v1/responses", "", "openai-responses"},
      {"/x/v1/responses/abc", "", "openai-responses"},
      {"/backend-api/codex/responses", "", "openai-responses"},  // extra route
      {"/api/backend-api/codex/responses/x", "", "openai-responses"},
      {"/v1/chat/completions", "", "chat"},
      {"/free-ai/openai/chat/x", "", "chat"},                  // extra route
      {"/v1internal:streamGenerateContent", "", "antigravity"},
      {"/v1beta/models/gemini-pro:generateContent", "", "gemini"},
      {"/v1/models", "", ""},                                  // pass-through
      {"/v1/models", "cursor", ""},                            // forced formats without adapter
      {"/v1/messages", "chat", "chat"},                        // forced: paths not consulted
      {"/anything", "gemini", "gemini"},
  };
  for (const auto& c : cases) EXPECT_EQ(routeFormat(c.path, c.forced, reg), c.want) << c.path << " " << c.forced;
}

class RouterWithUpstream : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeUpstream::Options opts;
    opts.tls = false;
    upstream_ = std::make_unique<test::FakeUpstream>(
        [](const test::UpstreamRequestRecord& r) { return test::UpstreamReply::json(200, "{\"m\":\"" + r.method + "\"}"); },
        opts);
    services_.name = "proxy";
    services_.events = std::make_shared<EventSink>();
    services_.client = std::make_shared<UpstreamClient>();
    services_.session = std::make_shared<SessionState>();
    services_.handled_requests = std::make_shared<std::atomic<std::int64_t>>(0);
  }

  std::unique_ptr<test::FakeUpstream> upstream_;
  ProxyServices services_;
};

TEST_F(RouterWithUpstream, WebSocketUpgradesAreRefusedAndCounted) {
  auto h = createConnectionHandler(services_, upstream_->origin(), "");
  RecordingWriter responses_ws, messages_ws;
  auto r1 = MakeRequest("GET", "/v1/responses", "", {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}});
  RunSync(h->Serve(responses_ws, r1));
  auto r2 = MakeRequest("GET", "/v1/messages", "", {{"Upgrade", "websocket"}});
  RunSync(h->Serve(messages_ws, r2));
  EXPECT_EQ(responses_ws.status, 426);
  EXPECT_EQ(messages_ws.status, 501);
  EXPECT_EQ(messages_ws.body, "websocket not supported\n");
  EXPECT_EQ(*services_.handled_requests, 2);
  EXPECT_EQ(upstream_->request_count(), 0u);
}

TEST_F(RouterWithUpstream, OtherMethodsOnProviderPathsPassThroughWithoutEvents) {
  auto h = createConnectionHandler(services_, upstream_->origin(), "");
  for (const char* path : {"/v1/models", "/v1/messages/batches/abc", "/v1/responses/resp_1"}) {
    RecordingWriter w;
    auto r = MakeRequest("GET", std::string(path) + "?limit=2", "", {{"Accept-Encoding", "gzip"}});
    RunSync(h->Serve(w, r));
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, "{\"m\":\"GET\"}") << path;
  }
  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/v1/messages/batches/abc?limit=2");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(services_.events->Channel()->Size(), 0u);
  EXPECT_EQ(*services_.handled_requests, 3);
}

TEST_F(RouterWithUpstream, PassThroughFailureAnswers502) {
  auto h = createConnectionHandler(services_, "http://127.0.0.1:1", "");
  RecordingWriter w;
  auto r = MakeRequest("GET", "/v1/models");
  RunSync(h->Serve(w, r));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "upstream request failed\n");
}

}  // namespace
}  // namespace brelvox::proxy
