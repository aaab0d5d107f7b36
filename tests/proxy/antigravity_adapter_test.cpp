#include "proxy/antigravity_adapter.h"


#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/adapter_harness.h"
#include "proxy/adapter_test_support.h"
#include "proxy/event_channel.h"
#include "proxy/log_capture.h"
#include "proxy/mitm_proxy.h"
#include "proxy/proxy_fixture.h"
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

json::Value J(const char* text) { return json::parse(text).value(); }

TEST(AntigravityTreeTest, Searches) {
  // A model written as models/... anywhere; blanks passed over; an object's
  // own members win over nested ones whatever their order.
  EXPECT_EQ(antigravityFindModel(J(R"({"request":{"config":{"model":" models/gemini-2.5-pro "}}})")), "gemini-2.5-pro");
  EXPECT_EQ(antigravityFindModel(J(R"({"model":"  ","inner":{"modelName":"nested"}})")), "nested");
  EXPECT_EQ(antigravityFindModel(J(R"({"inner":{"model":"deep"},"model_name":"own"})")), "own");
  EXPECT_EQ(antigravityFindModel(J(R"([{"x":1},{"model":"second"},{"model":"third"}])")), "second");
  EXPECT_EQ(antigravityFindModel(J(R"({"model":5,"m":{"model":"text"}})")), "text");
  EXPECT_EQ(antigravityFindModel(J(R"("model")")), "");

  const std::vector<std::string_view> keys = {"maxOutputTokens", "max_tokens"};
  EXPECT_EQ(antigravityFindNumberByKey(J(R"({"a":{"maxOutputTokens":100},"max_tokens":7})"), keys), 7);
  EXPECT_EQ(antigravityFindNumberByKey(J(R"({"max_tokens":12.9})"), keys), 12);
  EXPECT_EQ(antigravityFindNumberByKey(J(R"({"max_tokens":0.5,"n":{"max_tokens":3}})"), keys), 3);
  EXPECT_EQ(antigravityFindNumberByKey(J(R"({"max_tokens":-4,"n":[{"max_tokens":"9"},{"max_tokens":1e30},{"max_tokens":2}]})"), keys), 2);
  EXPECT_EQ(antigravityFindNumberByKey(J(R"({"max_tokens":18446744073709551615})"), keys), 0);

  // Value by key: a null member ends its object's search.
  auto v = J(R"({"a":{"contents":null,"b":{"contents":[1]}},"c":{"contents":[2]}})");
  const json::Value* found = antigravityFindMapValue(v, "contents");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(json::dump(*found), "[2]");
  EXPECT_EQ(antigravityFindMapValue(J(R"({"contents":null})"), "contents"), nullptr);

  EXPECT_EQ(antigravityTextValues(J(R"([{"text":"t","other":"o"},{"a":"x","b":["y",""]},3,""])")),
            (std::vector<std::string>{"t", "x", "y"}));

  // Nested system members count again.
  EXPECT_EQ(antigravitySystemPromptLength(
                J(R"({"systemInstruction":{"parts":[{"text":"abcd"}]},"x":{"system":"ef","instructions":{"system":"g"}}})")),
            4 + 2 + 1 + 1);

  EXPECT_EQ(antigravityResponseTextParts(J(R"({"a":[{"text":"x"},{"delta":""},{"textDelta":"y"},{"text":{"text":"z"}}]})")),
            (std::vector<std::string>{"x", "y", "z"}));
}

// One document cannot turn into an unbounded number of events: tool objects
// past the depth or count limit are left out and the result says so.
TEST(AntigravityTreeTest, ToolObjectsAreBoundedInDepthAndCount) {
  json::Value many = json::Value::array();
  for (std::size_t i = 0; i < kMaxToolEvents + 10; ++i) many.push_back(J(R"({"functionCall":{"name":"t"}})"));
  auto wide = antigravityToolCalls(many);
  EXPECT_EQ(wide.events.size(), kMaxToolEvents);
  EXPECT_TRUE(wide.partial);

  auto nest = [](int depth) {
    json::Value v = J(R"({"functionCall":{"name":"deep"}})");
    for (int i = 0; i < depth; ++i) {
      json::Value outer = json::Value::object();
      outer["x"] = std::move(v);
      v = std::move(outer);
    }
    return v;
  };
  auto shallow = antigravityToolCalls(nest(kMaxToolDepth - 2));  // its payload sits at the last depth read
  EXPECT_EQ(shallow.events.size(), 1u);
  EXPECT_FALSE(shallow.partial);
  auto deep = antigravityToolCalls(nest(kMaxToolDepth + 5));
  EXPECT_TRUE(deep.events.empty());
  EXPECT_TRUE(deep.partial);
}

TEST(AntigravityTreeTest, ToolEventsAndRequestText) {
  auto found = antigravityToolCalls(J(R"({"parts":[
      {"functionCall":{"name":"run","args":{"z":1,"a":"<&>"}}},
      {"functionCall":{"id":"c1","toolName":"bare"}},
      {"tool_call":{"name":"","toolName":"fallback","response":[1]}},
      {"functionCall":"not an object"}]})"));
  EXPECT_FALSE(found.partial);
  const auto& calls = found.events;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "run");
  EXPECT_EQ(calls[0].content, R"({"a":"\u003c\u0026\u003e","z":1})");
  EXPECT_EQ(calls[1].name, "bare");
  EXPECT_EQ(calls[1].content, R"({"id":"c1","toolName":"bare"})");
  EXPECT_EQ(calls[2].name, "fallback");
  EXPECT_EQ(calls[2].content, "[1]");

  struct Case {
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"request":{"contents":[{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"a"}]}]}})", "q"},
      {R"({"contents":[{"role":"user","parts":[{"text":"old"}]},{"parts":[{"text":"no role"},{"text":"two"}]}]})", "no role\ntwo"},
      {R"({"contents":[{"role":"user","parts":[{"text":"earlier"}]},{"role":"user","parts":[{"n":1}]}]})", "earlier"},
      {R"({"messages":[{"role":"user","content":"from messages"}]})", "from messages"},
      {R"({"contents":"not a list","messages":[{"role":"system","content":"s"}],"prompt":"the prompt"})", "the prompt"},
      {R"({"contents":[{"role":"user","parts":[{"n":1},{"m":2}]}]})", ""},
      {R"({"contents":[{"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"output":"a.txt"}}}]}]})",
       "ls\na.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(antigravityRequestText(J(c.body)), c.text) << c.body;
}

class AntigravityAdapterTest : public ::testing::Test {
 protected:
  AntigravityAdapterTest()
      : upstream_([this](const UpstreamRequestRecord& r) { return reply_(r); }, FakeUpstream::Options{false, {}}) {
    adapter_ = Make("");
  }

  std::unique_ptr<Adapter> Make(const std::string& api_key) {
    AdapterContext ctx{"mitm", upstream_.origin() + "/", api_key, sink_, client_, std::make_shared<SessionState>()};
    return AntigravityAdapterFactory().make(ctx);
  }

  RecordingWriter Send(const std::string& target, const std::string& body, const std::string& method = "POST",
                Adapter* adapter = nullptr, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.insert(headers.begin(), {"Content-Type", "application/json"});
    Request r = testing::MakeRequest(method, target, body, std::move(headers), "");
    RecordingWriter w;
    RunSync((adapter ? adapter : adapter_.get())->HandleRequest(w, r));
    return w;
  }

  std::vector<std::string> Events() { return testing::DescribeWaitingEvents(*sink_, "antigravity"); }

  test::SwappableReply reply_ = [](const UpstreamRequestRecord&) {
    return UpstreamReply::json(200, "{}");
  };
  FakeUpstream upstream_;
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
  std::shared_ptr<UpstreamClient> client_ = std::make_shared<UpstreamClient>();
  std::unique_ptr<Adapter> adapter_;
};

const std::string kGenerate = "/v1internal:generateContent";
const std::string kStream = "/v1internal:streamGenerateContent?alt=sse";

TEST_F(AntigravityAdapterTest, RequestEventsAndRepeatWindow) {
  std::string body = R"({"model":"models/gemini-3-pro","request":{
      "systemInstruction":{"parts":[{"text":"sys"}]},
      "generationConfig":{"maxOutputTokens":4096},
      "contents":[{"role":"user","parts":[{"text":"hello"}]},
                  {"role":"model","parts":[{"functionCall":{"name":"ls","args":{}}}]},
                  {"role":"user","parts":[{"text":"again"},{"functionResponse":{"name":"ls","response":{"b":2,"a":1}}}]}]}})";
  const std::vector<std::string> first = {
      // The tool response's texts join the turn's text.
      R"(user_message "again\nls" {"max_tokens":4096,"model":"gemini-3-pro","provider":"antigravity","system_prompt_length":3})",
      R"(tool_result "{\"a\":1,\"b\":2}" {"provider":"antigravity","tool_name":"ls"})",
  };
  Send(kGenerate, body);
  EXPECT_EQ(Events(), first);
  EXPECT_EQ(upstream_.requests().at(0).body, body);
  EXPECT_EQ(upstream_.requests().at(0).target, kGenerate);

  // Within 3 s the same text is a repeat, but its tool results come again.
  Send(kGenerate, body);
  EXPECT_EQ(Events(), std::vector<std::string>{first[1]});

  // A request without text still reports its model; an empty text is never a
  // repeat.
  std::string empty = R"({"model":"m","contents":[{"role":"user","parts":[{"n":1}]}]})";
  Send(kGenerate, empty);
  Send(kGenerate, empty);
  EXPECT_EQ(Events(), (std::vector<std::string>(2, R"(user_message "" {"model":"m","provider":"antigravity"})")));

  // A repeat does not move the time: after 3 s from the first report the
  // text is reported again.
  std::string text_a = R"({"contents":[{"parts":[{"text":"A"}]}]})";
  Send(kGenerate, text_a);
  EXPECT_EQ(Events().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  Send(kGenerate, text_a);
  EXPECT_TRUE(Events().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  Send(kGenerate, text_a);
  EXPECT_EQ(Events().size(), 1u);

  // Another handler's adapter keeps its own memory.
  auto other = Make("");
  Send(kGenerate, body, "POST", other.get());
  EXPECT_EQ(Events(), first);

  // Not JSON: relayed, no events.
  testing::LogCapture logs;
  Send(kGenerate, "plain text");
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(logs.has("antigravity: failed to parse request body"));
  EXPECT_EQ(upstream_.requests().back().body, "plain text");
}

TEST_F(AntigravityAdapterTest, StreamedAnswer) {
  std::vector<std::string> lines = {
      R"(data: {"response":{"candidates":[{"content":{"parts":[{"text":"Hel"}]}}],"usageMetadata":{"promptTokenCount":9},"modelVersion":"x"}})",
      "",
      R"(data:{"response":{"candidates":[{"content":{"parts":[{"text":"lo"},{"functionCall":{"name":"edit","args":{"path":"a"}}}]}}],"model":"gemini-3-pro-preview"}})",
      ": keep-alive",
      "data: {oops",
      R"(data: {"response":{"usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":4}}})",
      "data: [DONE]",
  };
  reply_ = [=](const UpstreamRequestRecord&) {
    auto r = UpstreamReply::sse({});
    for (const auto& l : lines) r.chunks.push_back({l + "\r\n"});
    return r;
  };
  testing::LogCapture logs;
  auto w = Send(kStream, R"({"model":"gemini-3-pro","request":{"contents":[{"role":"user","parts":[{"text":"q"}]}]}})");
  std::string relayed;
  for (const auto& l : lines) relayed += l + "\n";
  EXPECT_EQ(w.body, relayed);
  EXPECT_FALSE(w.aborted);
  EXPECT_TRUE(logs.has("antigravity: SSE JSON parse error"));
  EXPECT_EQ(upstream_.requests().at(0).target, kStream);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"(user_message "q" {"model":"gemini-3-pro","provider":"antigravity"})",
                          R"(tool_use "{\"path\":\"a\"}" {"provider":"antigravity","tool_name":"edit"})",
                          R"(assistant_message "Hello" {"input_tokens":11,"model":"gemini-3-pro-preview","output_tokens":4,"provider":"antigravity"})",
                      }));
}

TEST_F(AntigravityAdapterTest, WholeAnswers) {
  std::string answer =
      R"({"response":{"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"k":[2,1]}}},{"text":"b"}]}}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2},"modelVersion":"v"}})";
  struct Case {
    const char* name;
    std::string path;
    std::string content_type;
    std::string body;
    bool gzipped;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"gzipped whole answer",
       kGenerate,
       "application/json",
       answer,
       true,
       {R"(tool_use "{\"k\":[2,1]}" {"provider":"antigravity","tool_name":"f"})",
        R"(assistant_message "ab" {"input_tokens":3,"model":"r","output_tokens":2,"provider":"antigravity"})"}},
      {"streaming path answered with JSON",
       kStream,
       "application/json",
       R"({"text":"whole","model":"own-model"})",
       false,
       {R"(assistant_message "whole" {"model":"own-model","provider":"antigravity"})"}},
      {"event stream on the non-streaming path: read whole, not JSON", kGenerate, "text/event-stream",
       "data: {\"text\":\"x\"}\n\n", false, {}},
      {"nothing to report", kGenerate, "application/json", R"({"response":{"usageMetadata":{"promptTokenCount":0}}})",
       false, {}},
  };
  for (const auto& c : cases) {
    std::string wire = c.gzipped ? Gzip(c.body) : c.body;
    reply_ = [=](const UpstreamRequestRecord&) {
      auto r = UpstreamReply::text(200, wire, c.content_type);
      if (c.gzipped) r.headers.push_back({"Content-Encoding", "gzip"});
      return r;
    };
    auto w = Send(c.path, R"({"model":"r"})");
    EXPECT_EQ(w.body, wire) << c.name;  // byte for byte
    if (c.gzipped) {
      EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
    }
    auto evs = Events();
    ASSERT_FALSE(evs.empty()) << c.name;
    evs.erase(evs.begin());  // the request's user_message
    EXPECT_EQ(evs, c.events) << c.name;
  }
}

TEST_F(AntigravityAdapterTest, OtherMethodsAndKeys) {
  // A generate call with another method is refused.
  auto w = Send(kGenerate, "", "GET");
  EXPECT_EQ(w.status, 405);

  // A configured key is added only where the agent sent none.
  auto keyed = Make("proxy-key");
  Send(kGenerate, "{}", "POST", keyed.get());
  EXPECT_EQ(upstream_.requests().back().header("X-Goog-Api-Key"), "proxy-key");
  Send(kGenerate, "{}", "POST", keyed.get(), {{"x-goog-api-key", "agent-key"}});
  EXPECT_EQ(upstream_.requests().back().header("X-Goog-Api-Key"), "agent-key");
  Events();
}

}  // namespace
}  // namespace brelvox::proxy

// --- Through the real proxy ---

namespace brelvox::proxy::testing {
namespace {

// The proxy in front of a fake upstream that answers for the internal API host.
class AntigravityThroughProxy : public ProviderHostsProxy {
 protected:
  static constexpr const char* kHost = "cloudcode-pa.googleapis.com";

  void SetUp() override { StartWithHosts({kHost, "localhost", "127.0.0.1"}, {kHost}, "{}"); }
};

TEST_F(AntigravityThroughProxy, StreamAndPassThrough) {
  std::vector<std::string> lines = {
      R"(data: {"response":{"candidates":[{"content":{"parts":[{"text":"Do"},{"functionCall":{"name":"edit","args":{"b":1,"a":2}}}]}}]}})",
      "",
      R"(data: {"response":{"candidates":[{"content":{"parts":[{"text":"ne"}]}}],"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":3}}})",
      ""};
  upstream_->set_handler([=](const test::UpstreamRequestRecord& r) {
    if (r.target.find("streamGenerateContent") == std::string::npos) {
      return test::UpstreamReply::json(200, R"({"currentTier":{"id":"free"}})");
    }
    return test::UpstreamReply::sse(lines);
  });
  std::string body = R"({"model":"gemini-3-pro","project":"p","request":{"contents":[{"role":"user","parts":[{"text":"fix it"}]}]}})";
  auto r = Curl({"-N", "-H", "Content-Type: application/json", "--data-binary", body,
                 "https://cloudcode-pa.googleapis.com/v1internal:streamGenerateContent?alt=sse"});
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  EXPECT_EQ(r.output, want + "\n200") << r.errors;
  r = Curl({"--data-binary", "{}", "https://cloudcode-pa.googleapis.com/v1internal:loadCodeAssist"});
  EXPECT_EQ(r.output, R"({"currentTier":{"id":"free"}})" "\n200") << r.errors;

  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].sni, kHost);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[1].target, "/v1internal:loadCodeAssist");

  auto evs = WaitEvents(*proxy_->Events(), 3);
  std::vector<std::string> got;
  for (const auto& e : evs) got.push_back(Describe(e));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(user_message "fix it" {"model":"gemini-3-pro","provider":"antigravity"})",
                     R"(tool_use "{\"a\":2,\"b\":1}" {"provider":"antigravity","tool_name":"edit"})",
                     R"(assistant_message "Done" {"input_tokens":8,"model":"gemini-3-pro","output_tokens":3,"provider":"antigravity"})",
                 }));
}

}  // namespace
}  // namespace brelvox::proxy::testing
