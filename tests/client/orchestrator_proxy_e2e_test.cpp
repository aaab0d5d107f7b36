// The runner with the real proxy event session: a model request made with
// curl through the session's proxy reaches the master as AI events.

#include <gtest/gtest.h>

#include "base/process.h"
#include "client/orchestrator.h"
#include "client/proxy_event_session.h"
#include "orchestrator_harness.h"
#include "proxy/mitm_proxy.h"
#include "support/curl_through_proxy.h"
#include "support/fake_upstream.h"
#include "support/tool_skip.h"

namespace brelvox::client::testing {
namespace {

constexpr std::string_view kAnswer =
    R"({"model":"gpt-5","output_text":"hello from the model","usage":{"input_tokens":11,"output_tokens":5}})";

TEST_F(RunnerTest, CurlThroughTheSessionProxyReachesTheMasterAsAIEvents) {
  if (!look_path("curl")) BRELVOX_SKIP_WITHOUT_TOOL("curl not installed");
  test::FakeUpstream::Options uo;
  uo.hosts = {"api.openai.com"};
  test::FakeUpstream upstream([](const test::UpstreamRequestRecord&) { return test::UpstreamReply::json(200, std::string(kAnswer)); },
                              uo);
  deps_.proxy_sessions = [&](ProxyEventSessionConfig cfg) -> Result<std::unique_ptr<MatchProxySession>> {
    proxy::MITMTestOptions t;
    t.upstream.address_map["api.openai.com:443"] = upstream.address();
    t.upstream.extra_trust_pem = {upstream.ca_pem()};
    auto p = proxy::NewMITMProxy(proxy::MITMConfig{cfg.Name, "", "", ""}, t);
    if (!p) return fail(p.error());
    // No environment scripts: the test must not touch the user's.
    auto noScripts = [](const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&) { return std::string(); };
    return wrapProxyEventSession(
        std::make_unique<ProxyEventSession>(std::move(cfg), std::shared_ptr<proxy::APIProxy>(std::move(*p)), noScripts));
  };

  auto peer = toFiles();
  peer.send_text(command("start_timer"));
  auto ready = rec_->wait<progress::SessionReady>();
  ASSERT_TRUE(ready);
  ASSERT_FALSE(ready->ProxyDisabled);
  ASSERT_FALSE(ready->CACertPath.empty());

  auto out = test::curl_responses_through_proxy(ready->ProxyAddr, ready->CACertPath,
                                                R"({"model":"gpt-5","input":"say hello"})");
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  EXPECT_NE(out->out.find("hello from the model"), std::string::npos);

  ASSERT_TRUE(waitMessages(peer, "ai_event", 2));
  actions_->try_push("exit");
  EXPECT_TRUE(finish());

  auto hellos = messagesOf(peer, "client_hello");
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[1]["client_hello"]["agent_type"], "codex");
  std::vector<std::string> kinds;
  for (const auto& e : messagesOf(peer, "ai_event")) {
    EXPECT_EQ(e["ai_event"]["agent_type"], "codex");
    kinds.push_back(e["ai_event"]["event_kind"]);
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "user_message"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "assistant_message"), kinds.end());
  // What was sent is what the interface hears of, usage included.
  std::int64_t outputTokens = 0;
  std::size_t userMessages = 0;
  for (const auto& ev : rec_->sent()) {
    userMessages += ev.EventKind == "user_message";
    if (ev.EventKind == "assistant_message" && ev.Metadata && ev.Metadata->contains("output_tokens")) {
      outputTokens += ev.Metadata->at("output_tokens").get<std::int64_t>();
    }
  }
  EXPECT_GE(userMessages, 1u);
  EXPECT_EQ(outputTokens, 5);
}

}  // namespace
}  // namespace brelvox::client::testing
