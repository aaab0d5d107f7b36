// The official OpenAI SDK as an independent client: for the same call it must
// send what ours sends (the members, their order, the path under the base URL).

#include <gtest/gtest.h>

#include "base/json.h"
#include "peers/peer_clients.h"
#include "support/fake_chat_server.h"
#include "taskgen/chat_client.h"
#include "support/tool_skip.h"

namespace brelvox::taskgen {
namespace {

using test::ChatAnswer;
using test::FakeChatServer;

TEST(ChatPeer, OurRequestsMatchTheOfficialSDK) {
  proxy::testing::PeerClients peers;
  if (!peers.HaveNode()) BRELVOX_SKIP_WITHOUT_TOOL(proxy::testing::PeerClients::SkipReason());
  ASSERT_TRUE(peers.Install()) << peers.InstallError();

  const std::string system = "You review code.";
  const std::string user = "Review this.";
  const std::string schema = R"({"type":"object","properties":{"ok":{"type":"boolean"}}})";
  struct Case {
    std::string mode;
    std::string model;
    std::function<bool(const Client&)> ours;
  };
  const Case cases[] = {
      {"json_object", "gpt-5",
       [&](const Client& c) { return c.ChatJSONOnceWithUsage(Context::background(), system, user, 70).ok(); }},
      {"json_schema", "gpt-5.1",
       [&](const Client& c) {
         return c.ChatJSONSchemaOnceWithUsage(Context::background(), system, user, 0, "review", schema).ok();
       }},
      {"text", "gpt-5", [&](const Client& c) { return c.ChatText(Context::background(), system, user).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeChatServer server;
    server.set_default(ChatAnswer::content(R"({"ok":true})"));
    auto client = NewClientWithBaseURL("sk-test", c.model, server.base_url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(c.ours(*client));
    auto sdk = peers.Run("openai_chat_request.mjs", server.base_url(), c.mode, "");
    ASSERT_TRUE(sdk.ok) << sdk.error;
    EXPECT_NE(sdk.output.find(R"("content":"{\"ok\":true}")"), std::string::npos) << sdk.output;

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, reqs[0].method);
    EXPECT_EQ(reqs[1].target, reqs[0].target);
    EXPECT_EQ(reqs[1].header("Authorization"), reqs[0].header("Authorization"));
    auto ours = json::parse(reqs[0].body);
    auto theirs = json::parse(reqs[1].body);
    ASSERT_TRUE(ours && theirs);
    // Ordered documents: the same members in the same order, at every depth.
    EXPECT_EQ(theirs->dump(), ours->dump());
  }
}

}  // namespace
}  // namespace brelvox::taskgen
