#include "proxy/anthropic_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter_harness.h"
#include "adapter_test_support.h"
#include "log_capture.h"
#include "peers/peer_clients.h"
#include "proxy/forward.h"
#include "proxy_fixture.h"
#include "support/local_http_server.h"

namespace brelvox::proxy::testing {
namespace {

using namespace std::chrono_literals;

// --- A fixture of real-shaped Anthropic answers ---

// text, tool use, text again; usage with cache reads and writes.
const std::vector<std::string> kTextToolTextStream = {
    "event: message_start",
    R"(data: {"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-20250514","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":1}}})",
    "",
    "event: content_block_start",
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    "",
    "event: ping",
    R"(data: {"type": "ping"})",
    "",
    "event: content_block_delta",
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})",
    "",
    "event: content_block_delta",
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"look."}})",
    "",
    "event: content_block_stop",
    R"(data: {"type":"content_block_stop","index":0})",
    "",
    "event: content_block_start",
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"read_file","input":{}}})",
    "",
    "event: content_block_delta",
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
    "",
    "event: content_block_delta",
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"a"}})",
    "",
    "event: content_block_delta",
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":".txt\"}"}})",
    "",
    "event: content_block_stop",
    R"(data: {"type":"content_block_stop","index":1})",
    "",
    "event: content_block_start",
    R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
    "",
    "event: content_block_delta",
    R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":" Done."}})",
    "",
    "event: content_block_stop",
    R"(data: {"type":"content_block_stop","index":2})",
    "",
    "event: message_delta",
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42}})",
    "",
    "event: message_stop",
    R"(data: {"type":"message_stop"})",
    "",
};

const char* kWholeAnswer =
    R"({"id":"msg_02","type":"message","role":"assistant","model":"claude-sonnet-4-20250514",)"
    R"("content":[{"type":"text","text":"first"},{"type":"tool_use","id":"toolu_9","name":"edit",)"
    R"("input":{"z":1,"a":"<b>","m":[true,null]}},{"type":"text","text":"second"}],)"
    R"("stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":3,"cache_read_input_tokens":2}})";

test::Reply SSEReply(const std::string& body, std::size_t piece = 0) {
  test::Reply r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Request-Id", "req_1"}};
  // Pieces that cut lines in the middle, as a network would.
  for (std::size_t off = 0; off < body.size(); off += piece ? piece : body.size()) {
    r.chunks.push_back({body.substr(off, piece ? piece : body.size()), {}});
  }
  return r;
}

std::string UserRequest(bool stream, std::string_view model = "claude-sonnet-4-20250514") {
  return std::string(R"({"model":")") + std::string(model) + R"(","max_tokens":1024,"stream":)" +
         (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":"read a.txt"}]})";
}

class AnthropicAdapterTest : public LocalUpstreamAdapterTest<AnthropicProxy> {
 protected:
  AnthropicAdapterTest() : LocalUpstreamAdapterTest("") {}
};

// --- Requests ---

TEST_F(AnthropicAdapterTest, RequestEventsComeFromTheLastUserTurnOnly) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> want;
    bool stream;
  };
  const Case cases[] = {
      {"text blocks joined, system length, case-insensitive keys",
       R"({"Model":"claude-sonnet-4","MAX_TOKENS":512,"stream":true,"system":[{"type":"text","text":"Be brief."}],)"
       R"("messages":[{"role":"user","content":"old turn"},{"role":"assistant","content":"ok"},)"
       R"({"role":"user","content":[{"type":"text","text":"hello"},{"type":"image","source":{}},{"type":"text","text":"world"}]}]})",
       {R"(user_message "hello\nworld" {"max_tokens":512,"model":"claude-sonnet-4","stream":true,"system_prompt_length":9})"},
       true},
      {"tool results only: empty automated turn, then each result in block order",
       R"({"model":"claude-sonnet-4","messages":[{"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":"t1","content":"out1"},)"
       R"({"type":"tool_result","tool_use_id":"t2"},)"
       R"({"type":"tool_result","tool_use_id":"t3","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
       R"({"type":"tool_result","content":{"b":1,"a":"<x>"}}]}]})",
       {R"(user_message "" {"automated":true,"model":"claude-sonnet-4"})",
        R"(tool_result "out1" {"tool_id":"t1"})", R"(tool_result "null" {"tool_id":"t2"})",
        R"(tool_result "a\nb" {"tool_id":"t3"})",
        R"(tool_result "{\"a\":\"\\u003cx\\u003e\",\"b\":1}" {"tool_id":""})"},
       false},
      {"no user message", R"({"model":"claude-sonnet-4","messages":[{"role":"assistant","content":"hi"}]})", {}, false},
      {"empty system prompt is not counted; content of another type is its JSON",
       R"({"model":"claude-sonnet-4","system":"","messages":[{"role":"user","content":42}]})",
       {R"(user_message "42" {"model":"claude-sonnet-4"})"},
       false},
      {"a field of the wrong type makes the body unreadable",
       R"({"model":"claude-sonnet-4","stream":"yes","messages":[{"role":"user","content":"x"}]})", {}, false},
      {"not JSON at all", "\x1f\x8b\x08\x00garbage", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = adapter_.emitRequestEvents(c.body);
    EXPECT_EQ(info.stream, c.stream);
    EXPECT_EQ(Describe(Events()), c.want);
  }
}

TEST_F(AnthropicAdapterTest, SubagentByHaikuOrByALowerTierThanTheMainModel) {
  auto subagent = [&](std::string_view model) {
    bool s = adapter_.emitRequestEvents(UserRequest(false, model)).subagent;
    auto evs = Events();
    EXPECT_EQ(evs.size(), 1u);
    if (!evs.empty()) {
      EXPECT_EQ(evs[0].Metadata->count("subagent") == 1, s);
    }
    return s;
  };
  EXPECT_TRUE(subagent("claude-3-5-haiku-20241022"));
  EXPECT_EQ(session_->MainModel(), "");  // haiku never touches the main session
  EXPECT_FALSE(subagent("claude-opus-4"));
  EXPECT_TRUE(subagent("claude-sonnet-4"));
  EXPECT_FALSE(subagent("claude-opus-4"));
  EXPECT_EQ(session_->MainModel(), "claude-opus-4");
}

// --- Streams ---

TEST_F(AnthropicAdapterTest, StreamIsRelayedLineByLineAndReadIntoEvents) {
  const std::string stream = Lines(kTextToolTextStream);
  upstream_.set_handler([=](const test::ReceivedRequest&) { return SSEReply(stream, 37); });
  const std::string body = UserRequest(true);
  auto w = Exchange("POST", "/v1/messages?beta=true", body, {{"Anthropic-Version", "2023-01-01"}, {"X-Api-Key", "k"}});

  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(w.header.Get("Request-Id"), "req_1");
  EXPECT_EQ(w.body, stream);
  EXPECT_FALSE(w.aborted);
  // Lines that arrived together leave together, never part of one.
  EXPECT_TRUE(FlushedAtLineEnds(w.flushed, stream));

  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-01-01");  // the agent's own wins
  EXPECT_EQ(reqs[0].header("x-api-key"), "k");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");

  EXPECT_EQ(Describe(Events()),
            (std::vector<std::string>{
                R"(user_message "read a.txt" {"max_tokens":1024,"model":"claude-sonnet-4-20250514","stream":true})",
                R"(tool_use "{\"path\": \"a.txt\"}" {"tool_id":"toolu_01","tool_name":"read_file"})",
                R"(assistant_message "Let me look. Done." {"cache_creation_input_tokens":5,"cache_read_input_tokens":100,)"
                R"("cached_input_tokens":100,"input_tokens":115,"model":"claude-sonnet-4-20250514","output_tokens":42})"}));
}

TEST_F(AnthropicAdapterTest, StreamVariants) {
  const std::string start =
      R"(data: {"type":"message_start","message":{"model":"claude-sonnet-4","usage":{"input_tokens":3}}})";
  const std::string text = R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}})";
  const std::string out_tokens = R"(data: {"type":"message_delta","usage":{"output_tokens":2}})";
  struct Case {
    const char* name;
    std::string upstream;
    std::string relayed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no message_stop after text: fallback message",
       Lines({start, "", text, "", out_tokens}),
       Lines({start, "", text, "", out_tokens}),
       {R"(assistant_message "hi" {"input_tokens":3,"missing_message_stop":true,"model":"claude-sonnet-4","output_tokens":2})"}},
      {"no message_stop and nothing to report",
       Lines({R"(data: {"type":"message_start","message":{"model":"m"}})", "", R"(data: {"type":"ping"})"}),
       Lines({R"(data: {"type":"message_start","message":{"model":"m"}})", "", R"(data: {"type":"ping"})"}),
       {}},
      {"CRLF line ends and a last line without LF; data: without a blank",
       "event: message_start\r\n" + start + "\r\n\r\n" + "data:" + text.substr(6) + "\r\n\r\n" +
           R"(data: {"type":"message_stop"})",
       Lines({"event: message_start", start, "", text.substr(0, 5) + text.substr(6), "",
              R"(data: {"type":"message_stop"})"}),
       {R"(assistant_message "hi" {"input_tokens":3,"model":"claude-sonnet-4"})"}},
      {"two messages in one stream; bad JSON skipped",
       Lines({start, text, R"(data: {"type":"message_stop"})", R"(data: {"type":"content_block_delta",)",
              R"(data: {"type":"message_start","message":{"model":"claude-sonnet-4"}})", text, text,
              R"(data: {"type":"message_stop"})"}),
       Lines({start, text, R"(data: {"type":"message_stop"})", R"(data: {"type":"content_block_delta",)",
              R"(data: {"type":"message_start","message":{"model":"claude-sonnet-4"}})", text, text,
              R"(data: {"type":"message_stop"})"}),
       {R"(assistant_message "hi" {"input_tokens":3,"model":"claude-sonnet-4"})",
        R"(assistant_message "hihi" {"model":"claude-sonnet-4"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    ChunkedBody body({c.upstream});
    RunSync(adapter_.handleStreamingResponse(Context::background(), w, body, false));
    EXPECT_EQ(w.body, c.relayed);
    EXPECT_FALSE(w.aborted);
    EXPECT_EQ(Describe(Events()), c.want);
  }
}

TEST_F(AnthropicAdapterTest, StreamReadErrorsStopTheRelay) {
  LogCapture logs;
  const std::string first = R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"partial"}})";
  {
    // The events stop at the line; the agent still gets every byte.
    SCOPED_TRACE("a line over 1 MiB");
    RecordingWriter w;
    const std::string huge = "data: " + std::string(kEventStreamMaxLine + 10, 'x') + "\r\n";
    const std::string after = "data: {\"type\":\"message_stop\"}\r\n\r\n";
    ChunkedBody body({first + "\n", huge, after});
    RunSync(adapter_.handleStreamingResponse(Context::background(), w, body, true));
    EXPECT_TRUE(w.body == first + "\n" + huge + after) << w.body.size();
    EXPECT_FALSE(w.aborted);
    EXPECT_EQ(Describe(Events()),
              (std::vector<std::string>{
                  R"(assistant_message "partial" {"missing_message_stop":true,"subagent":true})",
                  R"(error "SSE stream read error: token too long" -)"}));
    EXPECT_TRUE(logs.has("anthropic: SSE scanner error"));
  }
  {
    SCOPED_TRACE("the upstream breaks off");
    RecordingWriter w;
    ChunkedBody body({first + "\n"}, Error("unexpected EOF"));
    RunSync(adapter_.handleStreamingResponse(Context::background(), w, body, false));
    EXPECT_TRUE(w.aborted);
    auto evs = Describe(Events());
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1], R"(error "SSE stream read error: unexpected EOF" -)");
  }
  {
    SCOPED_TRACE("the agent went away");
    auto [ctx, cancel] = with_cancel(Context::background());
    cancel();
    RecordingWriter w;
    ChunkedBody body({first + "\n"}, Error(kCanceled));
    RunSync(adapter_.handleStreamingResponse(ctx, w, body, false));
    auto evs = Describe(Events());
    ASSERT_EQ(evs.size(), 1u);  // the fallback message, no error
    EXPECT_TRUE(logs.has("anthropic: SSE stream ended due to context cancellation"));
  }
}

TEST_F(AnthropicAdapterTest, StreamAnswerToAWholeRequestIsRelayedWhole) {
  const std::string stream = Lines(kTextToolTextStream, "\r\n");
  upstream_.set_handler([=](const test::ReceivedRequest&) { return SSEReply(stream, 100); });
  auto w = Exchange("POST", "/v1/messages", UserRequest(false));
  EXPECT_EQ(w.body, stream);  // CRLF untouched: not read as a stream
  EXPECT_EQ(w.flushed.size(), 0u);
  EXPECT_EQ(Describe(Events()), (std::vector<std::string>{
                                    R"(user_message "read a.txt" {"max_tokens":1024,"model":"claude-sonnet-4-20250514"})"}));
}

// --- Whole answers ---

TEST_F(AnthropicAdapterTest, WholeAnswerPlainOrGzipIsRelayedByteForByteAndRead) {
  const std::vector<std::string> want = {
      R"(tool_use "{\"a\":\"\\u003cb\\u003e\",\"m\":[true,null],\"z\":1}" {"tool_id":"toolu_9","tool_name":"edit"})",
      R"(assistant_message "first\nsecond" {"cache_read_input_tokens":2,"cached_input_tokens":2,"input_tokens":9,)"
      R"("model":"claude-sonnet-4-20250514","output_tokens":3})"};
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const std::string answer = gzip ? Gzip(kWholeAnswer) : kWholeAnswer;
    upstream_.set_handler([=](const test::ReceivedRequest&) {
      test::Reply r = test::Reply::json(200, answer);
      if (gzip) r.headers.push_back({"Content-Encoding", "gzip"});
      return r;
    });
    auto w = Exchange("POST", "/v1/messages", UserRequest(false));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, answer);
    EXPECT_EQ(w.header.Get("Content-Encoding"), gzip ? "gzip" : "");
    EXPECT_EQ(w.header.Get("Content-Length"), "");
    auto evs = Describe(Events());
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(evs.begin() + 1, evs.end()), want);
  }
}

TEST_F(AnthropicAdapterTest, TokenCountingIsAMessagesRequestWithoutAnAnswerEvent) {
  upstream_.set_handler([](const test::ReceivedRequest&) { return test::Reply::json(200, R"({"input_tokens":12})"); });
  auto w = Exchange("POST", "/v1/messages/count_tokens", UserRequest(false));
  EXPECT_EQ(w.body, R"({"input_tokens":12})");
  EXPECT_EQ(upstream_.requests().at(0).target, "/v1/messages/count_tokens");
  auto evs = Describe(Events());
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].starts_with("user_message"));
}

// --- Pass-through ---

TEST_F(AnthropicAdapterTest, PassThroughKeepsTheAPIVersionAndOnlyPOSTIsATurn) {
  auto w = Exchange("GET", "/v1/models?limit=2", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(upstream_.requests().at(0).header("anthropic-version"), "2023-06-01");

  // Only POST carries a model turn on the messages path.
  w = Exchange("GET", "/v1/messages", "");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_EQ(upstream_.request_count(), 1u);
}

TEST_F(AnthropicAdapterTest, ApiKeyReplacesTheAgentsWhenConfigured) {
  AnthropicProxy adapter(AdapterContext{"proxy", upstream_.url(), "sk-configured", sink_, nullptr, session_});
  Request r = MakeRequest("POST", "/v1/messages", UserRequest(false), {{"X-Api-Key", "sk-agent"}});
  RecordingWriter w;
  RunSync(adapter.HandleRequest(w, r));
  EXPECT_EQ(upstream_.requests().at(0).header("x-api-key"), "sk-configured");
}

// --- Through the real proxy ---

class AnthropicThroughProxy : public ProxyFixture {};

TEST_F(AnthropicThroughProxy, StreamWithCRLFReachesTheAgentWithLFAndEvents) {
  // CRLF line ends and a last line without LF.
  std::string stream = Lines(kTextToolTextStream, "\r\n");
  stream.resize(stream.size() - 4);  // drop the final blank line and the last CRLF
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    test::UpstreamReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    for (std::size_t off = 0; off < stream.size(); off += 50) r.chunks.push_back({stream.substr(off, 50), {}});
    return r;
  });
  auto r = Curl({"-N", "-H", "content-type: application/json", "--data-binary", UserRequest(true),
                 "https://api.anthropic.com/v1/messages"});
  auto nl = r.output.rfind('\n');
  ASSERT_NE(nl, std::string::npos) << r.errors;
  EXPECT_EQ(r.output.substr(nl + 1), "200") << r.errors;
  std::string want = Lines(kTextToolTextStream);
  want.resize(want.size() - 1);  // the blank line is gone; its LF was the last line's
  EXPECT_EQ(r.output.substr(0, nl), want);

  auto evs = Describe(WaitEvents(*proxy_->Events(), 3));
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_TRUE(evs[0].starts_with(R"(user_message "read a.txt")"));
  EXPECT_TRUE(evs[1].starts_with(R"(tool_use "{\"path\": \"a.txt\"}")"));
  EXPECT_TRUE(evs[2].starts_with(R"(assistant_message "Let me look. Done." )")) << evs[2];
}

TEST_F(AnthropicThroughProxy, EachLineReachesTheAgentBeforeTheNextArrives) {
  StartProxy({"proxy", "", upstream_->origin(), ""});
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    test::UpstreamReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunks = {{Lines({kTextToolTextStream[0], kTextToolTextStream[1], ""}), {}},
                {Lines({R"(data: {"type":"message_stop"})", ""}), 60s}};
    return r;
  });
  RawClient c(addr_);
  ASSERT_TRUE(c.ok());
  std::string body = UserRequest(true);
  ASSERT_TRUE(c.Send("POST /v1/messages HTTP/1.1\r\nHost: " + addr_ + "\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // The first event arrives while the upstream holds back the rest (the
  // time-out here only guards against a hang).
  std::string got = c.ReadUntil("\"input_tokens\":10", 20s);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("\"input_tokens\":10"), std::string::npos) << got;
  auto evs = WaitEvents(*proxy_->Events(), 1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].EventKind, "user_message");
}

TEST_F(AnthropicThroughProxy, CutAnswersReachTheAgentBroken) {
  // A cut answer never looks complete to the agent, and becomes an error.
  const std::string stream = Lines(kTextToolTextStream);
  struct Case {
    const char* name;
    bool stream;
    std::string body;
    std::size_t cut;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"stream", true, stream, stream.find("look."), R"(error "SSE stream read error: )"},
      {"whole", false, kWholeAnswer, 40, R"(error "failed to read response: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
      auto r = test::UpstreamReply::text(200, c.body, c.stream ? "text/event-stream" : "application/json");
      r.cut_body_after = c.cut;
      return r;
    });
    auto r = Curl({"-N", "-H", "content-type: application/json", "--data-binary", UserRequest(c.stream),
                   "https://api.anthropic.com/v1/messages"});
    EXPECT_NE(r.exit_code, 0) << r.output;
    if (c.stream) {
      EXPECT_TRUE(r.output.starts_with(stream.substr(0, stream.find("\n\n") + 2))) << r.output;
    }
    auto evs = Describe(WaitEvents(*proxy_->Events(), c.stream ? 3 : 2));
    ASSERT_FALSE(evs.empty());
    EXPECT_TRUE(evs.back().starts_with(c.error_prefix)) << evs.back();
  }
}

TEST_F(AnthropicThroughProxy, RateLimitAnswerIsRelayedAndReported) {
  const std::string body = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) { return test::UpstreamReply::json(429, body); });
  auto r = Curl({"-H", "content-type: application/json", "--data-binary", UserRequest(false),
                 "https://api.anthropic.com/v1/messages"});
  EXPECT_EQ(r.output, body + "\n429") << r.errors;
  auto evs = WaitEvents(*proxy_->Events(), 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(Describe(evs[1]), "error " + json::quote(body) + R"( {"status_code":429})");
}

// --- The official SDK as an independent client ---

using AnthropicSDKThroughProxy = SDKThroughProxy;

TEST_F(AnthropicSDKThroughProxy, ReceivesExactlyWhatItWouldDirectly) {
  struct Case {
    const char* mode;
    std::function<test::UpstreamReply()> reply;
    std::vector<std::string> event_prefixes;
  };
  const Case cases[] = {
      {"stream",
       [] {
         test::UpstreamReply r = test::UpstreamReply::sse(kTextToolTextStream);
         // CRLF on the wire: the SDK must see the same events either way.
         for (auto& c : r.chunks) {
           if (c.data.ends_with("\n")) c.data.insert(c.data.size() - 1, "\r");
         }
         return r;
       },
       {R"(user_message "read a.txt")", R"(tool_use "{\"path\": \"a.txt\"}")",
        R"(assistant_message "Let me look. Done." )"}},
      {"whole", [] { return test::UpstreamReply::json(200, kWholeAnswer); },
       {R"(user_message "read a.txt")", R"(tool_use "{\"a\":)", R"(assistant_message "first\nsecond" )"}},
      {"error",
       [] {
         return test::UpstreamReply::json(
             529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
       },
       {R"(user_message "read a.txt")", R"(error "{\"type\":\"error\")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    upstream_->set_handler([=](const test::UpstreamRequestRecord&) { return c.reply(); });
    auto direct = peers_.Run("anthropic_client.mjs", upstream_->origin(), c.mode, upstream_->ca_file());
    ASSERT_TRUE(direct.ok) << direct.error;
    (void)DrainEvents(*proxy_->Events());
    auto proxied = peers_.Run("anthropic_client.mjs", proxy_->BaseURL(), c.mode, "");
    ASSERT_TRUE(proxied.ok) << proxied.error;
    EXPECT_EQ(PeerClients::NormalizeLineEnds(proxied.output), PeerClients::NormalizeLineEnds(direct.output));
    auto evs = Describe(WaitEvents(*proxy_->Events(), c.event_prefixes.size()));
    ASSERT_EQ(evs.size(), c.event_prefixes.size());
    for (std::size_t i = 0; i < evs.size(); ++i) EXPECT_TRUE(evs[i].starts_with(c.event_prefixes[i])) << evs[i];
  }
}

}  // namespace
}  // namespace brelvox::proxy::testing
