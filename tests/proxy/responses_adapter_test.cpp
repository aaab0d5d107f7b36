#include "proxy/responses_adapter.h"

#include <zstd.h>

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
using testing::Gzip;
using testing::RecordingWriter;

std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

// One adapter of a connection handler for the OpenAI API host, whose
// upstream (the API host and the ChatGPT backend alike) is a fake.
class ResponsesAdapterTest : public ::testing::Test {
 protected:
  ResponsesAdapterTest()
      : upstream_([this](const UpstreamRequestRecord& r) { return reply_(r); },
                  FakeUpstream::Options{true, {"api.openai.com", "chatgpt.com", "llm.example.test"}}) {
    UpstreamOptions opts;
    for (const char* host : {"api.openai.com:443", "chatgpt.com:443", "llm.example.test:443"}) {
      opts.test.address_map[host] = upstream_.address();
    }
    opts.test.extra_trust_pem = {upstream_.ca_pem()};
    client_ = std::make_shared<UpstreamClient>(opts);
    adapter_ = MakeAdapter("https://api.openai.com");
  }

  std::unique_ptr<Adapter> MakeAdapter(const std::string& target) {
    AdapterContext ctx{"mitm", target, "", sink_, client_, std::make_shared<SessionState>()};
    return ResponsesAdapterFactory().make(ctx);
  }

  RecordingWriter Send(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& target = "/v1/responses", Adapter* adapter = nullptr) {
    headers.insert(headers.begin(), {"Content-Type", "application/json"});
    Request r = testing::MakeRequest("POST", target, body, std::move(headers), "127.0.0.1:5555");
    RecordingWriter w;
    RunSync((adapter ? adapter : adapter_.get())->HandleRequest(w, r));
    return w;
  }

  std::vector<AIEvent> Events() { return testing::DrainEvents(*sink_->Channel()); }

  static std::vector<std::string> Kinds(const std::vector<AIEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.EventKind);
    return out;
  }

  static std::string Meta(const AIEvent& e, const std::string& key) {
    if (!e.Metadata) return "<none>";
    auto it = e.Metadata->find(key);
    return it == e.Metadata->end() ? "<absent>" : str(it->second);
  }

  test::SwappableReply reply_ = [](const UpstreamRequestRecord&) {
    return UpstreamReply::json(200, R"({"model":"gpt-5","output":[]})");
  };
  FakeUpstream upstream_;
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
  std::shared_ptr<UpstreamClient> client_;
  std::unique_ptr<Adapter> adapter_;
};

const std::string kKey = "Bearer sk-proj-abcdefghijklmnop";

TEST_F(ResponsesAdapterTest, RequestEventsAndRepeats) {
  std::string body = R"({"model":"gpt-5-codex","stream":false,"instructions":"be brief","input":[
    {"type":"message","role":"user","content":"A"},
    {"type":"function_call_output","call_id":"c1","output":"ok"},
    {"type":"message","role":"assistant","content":"ignored"},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"B"},{"type":"input_image","image_url":"x"}]}
  ]})";
  Send(body, {{"Authorization", kKey}});
  auto evs = Events();
  ASSERT_EQ(Kinds(evs), (std::vector<std::string>{"user_message", "tool_result"}));
  EXPECT_EQ(evs[0].Content, "A\nB");
  EXPECT_EQ(evs[0].AgentType, "codex");
  EXPECT_FALSE(evs[0].Timestamp.is_zero());
  EXPECT_EQ(Meta(evs[0], "model"), "gpt-5-codex");
  EXPECT_EQ(Meta(evs[0], "system_prompt_length"), "8");
  EXPECT_EQ(Meta(evs[0], "stream"), "<absent>");
  EXPECT_EQ(evs[1].Content, "ok");
  EXPECT_EQ(Meta(evs[1], "tool_id"), "c1");

  // The same conversation again: nothing new.
  testing::LogCapture logs;
  Send(body, {{"Authorization", kKey}});
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(logs.has("openai user_message deduplicated"));
  EXPECT_TRUE(logs.has("openai tool_result deduplicated"));

  // One more tool output: only that one.
  std::string more = body;
  more.insert(more.rfind(']'), R"(,{"type":"function_call_output","call_id":"c2","output":"two"},
                                  {"type":"function_call_output","call_id":"c2","output":"dup"})");
  Send(more, {{"Authorization", kKey}});
  evs = Events();
  ASSERT_EQ(Kinds(evs), std::vector<std::string>{"tool_result"});
  EXPECT_EQ(evs[0].Content, "two");

  // Only the last user text is remembered: A, B, A gives three.
  for (const char* t : {"A", "B", "A"}) Send(std::string(R"({"model":"m","input":")") + t + R"("})");
  EXPECT_EQ(Kinds(Events()), (std::vector<std::string>(3, "user_message")));

  // A fresh handler reports the conversation once more.
  auto fresh = MakeAdapter("https://api.openai.com");
  Send(body, {{"Authorization", kKey}}, "/v1/responses", fresh.get());
  EXPECT_EQ(Kinds(Events()), (std::vector<std::string>{"user_message", "tool_result"}));
}

TEST(ResponsesInputTest, ExtractTable) {
  struct Case {
    const char* input;
    std::string text;
    std::size_t outputs;
  };
  const Case cases[] = {
      {R"("plain")", "plain", 0},
      {"42", "42", 0},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})", 0},
      {"null", "", 0},
      {R"([{"type":"message","role":"user","content":""},{"type":"message","role":"user","content":"x"}])", "\nx", 0},
      {R"([1,"s",{"role":"user","content":"no type"},{"type":"message","role":"User","content":"case"}])", "", 0},
      {R"([{"type":"function_call_output","output":{"not":"text"}},{"type":"function_call_output","call_id":7}])", "", 2},
      {R"([{"type":"message","role":"user","content":[{"type":"input_text","text":""},{"type":"input_text"},"x",{"type":"input_text","text":"y"}]}])",
       "\ny", 0},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input).value();
    auto got = extractOpenAIInput(&v);
    EXPECT_EQ(got.text, c.text) << c.input;
    EXPECT_EQ(got.outputs.size(), c.outputs) << c.input;
    for (const auto& o : got.outputs) {
      EXPECT_EQ(o.call_id, "");
      EXPECT_EQ(o.output, "");
    }
  }
  EXPECT_EQ(extractOpenAIInput(nullptr).text, "");
}

TEST_F(ResponsesAdapterTest, UnreadableRequestStillForwardedAndAnswerRead) {
  reply_ = [](const UpstreamRequestRecord&) {
    return UpstreamReply::json(200, R"({"model":"gpt-5","output_text":"hi","usage":{"input_tokens":3,"output_tokens":1}})");
  };
  std::string body = R"({"model":"gpt-5","stream":"yes","input":"hello"})";
  auto w = Send(body, {{"Authorization", kKey}});
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body, body);
  auto evs = Events();
  ASSERT_EQ(Kinds(evs), std::vector<std::string>{"assistant_message"});
  EXPECT_EQ(evs[0].Content, "hi");
  EXPECT_EQ(Meta(evs[0], "effective_effort"), "<absent>");
}

TEST_F(ResponsesAdapterTest, CompressedRequestBodies) {
  std::string json = R"({"model":"gpt-5","input":"compressed hello","reasoning":{"effort":" high "}})";
  testing::LogCapture logs;

  // zstd in two frames: forwarded decoded, without the header.
  Send(zstd(json.substr(0, 20)) + zstd(json.substr(20)), {{"Authorization", kKey}, {"Content-Encoding", "zstd"}});
  // gzip in two members.
  Send(Gzip(json.substr(0, 10)) + Gzip(json.substr(10)), {{"Authorization", kKey}, {"Content-Encoding", "gzip"}});
  // Marked gzip but not gzip: relayed as received, with its header.
  std::string fake = "not really gzip";
  Send(fake, {{"Authorization", kKey}, {"Content-Encoding", "gzip"}});

  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, json);
  EXPECT_EQ(reqs[0].header("Content-Encoding"), "");
  EXPECT_EQ(reqs[1].body, json);
  EXPECT_EQ(reqs[1].header("Content-Encoding"), "");
  EXPECT_EQ(reqs[2].body, fake);
  EXPECT_EQ(reqs[2].header("Content-Encoding"), "gzip");
  EXPECT_TRUE(logs.has("openai: decompressed request body"));
  auto warn = logs.find("openai: failed to decompress request body");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attr("len"), std::to_string(fake.size()));

  auto evs = Events();
  ASSERT_EQ(Kinds(evs), std::vector<std::string>{"user_message"});  // the second is a repeat
  EXPECT_EQ(evs[0].Content, "compressed hello");
}

TEST(ResponsesRouteTest, SubscriptionRoutingTable) {
  const std::string sub = "Bearer eyJhbGciOi.subscription";
  struct Case {
    std::string target, path, query, auth;
    std::string url;
    bool subscription;
  };
  const Case cases[] = {
      // Subscription traffic for the API host goes to the backend, rest of
      // the path kept, query dropped.
      {"https://api.openai.com", "/v1/responses", "x=1", sub, "https://chatgpt.com/backend-api/codex/responses", true},
      {"https://api.openai.com", "/v1/responses", "", "", "https://chatgpt.com/backend-api/codex/responses", true},
      {"https://api.openai.com", "/v1/responses/compact", "", sub,
       "https://chatgpt.com/backend-api/codex/responses/compact", true},
      {"https://api.openai.com", "/v1/responses/resp_1/cancel", "", "bearer sk-lower",
       "https://chatgpt.com/backend-api/codex/responses/resp_1/cancel", true},
      {"https://API.OpenAI.com:443", "/openai/v1/responses", "", "Basic abc",
       "https://chatgpt.com/backend-api/codex/responses", true},
      // Already addressed to the backend: path and query kept.
      {"https://chatgpt.com", "/backend-api/codex/responses/compact", "a=b", sub,
       "https://chatgpt.com/backend-api/codex/responses/compact?a=b", true},
      {"https://chatgpt.com", "/v1/responses", "", sub, "https://chatgpt.com/backend-api/codex/responses", true},
      // An API key goes where it was sent.
      {"https://api.openai.com", "/v1/responses", "x=1", "Bearer sk-abc", "https://api.openai.com/v1/responses?x=1",
       false},
      {"https://api.openai.com", "/v1//responses/./a/../b/", "", "Bearer sk-abc",
       "https://api.openai.com/v1/responses/b/", false},
      // Any other host keeps the request, whatever the credential.
      {"https://llm.example.test", "/v1/responses", "q=1", sub, "https://llm.example.test/v1/responses?q=1", false},
      {"http://127.0.0.1:8080", "/proxy/v1/responses", "", "", "http://127.0.0.1:8080/proxy/v1/responses", false},
      {"https://chatgpt.com.evil.test", "/v1/responses", "", "", "https://chatgpt.com.evil.test/v1/responses", false},
  };
  for (const auto& c : cases) {
    auto got = responsesUpstream(c.target, c.path, c.query, c.auth);
    ASSERT_TRUE(got) << c.target << c.path;
    EXPECT_EQ(got->url, c.url) << c.target << c.path;
    EXPECT_EQ(got->subscription, c.subscription) << c.target << c.path;
  }
  EXPECT_FALSE(responsesUpstream("::not a url", "/v1/responses", "", ""));

  EXPECT_TRUE(isAPIKeyAuth("Bearer sk-x"));
  EXPECT_FALSE(isAPIKeyAuth("Bearer sk"));
  EXPECT_FALSE(isAPIKeyAuth("bearer sk-x"));
  EXPECT_FALSE(isAPIKeyAuth("Bearer  sk-x"));
  EXPECT_FALSE(isAPIKeyAuth(""));
}

TEST_F(ResponsesAdapterTest, SubscriptionTrafficReachesTheBackend) {
  Send(R"({"input":"x"})", {{"Authorization", "Bearer chatgpt-token"}}, "/v1/responses?x=1");
  Send(R"({"input":"y"})", {{"Authorization", kKey}}, "/v1/responses?x=1");
  auto other = MakeAdapter("https://llm.example.test");
  Send(R"({"input":"z"})", {{"Authorization", "Bearer chatgpt-token"}}, "/v1/responses", other.get());
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].sni, "chatgpt.com");
  EXPECT_EQ(reqs[0].target, "/backend-api/codex/responses");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer chatgpt-token");
  EXPECT_EQ(reqs[1].sni, "api.openai.com");
  EXPECT_EQ(reqs[1].target, "/v1/responses?x=1");
  EXPECT_EQ(reqs[2].sni, "llm.example.test");
  EXPECT_EQ(reqs[2].target, "/v1/responses");
}

std::string Sse(const std::vector<std::string>& lines, const std::string& eol = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

TEST_F(ResponsesAdapterTest, StreamedAnswer) {
  std::vector<std::string> lines = {
      "event: response.created",
      R"(data: {"type":"response.created","response":{"model":"gpt-5-codex"}})",
      "",
      R"(data: {"type":"response.output_text.delta","delta":"Hel"})",
      "event: response.output_text.delta",
      R"(data: {"delta":"lo"})",  // type from the event line
      R"(data: {"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_9","name":"shell"}})",
      R"(data: {"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"cmd\":"})",
      R"(data: {"type":"response.function_call_arguments.delta","output_index":1,"delta":"\"ls\"}"})",
      R"(data: {"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","arguments":""}})",
      R"(data: {"type":"response.output_item.done","output_index":2,"item":{"type":"message"}})",
      "data: [DONE]",
      "data: {not json",
      R"(data: {"type":"response.output_text.delta","delta":7})",  // wrong type for its kind: skipped
      ": comment",
      R"(data: {"type":"response.completed","response":{"model":"gpt-5-codex-2","reasoning":{"effort":"medium"},"usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":40},"output_tokens_details":{"reasoning_tokens":0}}}})",
  };
  reply_ = [=](const UpstreamRequestRecord&) {
    UpstreamReply r = UpstreamReply::sse({});
    r.chunks.clear();
    std::string all = Sse(lines, "\r\n");
    // Pieces that split lines in odd places.
    for (std::size_t i = 0; i < all.size(); i += 37) r.chunks.push_back({all.substr(i, 37)});
    return r;
  };
  testing::LogCapture logs;
  auto w = Send(R"({"model":"gpt-5-codex","stream":true,"input":"go","reasoning":{"effort":"low"}})",
                {{"Authorization", kKey}});
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(w.body, Sse(lines));  // line ends become LF, every line relayed
  EXPECT_TRUE(testing::FlushedAtLineEnds(w.flushed, w.body));
  EXPECT_TRUE(logs.has("openai SSE parse error"));

  auto evs = Events();
  ASSERT_EQ(Kinds(evs), (std::vector<std::string>{"user_message", "tool_use", "assistant_message"}));
  EXPECT_EQ(Meta(evs[0], "stream"), "true");
  EXPECT_EQ(evs[1].Content, R"({"cmd":"ls"})");
  EXPECT_EQ(Meta(evs[1], "tool_name"), "shell");
  EXPECT_EQ(Meta(evs[1], "tool_id"), "call_9");
  EXPECT_EQ(evs[2].Content, "Hello");
  EXPECT_EQ(Meta(evs[2], "model"), "gpt-5-codex-2");
  EXPECT_EQ(Meta(evs[2], "input_tokens"), "100");
  EXPECT_EQ(Meta(evs[2], "output_tokens"), "20");
  EXPECT_EQ(Meta(evs[2], "cached_input_tokens"), "40");
  EXPECT_EQ(Meta(evs[2], "reasoning_tokens"), "<absent>");
  EXPECT_EQ(Meta(evs[2], "effective_effort"), "medium");
}

TEST_F(ResponsesAdapterTest, StreamEndingsAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> kinds;  // answer events
    std::string content;             // of the last one
    std::string meta_key, meta_value;
  };
  const Case cases[] = {
      {"no completed event",
       {R"(data: {"type":"response.output_text.delta","delta":"partial"})"},
       {},
       "",
       "",
       ""},
      {"completed without usage",
       {R"(data: {"type":"response.output_text.delta","delta":"t"})", R"(data: {"type":"response.completed","response":{}})"},
       {"assistant_message"},
       "t",
       "effective_effort",
       "low"},
      {"failed without message",
       {R"(data: {"type":"response.failed","response":{"error":{}}})"},
       {"error"},
       "response failed",
       "error_code",
       ""},
      {"failed with message",
       {R"(data: {"type":"response.failed","response":{"error":{"message":"boom","code":"server_error"}}})"},
       {"error"},
       "boom",
       "error_code",
       "server_error"},
  };
  for (const auto& c : cases) {
    reply_ = [=](const UpstreamRequestRecord&) { return UpstreamReply::sse(c.lines); };
    Send(R"({"input":"q","reasoning":{"effort":"low"}})");
    auto evs = Events();
    std::vector<std::string> kinds = Kinds(evs);
    if (!kinds.empty() && kinds[0] == "user_message") kinds.erase(kinds.begin());
    EXPECT_EQ(kinds, c.kinds) << c.name;
    if (!c.kinds.empty()) {
      EXPECT_EQ(evs.back().Content, c.content) << c.name;
      EXPECT_EQ(Meta(evs.back(), c.meta_key), c.meta_value) << c.name;
    }
  }
}

TEST_F(ResponsesAdapterTest, StreamDetectionBySniffing) {
  // JSON content type, but the body is an event stream.
  reply_ = [](const UpstreamRequestRecord&) {
    return UpstreamReply::json(200, "data: {\"type\":\"response.output_text.delta\",\"delta\":\"s\"}\n"
                                    "data: {\"type\":\"response.completed\",\"response\":{}}\n");
  };
  Send(R"({"input":"one"})");
  auto evs = Events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Content, "s");

  // Shorter than six bytes: a whole answer (and not JSON).
  reply_ = [](const UpstreamRequestRecord&) { return UpstreamReply::text(200, "data:", "text/plain"); };
  testing::LogCapture logs;
  auto w = Send(R"({"input":"two"})");
  EXPECT_EQ(w.body, "data:");
  EXPECT_TRUE(logs.has("openai: failed to parse response JSON"));
}

TEST_F(ResponsesAdapterTest, OverLongLineEndsTheParsingNotTheRelay) {
  // The agent gets it all.
  const std::string long_stream = "data: " + std::string(1100000, 'x') + "\ndata: {}\n";
  reply_ = [=](const UpstreamRequestRecord&) { return UpstreamReply::text(200, long_stream, "text/event-stream"); };
  auto w = Send(R"({"input":"long"})");
  EXPECT_FALSE(w.aborted);
  EXPECT_TRUE(w.body == long_stream) << w.body.size();
  EXPECT_EQ(Kinds(Events()), (std::vector<std::string>{"user_message", "error"}));
}

TEST_F(ResponsesAdapterTest, EncodedStreamIsRelayedUnchanged) {
  // Splitting a compressed stream into lines would corrupt it (CR bytes are
  // dropped before LF): it goes to the agent as it came.
  std::string stream = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\r\n\r\n";
  std::string wire = Gzip(stream + stream + stream);
  reply_ = [=](const UpstreamRequestRecord&) {
    auto r = UpstreamReply::text(200, wire, "text/event-stream");
    r.headers.push_back({"Content-Encoding", "gzip"});
    return r;
  };
  auto w = Send(R"({"model":"m"})");
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(w.body, wire);
  EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
}

TEST_F(ResponsesAdapterTest, WholeAnswers) {
  struct Case {
    std::string body;
    bool gzipped;
    std::vector<std::string> kinds;
    std::string text;
    std::string tool_id;
  };
  const Case cases[] = {
      {R"({"model":"m","output_text":"only text"})", false, {"assistant_message"}, "only text", ""},
      {R"({"model":"m","output_text":"ignored","output":[{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","text":"r"},{"type":"output_text","text":"b"}]}]})",
       false,
       {"assistant_message"},
       "a\nb",
       ""},
      {R"({"model":"m","output":[{"type":"function_call","id":"fc_1","name":"shell","arguments":"{}"}],"usage":{"input_tokens":5,"output_tokens":0}})",
       true,
       {"tool_use", "assistant_message"},
       "",
       ""},
      {R"({"model":"m","output":[],"usage":{"input_tokens":0}})", false, {}, "", ""},
      {R"({"model":7})", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    std::string wire = c.gzipped ? Gzip(c.body) : c.body;
    reply_ = [=](const UpstreamRequestRecord&) {
      UpstreamReply r = UpstreamReply::json(200, wire);
      if (c.gzipped) r.headers.push_back({"Content-Encoding", "gzip"});
      return r;
    };
    auto w = Send(R"({"model":"m"})");
    EXPECT_EQ(w.body, wire) << c.body;  // relayed byte for byte
    if (c.gzipped) {
      EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
    }
    auto evs = Events();
    EXPECT_EQ(Kinds(evs), c.kinds) << c.body;
    if (!c.kinds.empty() && c.kinds.back() == "assistant_message") {
      EXPECT_EQ(evs.back().Content, c.text) << c.body;
      EXPECT_EQ(Meta(evs.back(), "model"), "m");
    }
    if (!evs.empty() && evs[0].EventKind == "tool_use") {
      EXPECT_EQ(Meta(evs[0], "tool_id"), c.tool_id);
      EXPECT_EQ(Meta(evs[0], "tool_name"), "shell");
      EXPECT_EQ(Meta(evs.back(), "input_tokens"), "5");
      EXPECT_EQ(Meta(evs.back(), "output_tokens"), "<absent>");
    }
  }
}

TEST(ResponsesErrorTextTest, UserMessages) {
  auto body = [](const std::string& msg) { return R"({"error":{"message":")" + msg + R"("}})"; };
  std::string long_msg(300, 'm');
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {401, body("Missing scopes: api.responses.write"),
       "OpenAI API key missing required scopes. Update key permissions at platform.openai.com"},
      {401, body("bad key"), "OpenAI API key is invalid or expired"},
      {429, body("quota hit"), "OpenAI rate limit exceeded"},
      {403, body("quota hit"), "OpenAI quota exceeded — check billing at platform.openai.com"},
      {402, body("pay"), "OpenAI quota exceeded — check billing at platform.openai.com"},
      {403, body("no"), "OpenAI API access forbidden — check organization settings"},
      {503, body("down"), "OpenAI service error — try again later"},
      {400, body(long_msg), std::string(120, 'm') + "..."},
      {400, body("short"), "short"},
      {502, "<html>bad gateway</html>", ""},
      {500, R"({"error":{"message":""}})", ""},
      {500, R"({"error":"text"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(openaiErrorToUserMessage(c.status, c.body), c.want) << c.status << c.body;

  EXPECT_EQ(preferredOpenAIEffort(" high ", "low").source, "response");
  EXPECT_EQ(preferredOpenAIEffort(" ", " low ").effort, "low");
  EXPECT_EQ(preferredOpenAIEffort("", "").source, "none");
}

TEST_F(ResponsesAdapterTest, UpstreamErrorsCarryAUserMessage) {
  reply_ = [](const UpstreamRequestRecord&) {
    return UpstreamReply::json(429, R"({"error":{"message":"Rate limit reached"}})");
  };
  Send(R"({"input":"x"})");
  auto evs = Events();
  ASSERT_EQ(Kinds(evs), (std::vector<std::string>{"user_message", "error"}));
  EXPECT_EQ(Meta(evs[1], "user_message"), "OpenAI rate limit exceeded");
}

TEST_F(ResponsesAdapterTest, OtherPathsPassThrough) {
  reply_ = [](const UpstreamRequestRecord&) { return UpstreamReply::json(200, R"({"data":[]})"); };
  auto w = Send("", {{"Authorization", "Bearer chatgpt-token"}}, "/v1/models?x=1");
  EXPECT_EQ(w.body, R"({"data":[]})");
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].sni, "api.openai.com");  // no subscription routing
  EXPECT_EQ(upstream_.requests()[0].target, "/v1/models?x=1");
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace brelvox::proxy

// --- Through the real proxy ---

namespace brelvox::proxy::testing {
namespace {

const std::vector<std::string> kOpenAIHosts = {"api.openai.com", "chatgpt.com", "localhost", "127.0.0.1"};

// The proxy in front of a fake upstream that answers for the OpenAI API and
// the ChatGPT backend.
class ResponsesThroughProxy : public ProviderHostsProxy {
 protected:
  void SetUp() override { StartWithHosts(kOpenAIHosts, {"api.openai.com", "chatgpt.com"}, R"({"output":[]})"); }
};

TEST_F(ResponsesThroughProxy, SubscriptionTrafficGoesToTheBackendOnly) {
  const std::string body = R"({"model":"gpt-5-codex","input":"hello"})";
  auto r = Curl({"-H", "Authorization: Bearer eyJ.subscription", "-H", "Content-Type: application/json",
                 "--data-binary", body, "https://api.openai.com/v1/responses?x=1"});
  EXPECT_TRUE(r.output.ends_with("\n200")) << r.output << r.errors;
  r = Curl({"-H", "Authorization: Bearer sk-test", "--data-binary", body, "https://api.openai.com/v1/responses?x=1"});
  EXPECT_TRUE(r.output.ends_with("\n200")) << r.output << r.errors;
  r = Curl({"--data-binary", body, "https://chatgpt.com/backend-api/codex/responses/compact?y=2"});
  EXPECT_TRUE(r.output.ends_with("\n200")) << r.output << r.errors;

  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].sni, "chatgpt.com");
  EXPECT_EQ(reqs[0].target, "/backend-api/codex/responses");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer eyJ.subscription");
  EXPECT_EQ(reqs[1].sni, "api.openai.com");
  EXPECT_EQ(reqs[1].target, "/v1/responses?x=1");
  EXPECT_EQ(reqs[2].sni, "chatgpt.com");
  EXPECT_EQ(reqs[2].target, "/backend-api/codex/responses/compact?y=2");
  // One tunnel per curl run: each is a fresh handler, so each reports once.
  auto evs = WaitEvents(*proxy_->Events(), 3);
  ASSERT_EQ(evs.size(), 3u);
  for (const auto& e : evs) {
    EXPECT_EQ(e.EventKind, "user_message");
    EXPECT_EQ(e.AgentType, "codex");
  }
}

TEST_F(ResponsesThroughProxy, WebSocketUpgradesAreRefusedSoClientsFallBack) {
  for (const char* url : {"https://api.openai.com/v1/responses", "https://chatgpt.com/backend-api/codex/responses"}) {
    auto r = Curl({"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", url});
    EXPECT_EQ(r.output, "websocket not supported\n\n426") << url << r.errors;
  }
  EXPECT_EQ(upstream_->request_count(), 0u);
}

TEST_F(ResponsesThroughProxy, CompressedRequestAndStreamedAnswer) {
  std::vector<std::string> lines = {
      "event: response.created", R"(data: {"type":"response.created","response":{"model":"gpt-5-codex"}})", "",
      R"(data: {"type":"response.output_text.delta","delta":"Hi"})", "",
      R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":1}}})", ""};
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    auto r = test::UpstreamReply::sse(lines);
    for (auto& c : r.chunks) c.data.insert(c.data.size() - 1, "\r");
    return r;
  });
  std::string json = R"({"model":"gpt-5-codex","stream":true,"input":"compressed"})";
  std::string file = tmp_.file("body.gz");
  WriteFile(file, Gzip(json));
  auto r = Curl({"-N", "-H", "Authorization: Bearer sk-test", "-H", "Content-Encoding: gzip", "-H",
                 "Content-Type: application/json", "--data-binary", "@" + file, "https://api.openai.com/v1/responses"});
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  EXPECT_EQ(r.output, want + "\n200") << r.errors;
  ASSERT_EQ(upstream_->request_count(), 1u);
  EXPECT_EQ(upstream_->requests()[0].body, json);
  EXPECT_EQ(upstream_->requests()[0].header("Content-Encoding"), "");

  auto evs = WaitEvents(*proxy_->Events(), 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Content, "compressed");
  EXPECT_EQ(evs[1].EventKind, "assistant_message");
  EXPECT_EQ(evs[1].Content, "Hi");
}

}  // namespace
}  // namespace brelvox::proxy::testing

// --- The official SDK as an independent client ---

namespace brelvox::proxy::testing {
namespace {

// The proxy is made afresh for each case.
using ResponsesSDKThroughProxy = WithSDKPeers<ResponsesThroughProxy>;

std::vector<std::string> EventLines(const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<std::string> out;
  for (const auto& [type, data] : events) {
    out.push_back("event: " + type);
    out.push_back("data: " + data);
    out.push_back("");
  }
  return out;
}

TEST_F(ResponsesSDKThroughProxy, ReceivesExactlyWhatItWouldDirectly) {
  const std::string resp_head = R"("id":"resp_1","object":"response","created_at":1,"model":"gpt-5-codex")";
  const std::vector<std::string> stream = EventLines({
      {"response.created", R"({"type":"response.created","sequence_number":0,"response":{)" + resp_head + R"(,"status":"in_progress","output":[]}})"},
      {"response.output_item.added", R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_2","name":"shell","arguments":"","status":"in_progress"}})"},
      {"response.function_call_arguments.delta", R"({"type":"response.function_call_arguments.delta","sequence_number":2,"item_id":"fc_1","output_index":0,"delta":"{\"cmd\":\"ls\"}"})"},
      {"response.output_item.done", R"({"type":"response.output_item.done","sequence_number":3,"output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_2","name":"shell","arguments":"{\"cmd\":\"ls\"}","status":"completed"}})"},
      {"response.output_text.delta", R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_1","output_index":1,"content_index":0,"delta":"Two "})"},
      {"response.output_text.delta", R"({"type":"response.output_text.delta","sequence_number":5,"item_id":"msg_1","output_index":1,"content_index":0,"delta":"files."})"},
      {"response.completed", R"({"type":"response.completed","sequence_number":6,"response":{)" + resp_head + R"(,"status":"completed","output":[],"reasoning":{"effort":"low"},"usage":{"input_tokens":30,"output_tokens":9,"input_tokens_details":{"cached_tokens":10},"output_tokens_details":{"reasoning_tokens":4},"total_tokens":39}}})"},
  });
  const std::string whole = R"({)" + resp_head + R"(,"status":"completed","output":[
      {"type":"function_call","id":"fc_1","call_id":"call_2","name":"shell","arguments":"{\"cmd\":\"ls\"}","status":"completed"},
      {"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Two files.","annotations":[]}]}],
      "usage":{"input_tokens":30,"output_tokens":9,"total_tokens":39}})";
  const std::string request_events[] = {
      R"(user_message "list the files" {"model":"gpt-5-codex",)",
      R"(tool_result "a.txt b.txt" {"tool_id":"call_1"})",
  };
  struct Case {
    const char* mode;
    std::function<test::UpstreamReply()> reply;
    std::vector<std::string> answer_events;
  };
  const Case cases[] = {
      {"stream",
       [=] {
         auto r = test::UpstreamReply::sse(stream);
         for (auto& c : r.chunks) c.data.insert(c.data.size() - 1, "\r");
         return r;
       },
       {R"(tool_use "{\"cmd\":\"ls\"}" {"tool_id":"call_2","tool_name":"shell"})",
        R"(assistant_message "Two files." {"cached_input_tokens":10,"effective_effort":"low","input_tokens":30,"model":"gpt-5-codex","output_tokens":9,"reasoning_tokens":4})"}},
      {"whole", [=] { return test::UpstreamReply::json(200, whole); },
       {R"(tool_use "{\"cmd\":\"ls\"}" {"tool_id":"call_2","tool_name":"shell"})",
        R"(assistant_message "Two files." {"effective_effort":"low","input_tokens":30,"model":"gpt-5-codex","output_tokens":9})"}},
      {"error",
       [] {
         return test::UpstreamReply::json(401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})");
       },
       {R"(error "{\"error\":)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh proxy each time: one handler reports a conversation once.
    Restart({"proxy", "", upstream_->origin(), ""});
    upstream_->set_handler([=](const test::UpstreamRequestRecord&) { return c.reply(); });
    auto direct = peers_.Run("responses_client.mjs", upstream_->origin(), c.mode, upstream_->ca_file());
    ASSERT_TRUE(direct.ok) << direct.error;
    auto proxied = peers_.Run("responses_client.mjs", proxy_->BaseURL(), c.mode, "");
    ASSERT_TRUE(proxied.ok) << proxied.error;
    EXPECT_EQ(PeerClients::NormalizeLineEnds(proxied.output), PeerClients::NormalizeLineEnds(direct.output));

    auto evs = WaitEvents(*proxy_->Events(), 2 + c.answer_events.size());
    ASSERT_EQ(evs.size(), 2 + c.answer_events.size());
    EXPECT_TRUE(Describe(evs[0]).starts_with(request_events[0])) << Describe(evs[0]);
    EXPECT_EQ(Describe(evs[1]), request_events[1]);
    for (std::size_t i = 0; i < c.answer_events.size(); ++i) {
      EXPECT_TRUE(Describe(evs[2 + i]).starts_with(c.answer_events[i])) << Describe(evs[2 + i]);
    }
  }
  EXPECT_NE(upstream_->requests().back().body.find(R"("input")"), std::string::npos);
}

}  // namespace
}  // namespace brelvox::proxy::testing
