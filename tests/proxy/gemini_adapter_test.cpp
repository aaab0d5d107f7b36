#include "proxy/gemini_adapter.h"


#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/adapter_harness.h"
#include "proxy/adapter_test_support.h"
#include "proxy/event_channel.h"
#include "proxy/log_capture.h"
#include "proxy/mitm_proxy.h"
#include "proxy/proxy_fixture.h"
#include "proxy/run_sync.h"
#include "peers/peer_clients.h"
#include "proxy/upstream_client.h"
#include "support/fake_upstream.h"

namespace brelvox::proxy {
namespace {

using test::FakeUpstream;
using test::UpstreamReply;
using test::UpstreamRequestRecord;
using testing::Describe;
using testing::Gzip;
using testing::RecordingWriter;

class GeminiAdapterTest : public ::testing::Test {
 protected:
  GeminiAdapterTest()
      : upstream_([this](const UpstreamRequestRecord& r) { return reply_(r); }, FakeUpstream::Options{false, {}}) {
    adapter_ = Make("");
  }

  std::unique_ptr<Adapter> Make(const std::string& api_key) {
    AdapterContext ctx{"mitm", upstream_.origin(), api_key, sink_, client_, session_};
    return GeminiAdapterFactory().make(ctx);
  }

  RecordingWriter Send(const std::string& target, const std::string& body, const std::string& method = "POST",
                    Adapter* adapter = nullptr) {
    Request r = testing::MakeRequest(method, target, body,
                                     {{"Content-Type", "application/json"}, {"X-Goog-Api-Key", "agent-key"}}, "");
    RecordingWriter w;
    RunSync((adapter ? adapter : adapter_.get())->HandleRequest(w, r));
    return w;
  }

  std::vector<std::string> Events() { return testing::DescribeWaitingEvents(*sink_, "gemini"); }

  test::SwappableReply reply_ = [](const UpstreamRequestRecord&) {
    return UpstreamReply::json(200, "{}");
  };
  FakeUpstream upstream_;
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
  std::shared_ptr<UpstreamClient> client_ = std::make_shared<UpstreamClient>();
  std::shared_ptr<SessionState> session_ = std::make_shared<SessionState>();
  std::unique_ptr<Adapter> adapter_;
};

const std::string kGenerate = "/v1beta/models/gemini-2.5-pro:generateContent";
const std::string kStream = "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse";

TEST_F(GeminiAdapterTest, RequestEvents) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"user text, limits and system prompt",
       kGenerate,
       R"({"system_instruction":{"parts":[{"text":"abc"},{"text":"de"}]},"generationConfig":{"maxOutputTokens":512},
           "contents":[{"role":"user","parts":[{"text":"old"}]},{"role":"model","parts":[{"text":"answer"}]},
                       {"role":"user","parts":[{"text":"first"},{"text":""},{"text":"second"}]}]})",
       {R"(user_message "first\nsecond" {"max_tokens":512,"model":"gemini-2.5-pro","system_prompt_length":5})"}},
      {"function responses only, kept as sent",
       kGenerate,
       R"({"contents":[{"role":"user","parts":[
           {"functionResponse":{"name":"read_file","response":{ "b" : 1,  "a":[1, 2.50] }}},
           {"functionResponse":{"name":"ls","response":null}},
           {"functionResponse":{"name":"none"}}]}]})",
       {R"(user_message "" {"automated":true,"model":"gemini-2.5-pro"})",
        R"(tool_result "{ \"b\" : 1,  \"a\":[1, 2.50] }" {"tool_name":"read_file"})",
        R"(tool_result "null" {"tool_name":"ls"})", R"(tool_result "" {"tool_name":"none"})"}},
      {"a later non-user turn hides nothing but its own function responses",
       kGenerate,
       R"({"contents":[{"role":"user","parts":[{"text":"question"}]},
                       {"role":"model","parts":[{"functionResponse":{"name":"x","response":{}}}]}]})",
       {R"(user_message "question" {"model":"gemini-2.5-pro"})"}},
      {"no roles", kGenerate, R"({"contents":[{"parts":[{"text":"anon"}]}]})", {}},
      {"camel-case system instruction is not read",
       kGenerate,
       R"({"systemInstruction":{"parts":[{"text":"abc"}]},"contents":[{"role":"user","parts":[{"text":"q"}]}]})",
       {R"(user_message "q" {"model":"gemini-2.5-pro"})"}},
      {"wrong type: unreadable", kGenerate, R"({"contents":[{"role":"user","parts":[{"text":5}]}]})", {}},
      {"tools must be a list", kGenerate, R"({"tools":{},"contents":[{"role":"user","parts":[{"text":"q"}]}]})", {}},
      {"token counting reads like generation",
       "/v1beta/models/gemini-2.5-pro:countTokens",
       R"({"contents":[{"role":"user","parts":[{"text":"count me"}]}]})",
       {R"(user_message "count me" {"model":"gemini-2.5-pro"})"}},
  };
  for (const auto& c : cases) {
    Send(c.path, c.body);
    EXPECT_EQ(Events(), c.events) << c.name;
  }
  // The provider gets the body byte for byte, path and query kept.
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[1].body, cases[1].body);
  EXPECT_EQ(reqs[1].target, kGenerate);
  EXPECT_EQ(reqs[1].header("X-Goog-Api-Key"), "agent-key");

  // Nothing is suppressed as a repeat.
  Send(kGenerate, cases[0].body);
  EXPECT_EQ(Events(), cases[0].events);
}

TEST_F(GeminiAdapterTest, SideCallsBySharedSessionState) {
  auto body = R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})";
  auto subagent_of = [&](const std::string& model) {
    Send("/v1beta/models/" + model + ":generateContent", body);
    auto evs = Events();
    EXPECT_EQ(evs.size(), 1u) << model;
    return !evs.empty() && evs[0].find(R"("subagent":true)") != std::string::npos;
  };
  EXPECT_TRUE(subagent_of("gemini-2.5-flash"));
  EXPECT_EQ(session_->MainModel(), "");  // a flash model never becomes the main one
  EXPECT_FALSE(subagent_of("gemini-2.5-pro"));
  EXPECT_EQ(session_->MainModel(), "gemini-2.5-pro");
  EXPECT_FALSE(subagent_of("gemini-2.5-pro"));
  EXPECT_TRUE(subagent_of("gemma-3"));  // tier 1 below the main model
  EXPECT_FALSE(subagent_of("gemini-ultra"));
  EXPECT_EQ(session_->MainModel(), "gemini-ultra");

  // Another adapter's main model counts too.
  auto state = std::make_shared<SessionState>();
  state->updateMainModelByTier("house-ultra");
  session_ = state;
  auto other = Make("");
  Send(kGenerate, body, "POST", other.get());
  EXPECT_NE(Events().at(0).find(R"("subagent":true)"), std::string::npos);
}

TEST(GeminiModelTest, PathAndTiers) {
  EXPECT_EQ(extractModelFromPath("/v1beta/models/gemini-2.5-pro:streamGenerateContent"), "gemini-2.5-pro");
  EXPECT_EQ(extractModelFromPath("/v1beta/models/gemini-2.5-pro//"), "gemini-2.5-pro");
  EXPECT_EQ(extractModelFromPath("/v1beta/tunedModels/x"), "");
  EXPECT_EQ(extractModelFromPath("/v1beta/cachedContents"), "");
  EXPECT_EQ(geminiModelTier(""), 0);
  EXPECT_EQ(geminiModelTier("gemini-2.5-flash"), 1);
  EXPECT_EQ(geminiModelTier("gemini-2.5-pro"), 2);
  EXPECT_EQ(geminiModelTier("gemini-ultra"), 3);
  EXPECT_EQ(geminiModelTier("gemini-pro-ultra"), 2);
  EXPECT_EQ(geminiModelTier("Gemini-PRO"), 1);
  EXPECT_TRUE(isGeminiSubagentModel("gemini-2.0-flash-lite"));
  EXPECT_FALSE(isGeminiSubagentModel("gemini-2.5-pro"));
}

std::string Sse(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

TEST_F(GeminiAdapterTest, StreamedAnswer) {
  std::vector<std::string> lines = {
      R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"},{"functionCall":{"name":"run","args":{ "cmd" : "a<b", "n":[1, 2.50] }}}]}}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":1}})",
      "",
      R"(data: {"candidates":[{"content":{"parts":[{"text":"lo","functionCall":{"name":"noargs"}}]}},{"content":{"parts":[{"text":"second candidate"}]}}]})",
      "",
      "data: [DONE]",
      "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"no space: ignored\"}]}}]}",
      "data: {broken",
      R"(data: {"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":7,"cachedContentTokenCount":3,"thoughtsTokenCount":2}})",
  };
  reply_ = [=](const UpstreamRequestRecord&) {
    auto r = UpstreamReply::sse({});
    std::string all = Sse(lines);
    for (std::size_t i = 0; i < all.size(); i += 29) r.chunks.push_back({all.substr(i, 29)});
    return r;
  };
  testing::LogCapture logs;
  auto w = Send(kStream, R"({"contents":[{"role":"user","parts":[{"text":"go"}]}]})");
  EXPECT_FALSE(w.aborted);
  std::string relayed;
  for (const auto& l : lines) relayed += l + "\n";
  EXPECT_EQ(w.body, relayed);
  EXPECT_TRUE(logs.has("gemini: SSE JSON parse error"));
  EXPECT_EQ(upstream_.requests().at(0).target, kStream);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"(user_message "go" {"model":"gemini-2.5-pro"})",
                          R"(tool_use "{\"cmd\":\"a\\u003cb\",\"n\":[1,2.50]}" {"tool_name":"run"})",
                          R"(tool_use "null" {"tool_name":"noargs"})",
                          R"(assistant_message "Hello" {"cached_input_tokens":3,"input_tokens":10,"model":"gemini-2.5-pro","output_tokens":7,"reasoning_tokens":2})",
                      }));
}

TEST_F(GeminiAdapterTest, WholeAnswers) {
  struct Case {
    const char* name;
    std::string path;
    std::string content_type;
    std::string body;
    bool gzipped;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"usage without text",
       kGenerate,
       "application/json",
       R"({"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":0}})",
       false,
       {R"(assistant_message "" {"input_tokens":5,"model":"gemini-2.5-pro","output_tokens":0})"}},
      {"zero usage", kGenerate, "application/json", R"({"usageMetadata":{"promptTokenCount":0}})", false, {}},
      {"texts and a call, gzipped",
       kGenerate,
       "application/json",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{}}},{"text":"b"}]}}],"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":3,"thoughtsTokenCount":4}})",
       true,
       {R"(tool_use "{}" {"tool_name":"f"})",
        R"(assistant_message "a\nb" {"input_tokens":2,"model":"gemini-2.5-pro","output_tokens":3,"reasoning_tokens":4})"}},
      {"stream request answered as JSON list", kStream, "application/json",
       R"([{"candidates":[{"content":{"parts":[{"text":"x"}]}}]}])", false, {}},
      {"stream request answered as one JSON object",
       kStream,
       "application/json",
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
       false,
       {R"(assistant_message "x" {"model":"gemini-2.5-pro"})"}},
      {"token count answer", "/v1beta/models/gemini-2.5-pro:countTokens", "application/json", R"({"totalTokens":12})",
       false, {}},
  };
  for (const auto& c : cases) {
    std::string wire = c.gzipped ? Gzip(c.body) : c.body;
    reply_ = [=](const UpstreamRequestRecord&) {
      auto r = UpstreamReply::text(200, wire, c.content_type);
      if (c.gzipped) r.headers.push_back({"Content-Encoding", "gzip"});
      return r;
    };
    auto w = Send(c.path, "{}");
    EXPECT_EQ(w.body, wire) << c.name;
    EXPECT_EQ(Events(), c.events) << c.name;
  }
}

TEST_F(GeminiAdapterTest, OtherMethodsAndKeys) {
  // A model lookup by another method is refused without reaching the provider.
  auto w = Send("/v1beta/models/gemini-2.5-pro", "", "GET");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_EQ(upstream_.request_count(), 0u);

  // Outside the models path: relayed as it is, no events; a configured key
  // replaces the agent's.
  reply_ = [](const UpstreamRequestRecord&) { return UpstreamReply::json(200, R"({"models":[]})"); };
  auto keyed = Make("proxy-key");
  w = Send("/v1beta/models?pageSize=5", "", "GET", keyed.get());
  EXPECT_EQ(w.body, R"({"models":[]})");
  auto last = upstream_.requests().back();
  EXPECT_EQ(last.target, "/v1beta/models?pageSize=5");
  EXPECT_EQ(last.header("X-Goog-Api-Key"), "proxy-key");
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace brelvox::proxy

// --- Through the real proxy ---

namespace brelvox::proxy::testing {
namespace {

// The proxy in front of a fake upstream that answers for the Gemini API host.
class GeminiThroughProxy : public ProviderHostsProxy {
 protected:
  static constexpr const char* kHost = "generativelanguage.googleapis.com";

  void SetUp() override { StartWithHosts({kHost, "localhost", "127.0.0.1"}, {kHost}, "{}"); }
};

TEST_F(GeminiThroughProxy, StreamedAnswerThroughAnInterceptedTunnel) {
  std::vector<std::string> lines = {
      R"(data: {"candidates":[{"content":{"parts":[{"text":"Hi "}]}}]})", "",
      R"(data: {"candidates":[{"content":{"parts":[{"text":"there"}]}}],"usageMetadata":{"promptTokenCount":6,"candidatesTokenCount":2}})",
      ""};
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    auto r = test::UpstreamReply::sse(lines);
    for (auto& c : r.chunks) c.data.insert(c.data.size() - 1, "\r");
    return r;
  });
  std::string body = R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})";
  auto r = Curl({"-N", "-H", "x-goog-api-key: agent-key", "-H", "Content-Type: application/json", "--data-binary", body,
                 "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"});
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  EXPECT_EQ(r.output, want + "\n200") << r.errors;
  ASSERT_EQ(upstream_->request_count(), 1u);
  auto req = upstream_->requests()[0];
  EXPECT_EQ(req.sni, kHost);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("x-goog-api-key"), "agent-key");

  auto evs = WaitEvents(*proxy_->Events(), 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(Describe(evs[0]), R"(user_message "hello" {"model":"gemini-2.5-pro"})");
  EXPECT_EQ(Describe(evs[1]),
            R"(assistant_message "Hi there" {"input_tokens":6,"model":"gemini-2.5-pro","output_tokens":2})");
}

TEST_F(GeminiThroughProxy, CutStreamReachesTheAgentBrokenAfterItsPartialText) {
  std::string stream = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"half an \"}]}}]}\n\n"
                       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"answer\"}]}}]}\n\n";
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    auto r = test::UpstreamReply::text(200, stream, "text/event-stream");
    r.cut_body_after = stream.find("answer");
    return r;
  });
  auto r = Curl({"-N", "--data-binary", R"({"contents":[{"role":"user","parts":[{"text":"go"}]}]})",
                 "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"});
  // The agent gets the lines that arrived, then a broken transfer, never a
  // stream that looks complete.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.output.starts_with(stream.substr(0, stream.find("\n\n") + 2))) << r.output;
  auto evs = WaitEvents(*proxy_->Events(), 3);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(Describe(evs[1]), R"(assistant_message "half an " {"model":"gemini-2.5-pro"})");
  EXPECT_TRUE(Describe(evs[2]).starts_with(R"(error "SSE stream read error: )")) << Describe(evs[2]);
}

TEST_F(GeminiThroughProxy, UpstreamErrorReachesTheAgentAndBecomesAnEvent) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    return test::UpstreamReply::json(400, R"({"error":{"code":400,"message":"API key not valid"}})");
  });
  auto r = Curl({"--data-binary", R"({"contents":[]})",
                 "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent"});
  EXPECT_EQ(r.output, R"({"error":{"code":400,"message":"API key not valid"}})" "\n400") << r.errors;
  auto evs = WaitEvents(*proxy_->Events(), 1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].EventKind, "error");
  EXPECT_EQ(Describe(evs[0]).substr(Describe(evs[0]).rfind(' ') + 1), R"({"status_code":400})");
}

}  // namespace
}  // namespace brelvox::proxy::testing

// --- The official SDK as an independent client ---

namespace brelvox::proxy::testing {
namespace {

class GenAISDKThroughProxy : public WithSDKPeers<GeminiThroughProxy> {
 protected:
  void StartForPeers() override { Restart({"proxy", "", upstream_->origin(), ""}); }
};

TEST_F(GenAISDKThroughProxy, ReceivesExactlyWhatItWouldDirectly) {
  const std::vector<std::string> stream = {
      R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"There is "}]}}],"modelVersion":"gemini-2.5-pro"})",
      "",
      R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"one file."},{"functionCall":{"name":"cat","args":{"path":"a.txt"}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":40,"candidatesTokenCount":7,"totalTokenCount":47},"modelVersion":"gemini-2.5-pro"})",
      ""};
  const std::string whole =
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"There is one file."}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":40,"candidatesTokenCount":7,"thoughtsTokenCount":3},"modelVersion":"gemini-2.5-pro"})";
  // The SDK sends the system prompt as systemInstruction, which is not read.
  const std::vector<std::string> request_events = {
      R"(user_message "" {"automated":true,"max_tokens":256,"model":"gemini-2.5-pro"})",
      R"(tool_result "{\"output\":\"a.txt\"}" {"tool_name":"ls"})",
  };
  struct Case {
    const char* mode;
    std::function<test::UpstreamReply()> reply;
    std::vector<std::string> answer_events;  // prefixes
  };
  const Case cases[] = {
      {"stream",
       [=] {
         auto r = test::UpstreamReply::sse(stream);
         for (auto& c : r.chunks) c.data.insert(c.data.size() - 1, "\r");
         return r;
       },
       {R"(tool_use "{\"path\":\"a.txt\"}" {"tool_name":"cat"})",
        R"(assistant_message "There is one file." {"input_tokens":40,"model":"gemini-2.5-pro","output_tokens":7})"}},
      {"whole", [=] { return test::UpstreamReply::json(200, whole); },
       {R"(assistant_message "There is one file." {"input_tokens":40,"model":"gemini-2.5-pro","output_tokens":7,"reasoning_tokens":3})"}},
      {"error",
       [] {
         return test::UpstreamReply::json(
             400, R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})");
       },
       {R"(error "{\"error\":{\"code\":400,)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    upstream_->set_handler([=](const test::UpstreamRequestRecord&) { return c.reply(); });
    auto direct = peers_.Run("genai_client.mjs", upstream_->origin(), c.mode, upstream_->ca_file());
    ASSERT_TRUE(direct.ok) << direct.error;
    auto proxied = peers_.Run("genai_client.mjs", proxy_->BaseURL(), c.mode, "");
    ASSERT_TRUE(proxied.ok) << proxied.error;
    EXPECT_EQ(PeerClients::NormalizeLineEnds(proxied.output), PeerClients::NormalizeLineEnds(direct.output));

    auto evs = WaitEvents(*proxy_->Events(), request_events.size() + c.answer_events.size());
    ASSERT_EQ(evs.size(), request_events.size() + c.answer_events.size());
    for (std::size_t i = 0; i < request_events.size(); ++i) EXPECT_EQ(Describe(evs[i]), request_events[i]);
    for (std::size_t i = 0; i < c.answer_events.size(); ++i) {
      auto got = Describe(evs[request_events.size() + i]);
      EXPECT_TRUE(got.starts_with(c.answer_events[i])) << got;
    }
  }
  auto last = upstream_->requests().back();
  EXPECT_EQ(last.target, "/v1beta/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(last.header("x-goog-api-key"), "test-key");
}

}  // namespace
}  // namespace brelvox::proxy::testing
