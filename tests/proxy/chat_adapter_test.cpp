#include "proxy/chat_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter_harness.h"
#include "adapter_test_support.h"
#include "log_capture.h"
#include "peers/peer_clients.h"
#include "proxy_fixture.h"
#include "support/local_http_server.h"

namespace brelvox::proxy::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string Chunk(std::string_view choices, std::string_view extra = "") {
  return std::string(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o-2024-08-06",)") +
         std::string(extra) + R"("choices":)" + std::string(choices) + "}";
}

std::string Delta(std::string_view delta, std::string_view finish = "null") {
  return Chunk(std::string(R"([{"index":0,"delta":)") + std::string(delta) + R"(,"finish_reason":)" +
               std::string(finish) + "}]");
}

const std::string kUsageChunk =
    Chunk("[]", R"("usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25,)"
                R"("prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}},)");

// Text, then the usage alone in the last chunk (empty choices), then [DONE].
const Strings kTextStream = {
    Delta(R"({"role":"assistant","content":""})"), "",
    Delta(R"({"content":"Here "})"), "",
    Delta(R"({"content":"they are."})"), "",
    Delta("{}", R"("stop")"), "",
    kUsageChunk, "",
    "data: [DONE]", "",
};

std::string ToolDelta(std::string_view calls) {
  return Delta(std::string(R"({"tool_calls":)") + std::string(calls) + "}");
}

// Two calls streamed in parallel, their deltas interleaved.
const Strings kParallelToolStream = {
    Delta(R"({"role":"assistant","content":null})"), "",
    ToolDelta(R"([{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":""}}])"), "",
    ToolDelta(R"([{"index":0,"function":{"arguments":"{\"p\":"}}])"), "",
    ToolDelta(R"([{"index":1,"id":"call_b","type":"function","function":{"name":"ls","arguments":""}}])"), "",
    ToolDelta(R"([{"index":1,"function":{"arguments":"{}"}}])"), "",
    ToolDelta(R"([{"index":0,"function":{"arguments":"1}"}}])"), "",
    Delta("{}", R"("tool_calls")"), "",
    "data: [DONE]", "",
};

const char* kWholeAnswer =
    R"({"id":"chatcmpl-2","object":"chat.completion","created":1,"model":"gpt-4o-2024-08-06",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Reading both.","tool_calls":[)"
    R"({"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},)"
    R"({"id":"call_2","type":"function","function":{"name":"","arguments":"{}"}},)"
    R"({"id":"call_3","type":"function","function":{"name":"ls","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":30,"completion_tokens":9,"total_tokens":39,"prompt_tokens_details":{"cached_tokens":0}}})";

std::string ChatRequest(std::string_view messages, std::string_view extra = "", std::string_view model = "gpt-4o") {
  return std::string(R"({"model":")") + std::string(model) + "\"," + std::string(extra) + R"("messages":)" +
         std::string(messages) + "}";
}

const std::string kSimpleRequest =
    ChatRequest(R"([{"role":"system","content":"You are a coding agent."},{"role":"user","content":"list the files"}])",
                R"("stream":true,)");

class ChatAdapterTest : public LocalUpstreamAdapterTest<ChatProxy> {
 protected:
  ChatAdapterTest() : LocalUpstreamAdapterTest("/") {}
};

// --- Requests ---

TEST_F(ChatAdapterTest, ToolLoopEmitsTrailingToolResultsNewestFirstThenTheUserTurn) {
  const std::string head =
      R"({"role":"system","content":"You are a coding agent."},{"role":"user","content":"fix the bug"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_a","type":"function","function":{"name":"read","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_a","content":"file A"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_b"}]},)"
      R"({"role":"tool","tool_call_id":"call_b","content":[{"type":"text","text":"file B"}]})";
  auto info = adapter_.emitRequestEvents(ChatRequest("[" + head + "]", R"("max_completion_tokens":4096,"tools":[{}],)"));
  EXPECT_FALSE(info.stream);
  EXPECT_EQ(info.model, "gpt-4o");
  EXPECT_FALSE(info.subagent);
  EXPECT_EQ(Describe(Events()),
            (Strings{R"(tool_result "file B" {"provider":"proxy","tool_call_id":"call_b"})",
                     R"(tool_result "file A" {"provider":"proxy","tool_call_id":"call_a"})",
                     R"(user_message "fix the bug" {"automated":true,"max_tokens":4096,"model":"gpt-4o","provider":"proxy"})"}));

  // The next turn of the loop repeats the earlier results; the user turn is
  // the same words within 3 s, so it is not repeated.
  adapter_.emitRequestEvents(
      ChatRequest("[" + head + R"(,{"role":"tool","tool_call_id":"call_c","content":"file C"}])", R"("tools":[{}],)"));
  EXPECT_EQ(Describe(Events()), (Strings{R"(tool_result "file C" {"provider":"proxy","tool_call_id":"call_c"})",
                                         R"(tool_result "file B" {"provider":"proxy","tool_call_id":"call_b"})",
                                         R"(tool_result "file A" {"provider":"proxy","tool_call_id":"call_a"})"}));

  // Without any user message only the trailing tool results come out.
  adapter_.emitRequestEvents(ChatRequest(
      R"([{"role":"system","content":"You are a coding agent."},{"role":"tool","tool_call_id":"x","content":"out"}])"));
  EXPECT_EQ(Describe(Events()), (Strings{R"(tool_result "out" {"provider":"proxy","tool_call_id":"x"})"}));
}

TEST_F(ChatAdapterTest, RepeatsAreSuppressedForTheMainSessionOnly) {
  const std::string req = ChatRequest(R"([{"role":"user","content":"hello"}])", R"("max_tokens":100,"stream":true,)");
  adapter_.emitRequestEvents(req);
  adapter_.emitRequestEvents(req);
  EXPECT_EQ(Describe(Events()),
            (Strings{R"(user_message "hello" {"max_tokens":100,"model":"gpt-4o","provider":"proxy","stream":true})"}));

  const std::string haiku = ChatRequest(R"([{"role":"user","content":"title?"}])", "", "claude-3-5-haiku");
  adapter_.emitRequestEvents(haiku);
  auto info = adapter_.emitRequestEvents(haiku);
  EXPECT_TRUE(info.subagent);
  EXPECT_EQ(Describe(Events()),
            (Strings{R"(user_message "title?" {"model":"claude-3-5-haiku","provider":"proxy","subagent":true})",
                     R"(user_message "title?" {"model":"claude-3-5-haiku","provider":"proxy","subagent":true})"}));
}

TEST_F(ChatAdapterTest, SideCallsAreToldApartFromTheMainSession) {
  struct Step {
    const char* name;
    std::string body;
    bool subagent;
  };
  const Step steps[] = {
      {"tool-less before any main session", ChatRequest(R"([{"role":"user","content":"a"}])", "", "gpt-4o-mini"), false},
      {"tools establish the main session",
       ChatRequest(R"([{"role":"system","content":"main prompt"},{"role":"user","content":"b"}])", R"("tools":[{}],)"),
       false},
      {"another model without tools", ChatRequest(R"([{"role":"user","content":"c"}])", "", "gpt-4o-mini"), true},
      {"same model, another system prompt",
       ChatRequest(R"([{"role":"system","content":"summarise"},{"role":"user","content":"d"}])"), true},
      {"same model and prompt", ChatRequest(R"([{"role":"system","content":"main prompt"},{"role":"user","content":"e"}])"),
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(adapter_.emitRequestEvents(s.body).subagent, s.subagent);
    auto evs = Events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Metadata->count("subagent"), s.subagent ? 1u : 0u);
  }
}

TEST_F(ChatAdapterTest, UnreadableRequestBodyEmitsNothingAndIsStillForwarded) {
  const std::string compressed = Gzip(kSimpleRequest);
  auto w = Exchange("POST", "/v1/chat/completions", compressed, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Events().empty());
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, compressed);
  EXPECT_EQ(reqs[0].header("Content-Encoding"), "gzip");

  adapter_.emitRequestEvents(R"({"model":"gpt-4o","messages":[{"role":"user","content":"x","tool_calls":{}}]})");
  EXPECT_TRUE(Events().empty());
}

// --- Streams ---

TEST_F(ChatAdapterTest, StreamIsRelayedLineByLineAndReadIntoEvents) {
  Strings lines = kTextStream;
  // Nothing after [DONE] reaches the agent, whatever the upstream sends.
  const std::string relayed = Lines(lines);
  lines.push_back(Delta(R"({"content":"late"})"));
  lines.push_back("");
  const std::string stream = Lines(lines);
  upstream_.set_handler([=](const test::ReceivedRequest&) {
    test::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    for (std::size_t off = 0; off < stream.size(); off += 41) r.chunks.push_back({stream.substr(off, 41), {}});
    return r;
  });
  auto w = Exchange("POST", "/v1/chat/completions", kSimpleRequest, {{"Authorization", "Bearer sk-agent"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, relayed);
  EXPECT_TRUE(FlushedAtLineEnds(w.flushed, relayed));
  EXPECT_FALSE(w.aborted);
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-agent");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(Describe(Events()),
            (Strings{R"(user_message "list the files" {"model":"gpt-4o","provider":"proxy","stream":true})",
                     R"(assistant_message "Here they are." {"cached_input_tokens":4,"input_tokens":20,)"
                     R"("model":"gpt-4o-2024-08-06","output_tokens":5,"provider":"proxy","reasoning_tokens":2})"}));
}

TEST_F(ChatAdapterTest, StreamVariants) {
  Strings no_index = kParallelToolStream;
  for (auto& l : no_index) {
    for (std::string idx : {R"("index":0,"id")", R"("index":1,"id")", R"("index":0,"function")", R"("index":1,"function")"}) {
      if (auto p = l.find(idx); p != std::string::npos) l.erase(p, 10);
    }
  }
  struct Case {
    const char* name;
    std::string upstream;
    std::string relayed;
    Strings want;
  };
  const Case cases[] = {
      {"parallel calls: one event each at the finish reason",
       Lines(kParallelToolStream), Lines(kParallelToolStream),
       {R"(tool_use "{\"p\":1}" {"provider":"proxy","tool_call_id":"call_a","tool_name":"read"})",
        R"(tool_use "{}" {"provider":"proxy","tool_call_id":"call_b","tool_name":"ls"})"}},
      {"calls without index merge into one", Lines(no_index), Lines(no_index),
       {R"(tool_use "{\"p\":{}1}" {"provider":"proxy","tool_call_id":"call_b","tool_name":"ls"})"}},
      {"CRLF line ends and a last line without LF",
       Lines({Delta(R"({"content":"hi"})"), "", Delta("{}", R"("length")")}, "\r\n") + "data: [DONE]",
       Lines({Delta(R"({"content":"hi"})"), "", Delta("{}", R"("length")"), "data: [DONE]"}),
       {R"(assistant_message "hi" {"model":"gpt-4o-2024-08-06","provider":"proxy"})"}},
      {"calls that never see a finish reason, or have no name, are not reported",
       Lines({ToolDelta(R"([{"index":0,"id":"call_x","function":{"arguments":"{}"}}])"), Delta("{}", R"("stop")"),
              ToolDelta(R"([{"index":0,"id":"call_y","function":{"name":"never"}}])")}),
       Lines({ToolDelta(R"([{"index":0,"id":"call_x","function":{"arguments":"{}"}}])"), Delta("{}", R"("stop")"),
              ToolDelta(R"([{"index":0,"id":"call_y","function":{"name":"never"}}])")}),
       {}},
      {"undecodable chunks are skipped",
       Lines({R"(data: {"choices":"nope"})", "data: {broken", Delta(R"({"content":"ok"})"), ": keep-alive"}),
       Lines({R"(data: {"choices":"nope"})", "data: {broken", Delta(R"({"content":"ok"})"), ": keep-alive"}),
       {R"(assistant_message "ok" {"model":"gpt-4o-2024-08-06","provider":"proxy"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    ChunkedBody body({c.upstream});
    RunSync(adapter_.handleStreamingResponse(Context::background(), w, body, false));
    EXPECT_EQ(w.body, c.relayed);
    EXPECT_EQ(Describe(Events()), c.want);
  }
}

TEST_F(ChatAdapterTest, StreamReadErrorIsReportedAfterWhatWasRead) {
  LogCapture logs;
  RecordingWriter w;
  ChunkedBody body({Lines({Delta(R"({"content":"par"})")})}, Error("unexpected EOF"));
  RunSync(adapter_.handleStreamingResponse(Context::background(), w, body, true));
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(Describe(Events()),
            (Strings{R"(assistant_message "par" {"model":"gpt-4o-2024-08-06","provider":"proxy","subagent":true})",
                     R"(error "SSE stream read error: unexpected EOF" -)"}));
  EXPECT_TRUE(logs.has("proxy: SSE scanner error"));
}

TEST_F(ChatAdapterTest, TheAnswersContentTypeDecidesWhetherItIsAStream) {
  upstream_.set_handler([](const test::ReceivedRequest&) {
    test::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.body = Lines({Delta(R"({"content":"streamed anyway"})"), "data: [DONE]"}, "\r\n");
    return r;
  });
  auto w = Exchange("POST", "/v1/chat/completions",
                    ChatRequest(R"([{"role":"user","content":"go"}])", R"("stream":false,)"));
  EXPECT_EQ(w.body, Lines({Delta(R"({"content":"streamed anyway"})"), "data: [DONE]"}));
  auto evs = Describe(Events());
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(evs[1].starts_with(R"(assistant_message "streamed anyway")"));
}

// Split into lines, a compressed stream would lose its CR bytes: it goes to
// the agent as it came, unread.
TEST_F(ChatAdapterTest, EncodedStreamIsRelayedUnchanged) {
  const std::string wire = Gzip(Lines({Delta(R"({"content":"x"})"), "data: [DONE]"}, "\r\n"));
  upstream_.set_handler([=](const test::ReceivedRequest&) {
    test::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}};
    r.body = wire;
    return r;
  });
  auto w = Exchange("POST", "/v1/chat/completions", ChatRequest(R"([{"role":"user","content":"go"}])"));
  EXPECT_TRUE(w.body == wire);
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(Describe(Events()).size(), 1u);  // the request's own event only
}

// --- Whole answers ---

TEST_F(ChatAdapterTest, WholeAnswers) {
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    Strings want;
  };
  const Strings tool_answer = {
      R"(tool_use "{\"p\":1}" {"provider":"proxy","tool_call_id":"call_1","tool_name":"read"})",
      R"(tool_use "{}" {"provider":"proxy","tool_call_id":"call_3","tool_name":"ls"})",
      R"(assistant_message "Reading both." {"input_tokens":30,"model":"gpt-4o-2024-08-06","output_tokens":9,"provider":"proxy"})"};
  const Case cases[] = {
      {"tool calls then the text", kWholeAnswer, false, tool_answer},
      {"gzip-compressed: relayed as is, read decoded", kWholeAnswer, true, tool_answer},
      {"no choices, usage present: nothing",
       R"({"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})", false, {}},
      {"usage alone makes a message",
       R"({"model":"gpt-4o","choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":3,"completion_tokens":0,)"
       R"("completion_tokens_details":{"reasoning_tokens":7}}})",
       false,
       {R"(assistant_message "" {"input_tokens":3,"model":"gpt-4o","output_tokens":0,"provider":"proxy","reasoning_tokens":7})"}},
      {"content that is not text makes the answer unreadable",
       R"({"model":"gpt-4o","choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.gzip ? Gzip(c.body) : c.body;
    upstream_.set_handler([=](const test::ReceivedRequest&) {
      test::Reply r = test::Reply::json(200, answer);
      if (c.gzip) r.headers.push_back({"Content-Encoding", "gzip"});
      return r;
    });
    auto w = Exchange("POST", "/v1/chat/completions", ChatRequest(R"([{"role":"user","content":"go )" + std::string(c.name) + "\"}]"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, answer);
    EXPECT_EQ(w.header.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    auto evs = Describe(Events());
    ASSERT_GE(evs.size(), 1u);
    EXPECT_EQ(Strings(evs.begin() + 1, evs.end()), c.want);
  }
}

// --- Pass-through ---

TEST_F(ChatAdapterTest, PassThroughSaysItsBodyIsJSON) {
  auto w = Exchange("GET", "/v1/models?x=1", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(upstream_.requests().at(0).header("Content-Type"), "application/json");
  EXPECT_TRUE(Events().empty());
}

// --- Through the real proxy ---

class ChatThroughProxy : public ProxyFixture {};

TEST_F(ChatThroughProxy, StreamEndsForTheAgentAtDone) {
  Strings lines = kParallelToolStream;
  lines.push_back(Delta(R"({"content":"after done"})"));
  const std::string stream = Lines(lines, "\r\n");
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    test::UpstreamReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    for (std::size_t off = 0; off < stream.size(); off += 64) r.chunks.push_back({stream.substr(off, 64), {}});
    return r;
  });
  auto r = Curl({"-N", "-H", "content-type: application/json", "--data-binary", kSimpleRequest,
                 "https://api.openai.com/v1/chat/completions"});
  EXPECT_EQ(r.output, Lines(kParallelToolStream) + "\n200") << r.errors;
  auto evs = Describe(WaitEvents(*proxy_->Events(), 3));
  EXPECT_EQ(evs, (Strings{R"(user_message "list the files" {"model":"gpt-4o","provider":"test","stream":true})",
                          R"(tool_use "{\"p\":1}" {"provider":"test","tool_call_id":"call_a","tool_name":"read"})",
                          R"(tool_use "{}" {"provider":"test","tool_call_id":"call_b","tool_name":"ls"})"}));
}

TEST_F(ChatThroughProxy, CutStreamReachesTheAgentBrokenAndIsReported) {
  const std::string stream = Lines(kTextStream);
  upstream_->set_handler([=](const test::UpstreamRequestRecord&) {
    auto r = test::UpstreamReply::text(200, stream, "text/event-stream");
    r.cut_body_after = stream.find("they are");
    return r;
  });
  auto r = Curl({"-N", "-H", "content-type: application/json", "--data-binary", kSimpleRequest,
                 "https://api.openai.com/v1/chat/completions"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with(Lines({kTextStream[0], "", kTextStream[2], ""}))) << r.output;
  auto evs = Describe(WaitEvents(*proxy_->Events(), 3));
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1], R"(assistant_message "Here " {"model":"gpt-4o-2024-08-06","provider":"test"})");
  EXPECT_TRUE(evs[2].starts_with(R"(error "SSE stream read error: )")) << evs[2];
}

TEST_F(ChatThroughProxy, ServerErrorIsRelayedAndReported) {
  upstream_->set_handler([](const test::UpstreamRequestRecord&) {
    return test::UpstreamReply::text(502, "<html>bad gateway</html>", "text/html");
  });
  auto r = Curl({"-H", "content-type: application/json", "--data-binary", kSimpleRequest,
                 "https://api.openai.com/v1/chat/completions"});
  EXPECT_EQ(r.output, "<html>bad gateway</html>\n502") << r.errors;
  auto evs = Describe(WaitEvents(*proxy_->Events(), 2));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1], R"(error "\u003chtml\u003ebad gateway\u003c/html\u003e" {"provider":"test","status_code":502})");
}

TEST_F(ChatThroughProxy, UnclaimedRequestsPassThrough) {
  upstream_->set_handler([](const test::UpstreamRequestRecord& r) {
    return test::UpstreamReply::json(200, R"({"object":"list","target":")" + r.target + "\"}");
  });
  auto r = Curl({"https://api.openai.com/v1/files?purpose=batch"});
  EXPECT_EQ(r.output, R"({"object":"list","target":"/v1/files?purpose=batch"})" "\n200") << r.errors;
  EXPECT_TRUE(WaitEvents(*proxy_->Events(), 0).empty());
}

// --- The official SDK as an independent client ---

using OpenAISDKThroughProxy = SDKThroughProxy;

TEST_F(OpenAISDKThroughProxy, ReceivesExactlyWhatItWouldDirectly) {
  struct Case {
    const char* mode;
    std::function<test::UpstreamReply()> reply;
    Strings want;  // after the user turn
  };
  const Case cases[] = {
      {"stream",
       [] {
         test::UpstreamReply r = test::UpstreamReply::sse(kTextStream);
         for (auto& c : r.chunks) {
           if (c.data.ends_with("\n")) c.data.insert(c.data.size() - 1, "\r");
         }
         return r;
       },
       {R"(assistant_message "Here they are." )"}},
      {"stream", [] { return test::UpstreamReply::sse(kParallelToolStream); },
       {R"(tool_use "{\"p\":1}" )", R"(tool_use "{}" )"}},
      {"whole", [] { return test::UpstreamReply::json(200, kWholeAnswer); },
       {R"(tool_use "{\"p\":1}" )", R"(tool_use "{}" )", R"(assistant_message "Reading both." )"}},
      {"error",
       [] {
         return test::UpstreamReply::json(
             429, R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})");
       },
       {R"(error "{\"error\":)"}},
      {"error", [] { return test::UpstreamReply::text(503, "service unavailable"); },
       {R"(error "service unavailable" )"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Words of their own per call: a repeat within 3 s would not be reported.
    const std::string words = "list the files " + std::to_string(++n);
    upstream_->set_handler([=](const test::UpstreamRequestRecord&) { return c.reply(); });
    auto direct = peers_.Run("openai_client.mjs", upstream_->origin(), c.mode, upstream_->ca_file(), {words});
    ASSERT_TRUE(direct.ok) << direct.error;
    auto proxied = peers_.Run("openai_client.mjs", proxy_->BaseURL(), c.mode, "", {words});
    ASSERT_TRUE(proxied.ok) << proxied.error;
    EXPECT_EQ(PeerClients::NormalizeLineEnds(proxied.output), PeerClients::NormalizeLineEnds(direct.output));
    Strings want = {"user_message " + json::quote(words) + " "};
    want.insert(want.end(), c.want.begin(), c.want.end());
    auto evs = Describe(WaitEvents(*proxy_->Events(), want.size()));
    ASSERT_EQ(evs.size(), want.size());
    for (std::size_t i = 0; i < evs.size(); ++i) EXPECT_TRUE(evs[i].starts_with(want[i])) << evs[i];
  }
}

}  // namespace
}  // namespace brelvox::proxy::testing
