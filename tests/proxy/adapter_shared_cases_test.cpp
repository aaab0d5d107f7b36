// What every provider adapter does alike: an upstream that cannot be reached,
// an upstream error status, a stream cut in the middle, and requests that are
// not model turns passing through. One table of adapters, every case run
// against each.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter_harness.h"
#include "adapter_test_support.h"
#include "proxy/anthropic_adapter.h"
#include "proxy/antigravity_adapter.h"
#include "proxy/chat_adapter.h"
#include "proxy/gemini_adapter.h"
#include "proxy/responses_adapter.h"
#include "proxy/run_sync.h"
#include "support/fake_upstream.h"

namespace brelvox::proxy::testing {
namespace {

using test::FakeUpstream;
using test::UpstreamReply;
using test::UpstreamRequestRecord;
using Strings = std::vector<std::string>;

struct Endpoint {
  std::string method;
  std::string target;
  std::string body;
};

struct AdapterCase {
  const char* name;
  AdapterFactory (*factory)();
  std::string target_path;  // appended to the upstream origin
  std::string agent_type;
  Endpoint turn;         // a model turn answered whole
  Endpoint stream_turn;  // a model turn answered as a stream
  // Events the turn itself makes before any answer (the user's message).
  std::size_t turn_events;
  // Metadata every error event carries besides its status code; exact means
  // nothing else.
  std::map<std::string, std::string> error_metadata;
  bool exact_error_metadata;
  // A stream, where it is cut, and the events it then gives (prefixes of
  // their compact text, the user's message included).
  std::string stream;
  std::string cut_before;
  Strings cut_events;
  std::string cut_error_suffix;  // how the error event's text ends ("" for any)
  std::vector<Endpoint> pass_through;
};

std::string Sse(const Strings& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n\n";
  return out;
}

const std::vector<AdapterCase>& Adapters() {
  static const std::vector<AdapterCase> cases = {
      {"anthropic",
       AnthropicAdapterFactory,
       "",
       "claude",
       {"POST", "/v1/messages", R"({"model":"claude-sonnet-4-20250514","max_tokens":1,"messages":[{"role":"user","content":"q"}]})"},
       {"POST", "/v1/messages",
        R"({"model":"claude-sonnet-4-20250514","max_tokens":1,"stream":true,"messages":[{"role":"user","content":"q"}]})"},
       1,
       {},
       true,
       Sse({R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})",
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lost"}})"}),
       "lost",
       {"user_message", R"(assistant_message "partial")", R"(error "SSE stream read error: )"},
       " -",
       {{"GET", "/v1/models?limit=2", ""}}},
      {"chat",
       ChatAdapterFactory,
       "/",
       "chat",
       {"POST", "/v1/chat/completions", R"({"model":"gpt-4o","messages":[{"role":"user","content":"q"}]})"},
       {"POST", "/v1/chat/completions", R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"q"}]})"},
       1,
       {{"provider", R"("proxy")"}},
       true,
       Sse({R"(data: {"id":"c","model":"gpt-4o","choices":[{"index":0,"delta":{"content":"par"},"finish_reason":null}]})",
            R"(data: {"id":"c","model":"gpt-4o","choices":[{"index":0,"delta":{"content":"lost"},"finish_reason":null}]})"}),
       "lost",
       {"user_message", R"(assistant_message "par")", R"(error "SSE stream read error: )"},
       "",
       {{"GET", "/v1/models?x=1", ""},
        {"POST", "/v1/embeddings", R"({"input":"abc"})"},
        {"GET", "/v1/chat/completions", ""}}},
      {"gemini",
       GeminiAdapterFactory,
       "",
       "gemini",
       {"POST", "/v1beta/models/gemini-2.5-pro:generateContent", "{}"},
       // An unreadable request makes no event of its own.
       {"POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", "not json"},
       0,
       {},
       true,
       Sse({R"(data: {"candidates":[{"content":{"parts":[{"text":"partial "}]}}]})",
            R"(data: {"candidates":[{"content":{"parts":[{"text":"never seen"}]}}]})"}),
       "never",
       // No model: the request was unreadable.
       {R"(assistant_message "partial " {})", R"(error "SSE stream read error: )"},
       "",
       {{"GET", "/v1beta/models?pageSize=5", ""}}},
      {"antigravity",
       AntigravityAdapterFactory,
       "/",
       "antigravity",
       {"POST", "/v1internal:generateContent", R"({"model":"m"})"},
       {"POST", "/v1internal:streamGenerateContent?alt=sse", R"({"model":"m"})"},
       1,
       {{"model", R"("m")"}, {"provider", R"("antigravity")"}},
       true,
       "data: {\"text\":\"partial\"}\n\ndata: {\"text\":\"lost\"}\n",
       "lost",
       {R"(user_message "" {"model":"m","provider":"antigravity"})",
        R"(assistant_message "partial" {"model":"m","provider":"antigravity"})", R"(error "SSE stream read error: )"},
       R"({"model":"m","provider":"antigravity"})",
       {{"POST", "/v1internal:countTokens", R"({"contents":[{"parts":[{"text":"x"}]}]})"},
        {"GET", "/v1internal:loadCodeAssist?x=1", ""}}},
      {"responses",
       ResponsesAdapterFactory,
       "",
       "codex",
       {"POST", "/v1/responses", R"({"input":"x"})"},
       {"POST", "/v1/responses", R"({"input":"cut"})"},
       1,
       {},
       false,
       Sse({R"(data: {"type":"response.output_text.delta","delta":"part"})",
            R"(data: {"type":"response.output_text.delta","delta":"ial"})",
            R"(data: {"type":"response.completed","response":{}})"}),
       "ial",
       {"user_message", R"(error "SSE stream read error: )"},
       " -",
       {{"GET", "/v1/models?x=1", ""}}},
  };
  return cases;
}

class SharedAdapterCases : public ::testing::TestWithParam<AdapterCase> {
 protected:
  SharedAdapterCases()
      : upstream_([](const UpstreamRequestRecord&) { return UpstreamReply::json(200, "{}"); },
                  FakeUpstream::Options{false, {}}) {}

  // A fresh session each time: a repeated turn would otherwise make no
  // event of its own.
  std::unique_ptr<Adapter> Make(const std::string& target, std::shared_ptr<UpstreamClient> client) {
    return GetParam().factory().make(
        AdapterContext{"proxy", target, "", sink_, std::move(client), std::make_shared<SessionState>()});
  }

  RecordingWriter Send(const Endpoint& e, Adapter* adapter = nullptr) {
    std::unique_ptr<Adapter> own;
    if (!adapter) {
      own = Make(upstream_.origin() + GetParam().target_path, client_);
      adapter = own.get();
    }
    Request r = MakeRequest(e.method, e.target, e.body, {{"Content-Type", "application/json"}});
    RecordingWriter w;
    RunSync(adapter->HandleRequest(w, r));
    return w;
  }

  // Every waiting event, each checked for the adapter's agent type.
  std::vector<AIEvent> Events() {
    auto evs = DrainEvents(*sink_->Channel());
    for (const auto& ev : evs) EXPECT_EQ(ev.AgentType, GetParam().agent_type) << Describe(ev);
    return evs;
  }

  FakeUpstream upstream_;
  std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
  std::shared_ptr<UpstreamClient> client_ = std::make_shared<UpstreamClient>();
};

TEST_P(SharedAdapterCases, UnreachableUpstreamIs502AndAnErrorEvent) {
  const auto& a = GetParam();
  struct Case {
    const char* name;
    std::function<RecordingWriter()> send;
  };
  const Case cases[] = {
      // Nothing listens on port 1.
      {"refused", [&] { return Send(a.turn, Make("http://127.0.0.1:1" + a.target_path, client_).get()); }},
      {"reset",
       [&] {
         upstream_.set_handler([](const UpstreamRequestRecord&) { return ResetReply(); });
         return Send(a.turn);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = c.send();
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "upstream request failed\n");
    auto evs = Events();
    ASSERT_EQ(evs.size(), a.turn_events + 1);
    EXPECT_EQ(evs.back().EventKind, "error");
    EXPECT_TRUE(evs.back().Content.starts_with("upstream request failed: ")) << evs.back().Content;
    if (a.error_metadata.empty() && a.exact_error_metadata) {
      EXPECT_FALSE(evs.back().Metadata.has_value());
    }
  }
}

TEST_P(SharedAdapterCases, UpstreamErrorStatusIsRelayedAndReported) {
  const auto& a = GetParam();
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}})"},
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {500, "upstream exploded"},
      {401, R"({"error":{"message":"status 401","type":"x","code":null}})"},
      {503, R"({"error":{"message":"status 503","type":"x","code":null}})"},
      {429, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})"},
      {429, R"({"error":{"code":429}})"},
      {429, R"({"error":{"message":"Rate limit reached"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    upstream_.set_handler([c](const UpstreamRequestRecord&) {
      auto r = UpstreamReply::json(c.status, c.body);
      r.headers.push_back({"Retry-After", "7"});
      return r;
    });
    auto w = Send(a.turn);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Retry-After"), "7");
    auto evs = Events();
    ASSERT_EQ(evs.size(), a.turn_events + 1);
    const AIEvent& err = evs.back();
    EXPECT_EQ(err.EventKind, "error");
    EXPECT_EQ(err.Content, c.body);
    ASSERT_TRUE(err.Metadata);
    auto want = a.error_metadata;
    want["status_code"] = std::to_string(c.status);
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : *err.Metadata) {
      if (a.exact_error_metadata || want.contains(k)) got[k] = json::dump(v);
    }
    EXPECT_EQ(got, want) << DescribeMetadata(err.Metadata);
  }
}

TEST_P(SharedAdapterCases, CutStreamIsRelayedBrokenThenReported) {
  const auto& a = GetParam();
  const std::size_t cut = a.stream.find(a.cut_before);
  ASSERT_NE(cut, std::string::npos);
  upstream_.set_handler([stream = a.stream, cut](const UpstreamRequestRecord&) {
    auto r = UpstreamReply::text(200, stream, "text/event-stream");
    r.cut_body_after = cut;
    return r;
  });
  auto w = Send(a.stream_turn);
  // The agent gets what arrived and a broken transfer, never a stream that
  // looks complete.
  EXPECT_TRUE(w.aborted);
  EXPECT_TRUE(a.stream.substr(0, cut).starts_with(w.body)) << w.body;
  auto evs = Describe(Events());
  ASSERT_EQ(evs.size(), a.cut_events.size()) << ::testing::PrintToString(evs);
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EXPECT_TRUE(evs[i].starts_with(a.cut_events[i])) << evs[i];
  }
  EXPECT_TRUE(evs.back().ends_with(a.cut_error_suffix)) << evs.back();
}

TEST_P(SharedAdapterCases, OtherRequestsPassThroughWithoutEvents) {
  const auto& a = GetParam();
  upstream_.set_handler([](const UpstreamRequestRecord& r) {
    return UpstreamReply::json(200, R"({"method":")" + r.method + R"(","target":")" + r.target + R"(","len":)" +
                                        std::to_string(r.body.size()) + "}");
  });
  for (const auto& e : a.pass_through) {
    SCOPED_TRACE(e.method + " " + e.target);
    auto w = Send(e);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"method":")" + e.method + R"(","target":")" + e.target + R"(","len":)" +
                          std::to_string(e.body.size()) + "}");
  }
  EXPECT_TRUE(Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Adapters, SharedAdapterCases, ::testing::ValuesIn(Adapters()),
                         [](const ::testing::TestParamInfo<AdapterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brelvox::proxy::testing
