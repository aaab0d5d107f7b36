#include "taskgen/chat_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "proxy/log_capture.h"
#include "support/http_wire.h"
#include "support/fake_chat_server.h"
#include "taskgen/attempt_context.h"
#include "taskgen/provider_error.h"

namespace brelvox::taskgen {
namespace {

using namespace std::chrono_literals;
using proxy::testing::LogCapture;
using test::ChatAnswer;
using test::FakeChatServer;

constexpr auto kWait = 30s;
const std::string kUsage = R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120})";

std::string usageWith(std::string_view details) {
  return fmt::format(R"({{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{}}})",
                     details);
}

std::string choiceBody(std::string_view message, std::string_view extra = "") {
  return fmt::format(R"({{"choices":[{{"index":0,"message":{}}}]{}}})", message, extra);
}

class ChatClientTest : public ::testing::Test {
 protected:
  Client make(std::string key = "sk-test", std::string model = "gpt-4o") {
    auto c = NewClientWithBaseURL(key, model, server.base_url());
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }

  FakeChatServer server;
};

TEST_F(ChatClientTest, EveryOutcomeOfOneExchange) {
  const std::string cachedWarn = "provider cached token usage unavailable";
  const std::string negativeWarn = "provider token usage unavailable";
  ChatAnswer earlyClose = ChatAnswer::content(R"({"a":1})", kUsage);
  earlyClose.close_after = 10;
  ChatAnswer gzipped = ChatAnswer::content(R"({"a":1})", kUsage);
  gzipped.gzip = true;
  ChatAnswer chunked = ChatAnswer::content(R"({"a":1})", kUsage);
  chunked.chunked = true;
  chunked.pieces = {{chunked.body.substr(0, 7), 0ms}, {chunked.body.substr(7), 20ms}};
  ChatAnswer oversized = ChatAnswer::json(200, "");
  oversized.chunked = true;
  for (int i = 0; i < 33; ++i) oversized.pieces.push_back({std::string(1 << 20, ' '), 0ms});

  struct Case {
    const char* name;
    ChatAnswer answer;
    std::string cls;  // "" for success
    std::string operation;
    ChatUsage usage;
    bool known;
    std::string warning;
    std::string content = "";
  };
  const ChatUsage reported{100, 0, 20};
  const ChatUsage none{};
  // A member no reader asks for: stepped over, never built.
  const std::string padding = [] {
    std::string p = "0";
    for (int i = 0; i < (1 << 20); ++i) p += ",0";
    return p;
  }();
  const Case cases[] = {
      {"no usage", ChatAnswer::content(R"({"a":1})"), "", "", none, false, "", R"({"a":1})"},
      {"usage with cached", ChatAnswer::content(R"({"a":1})", usageWith(R"({"cached_tokens":30})")), "", "",
       {100, 30, 20}, true, ""},
      {"cached above prompt", ChatAnswer::content("{}", usageWith(R"({"cached_tokens":150})")), "", "", reported,
       false, cachedWarn},
      {"cached negative", ChatAnswer::content("{}", usageWith(R"({"cached_tokens":-1})")), "", "", reported, false,
       cachedWarn},
      {"cached fractional", ChatAnswer::content("{}", usageWith(R"({"cached_tokens":1.5})")), "", "", reported,
       false, cachedWarn},
      {"details a text", ChatAnswer::content("{}", usageWith(R"("30")")), "", "", reported, false, cachedWarn},
      {"details null", ChatAnswer::content("{}", usageWith("null")), "", "", reported, true, ""},
      {"details without cached", ChatAnswer::content("{}", usageWith("{}")), "", "", reported, true, ""},
      {"negative prompt tokens", ChatAnswer::content("{}", R"({"prompt_tokens":-5,"completion_tokens":20})"), "", "",
       {0, 0, 20}, false, negativeWarn},
      {"blanks kept", ChatAnswer::content(" {\"a\":1} \n", kUsage), "", "", reported, true, "", " {\"a\":1} \n"},
      {"gzip", gzipped, "", "", reported, true, "", R"({"a":1})"},
      {"chunked", chunked, "", "", reported, true, "", R"({"a":1})"},
      {"error member null", ChatAnswer::json(200, choiceBody(R"({"content":"{}"})", R"(,"error":null)")), "", "",
       none, false, ""},
      {"blank content", ChatAnswer::content(" \n", kUsage), "empty_response", "chat completion message", reported,
       true, ""},
      {"null content", ChatAnswer::json(200, choiceBody(R"({"content":null})", ",\"usage\":" + kUsage)),
       "empty_response", "chat completion message", reported, true, ""},
      {"refusal beside content",
       ChatAnswer::json(200, choiceBody(R"({"content":"{}","refusal":"no"})", ",\"usage\":" + kUsage)), "refusal",
       "chat completion refusal", reported, true, ""},
      {"refusal not a text", ChatAnswer::json(200, choiceBody(R"({"content":"{}","refusal":7})")), "", "", none,
       false, ""},
      {"content not JSON", ChatAnswer::content("sure! {", kUsage), "invalid_json", "chat completion", reported, true,
       ""},
      {"status 500", ChatAnswer::json(500, choiceBody(R"({"content":"{}"})", ",\"usage\":" + kUsage)), "http",
       "chat completion HTTP response", none, false, ""},
      {"status 201", ChatAnswer::json(201, choiceBody(R"({"content":"{}"})")), "http",
       "chat completion HTTP response", none, false, ""},
      {"redirect not followed", ChatAnswer::redirect("/v1/chat/completions"), "http",
       "chat completion HTTP response", none, false, ""},
      {"body not JSON", ChatAnswer::json(200, "<html>"), "response_envelope", "decode response", none, false, ""},
      {"content an array", ChatAnswer::json(200, choiceBody(R"({"content":["x"]})")), "response_envelope",
       "decode response", none, false, ""},
      {"fractional tokens",
       ChatAnswer::json(200, choiceBody(R"({"content":"{}"})", R"(,"usage":{"prompt_tokens":1.5})")),
       "response_envelope", "decode response", none, false, ""},
      {"error object", ChatAnswer::json(200, choiceBody(R"({"content":"{}"})", R"(,"error":{"message":"sk-leak"})")),
       "response_envelope", "provider error response", none, false, ""},
      {"error a text", ChatAnswer::json(200, choiceBody(R"({"content":"{}"})", R"(,"error":"bad")")),
       "response_envelope", "decode response", none, false, ""},
      {"no choices", ChatAnswer::json(200, R"({"usage":)" + kUsage + "}"), "response_envelope",
       "chat completion response", none, false, ""},
      {"empty choices", ChatAnswer::json(200, R"({"choices":[]})"), "response_envelope", "chat completion response",
       none, false, ""},
      {"a large unread member", ChatAnswer::json(200, R"({"padding":[)" + padding + R"(],"choices":[{"message":{"content":"{\"a\":1}"}}],"usage":)" + kUsage + "}"),
       "", "", reported, true, "", R"({"a":1})"},
      {"names in other cases", ChatAnswer::json(200, R"({"CHOICES":[{"Message":{"CONTENT":"{}"}}],"Usage":)" + kUsage + "}"),
       "", "", reported, true, "", "{}"},
      {"a later choice of the wrong type", ChatAnswer::json(200, R"({"choices":[{"message":{"content":"{}"}},7]})"),
       "response_envelope", "decode response", none, false, ""},
      {"a later content of the wrong type",
       ChatAnswer::json(200, R"({"choices":[{"message":{"content":"{}"}},{"message":{"content":{"x":1}}}]})"),
       "response_envelope", "decode response", none, false, ""},
      {"body cut short", earlyClose, "response_envelope", "read response", none, false, ""},
      {"body over the cap", oversized, "response_envelope", "read response", none, false, ""},
  };
  Client client = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    server.play({c.answer});
    ChatResult r = client.ChatJSONOnceWithUsage(Context::background(), "sys", "usr", 0);
    if (c.cls.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->text();
      if (!c.content.empty()) {
        EXPECT_EQ(r.content, c.content);
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(ProviderErrorClass(*r.error), c.cls);
      EXPECT_EQ(ProviderErrorOperation(*r.error), c.operation);
      EXPECT_EQ(r.error->text(), c.operation + " failed (" + c.cls + ")");
      EXPECT_TRUE(r.content.empty());
    }
    EXPECT_EQ(r.usage, c.usage);
    EXPECT_EQ(r.usageKnown, c.known);
    EXPECT_EQ(logs.has(cachedWarn), c.warning == cachedWarn);
    EXPECT_EQ(logs.has(negativeWarn), c.warning == negativeWarn);
    for (const auto& e : logs.entries()) {
      for (const auto& a : e.attrs) EXPECT_EQ(e.attr(a.key).find("sk-"), std::string::npos) << e.message;
    }
  }
}

TEST_F(ChatClientTest, SendingFailsAsTransport) {
  server.stop();
  Client client = make();
  ChatResult r = client.ChatJSONOnceWithUsage(Context::background(), "s", "u", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "send request failed (transport)");
  EXPECT_FALSE(r.usageKnown);
}

TEST_F(ChatClientTest, RetriesStopOnPermanentFailures) {
  LogCapture logs;
  server.play({ChatAnswer::json(401, R"({"error":{"message":"bad key"}})")});
  ChatResult r = make().ChatJSONWithUsage(Context::background(), "s", "u", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(r.error->text(), "chat completion failed (http)");
  EXPECT_TRUE(ProviderErrorPermanent(*r.error));
  EXPECT_EQ(ProviderErrorHTTPStatusClass(*r.error), "401");
  auto warned = logs.find("permanent provider failure stopped retries");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attr("provider"), "openai");
  EXPECT_EQ(warned[0].attr("operation"), "chat completion HTTP response");
  EXPECT_EQ(warned[0].attr("status_class"), "401");
  EXPECT_EQ(warned[0].attr("attempt"), "1");
}

TEST_F(ChatClientTest, ThreeInvalidAnswersSumTheirUsage) {
  const std::string usage = R"({"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":2}})";
  server.set_default(ChatAnswer::content("not json", usage));
  ChatResult r = make().ChatJSONWithUsage(Context::background(), "s", "u", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(r.error->text(), "chat completion failed after 3 attempts (invalid_json)");
  EXPECT_EQ(ProviderErrorAttempts(*r.error), 3);
  EXPECT_EQ(r.usage, (ChatUsage{30, 6, 15}));
  EXPECT_TRUE(r.usageKnown);
}

TEST_F(ChatClientTest, TemporaryFailuresAreTriedAgainWithoutABudget) {
  server.play({ChatAnswer::json(500, "{}"), ChatAnswer::json(429, "{}"), ChatAnswer::content(R"({"ok":true})", kUsage)});
  ChatResult r = make().ChatJSONWithUsage(Context::background(), "s", "u", 0);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.content, R"({"ok":true})");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(r.usage, (ChatUsage{100, 0, 20}));
  EXPECT_FALSE(r.usageKnown);  // the failures reported none
  auto text = make().ChatJSON(Context::background(), "s", "u");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
}

TEST_F(ChatClientTest, TheBudgetShrinksAcrossRequests) {
  struct Case {
    const char* name;
    std::vector<ChatAnswer> answers;
    std::vector<std::string> budgets;  // max_completion_tokens sent, per request
    std::string error;
  };
  auto invalid = [](int completion) {
    return ChatAnswer::content("nope", fmt::format(R"({{"prompt_tokens":1,"completion_tokens":{}}})", completion));
  };
  const Case cases[] = {
      {"second request gets the rest", {invalid(600), invalid(400)}, {"1000", "400"},
       "chat completion failed after 2 attempts (invalid_json)"},
      {"three requests", {invalid(100), invalid(100), invalid(100)}, {"1000", "900", "800"},
       "chat completion failed after 3 attempts (invalid_json)"},
      {"unknown usage empties it", {ChatAnswer::json(500, "{}")}, {"1000"}, "chat completion failed (http)"},
      {"nothing used", {invalid(0), ChatAnswer::content("{}", kUsage)}, {"1000", "1000"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer s;
    s.play(c.answers);
    auto client = NewClientWithBaseURL("", "gpt-4o", s.base_url());
    ChatResult r = client->ChatJSONWithUsage(Context::background(), "s", "u", 1000);
    EXPECT_EQ(r.ok(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error->text(), c.error);
    }
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), c.budgets.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      auto body = json::parse(reqs[i].body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["max_completion_tokens"].dump(), c.budgets[i]);
    }
  }
}

TEST_F(ChatClientTest, RequestBytes) {
  struct Case {
    const char* name;
    std::string key;
    std::string model;
    std::function<Status(const Client&)> call;
    std::string body;
  };
  auto once = [](std::int64_t max) {
    return [max](const Client& c) -> Status {
      c.ChatJSONOnceWithUsage(Context::background(), "sys", "usr <&>", max);
      return {};
    };
  };
  const std::string msgs =
      R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"usr \u003c\u0026\u003e"}])";
  const Case cases[] = {
      {"json object", "sk-test", "gpt-4o", once(0),
       R"({"model":"gpt-4o",)" + msgs + R"(,"response_format":{"type":"json_object"}})"},
      {"budget and effort", "sk-test", "GPT-5", once(70),
       R"({"model":"GPT-5",)" + msgs +
           R"(,"response_format":{"type":"json_object"},"max_completion_tokens":70,"reasoning_effort":"minimal"})"},
      {"schema", "", "gpt-5.2",
       [](const Client& c) -> Status {
         c.ChatJSONSchemaOnceWithUsage(Context::background(), "sys", "usr <&>", 0, "review",
                                       " { \"type\" : \"object\" } ");
         return {};
       },
       R"({"model":"gpt-5.2",)" + msgs +
           R"(,"response_format":{"type":"json_schema","json_schema":{"name":"review","strict":true,"schema":{"type":"object"}}},"reasoning_effort":"low"})"},
      {"plain text", "sk-test", "gpt-5",
       [](const Client& c) -> Status {
         auto r = c.ChatText(Context::background(), "sys", "usr <&>");
         if (!r) return fail(r.error());
         return {};
       },
       R"({"model":"gpt-5",)" + msgs + "}"},
      {"empty model", "sk-test", "", once(0),
       R"({"model":"gpt-4o",)" + msgs + R"(,"response_format":{"type":"json_object"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer s;
    auto client = NewClientWithBaseURL(c.key, c.model, s.base_url() + "//");
    ASSERT_TRUE(client);
    EXPECT_TRUE(c.call(*client));
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), c.key.empty() ? "" : "Bearer " + c.key);
    EXPECT_FALSE(test::has_header(reqs[0].headers, "Expect"));
  }
}

TEST(ReasoningEffort, ByModelName) {
  const std::pair<std::string, std::string> cases[] = {
      {"gpt-5", "minimal"}, {" GPT-5 ", "minimal"}, {"gpt-5-mini", "minimal"}, {"gpt-5.1", "low"},
      {"gpt-5.2", "low"},   {"gpt-4o", ""},         {"gpt-50", ""},            {"gpt-5mini", ""},
  };
  for (const auto& [model, effort] : cases) EXPECT_EQ(jsonReasoningEffort(model), effort) << model;
}

TEST_F(ChatClientTest, RefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string key;
    std::string schemaName;
    std::string schema;
    std::string error;
  };
  const Case cases[] = {
      {"key with CR LF", "sk\r\nX-Injected: 1", "n", "{}", "create request failed (response_envelope)"},
      {"blank schema name", "k", " ", "{}", "structured output schema failed (validation)"},
      {"schema not JSON", "k", "n", "{type:", "structured output schema failed (validation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatResult r = make(c.key).ChatJSONSchemaOnceWithUsage(Context::background(), "s", "u", 0, c.schemaName, c.schema);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->text(), c.error);
    EXPECT_FALSE(r.usageKnown);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ChatClient, BaseURLRules) {
  for (std::string bad : {"http://api.example.com/v1", "https://h/v1?", "https://u:p@h/v1", "https://h/v1#x"}) {
    EXPECT_FALSE(NewClientWithBaseURL("k", "m", bad)) << bad;
  }
  auto def = NewClientWithBaseURL("k", "", " ");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->baseURL(), "https://api.openai.com/v1");
  EXPECT_EQ(def->model(), "gpt-4o");
}

TEST(CachedPromptTokens, Rule) {
  struct Case {
    std::string raw;
    std::int64_t prompt;
    std::int64_t tokens;
    bool sound;
  };
  const Case cases[] = {
      {"", 10, 0, true},           {"null", 10, 0, true},          {"{}", 10, 0, true},
      {R"({"cached_tokens":null})", 10, 0, true},                  {R"({"cached_tokens":10})", 10, 10, true},
      {R"({"cached_tokens":11})", 10, 0, false},                   {R"({"cached_tokens":-1})", 10, 0, false},
      {R"({"Cached_Tokens":4})", 10, 4, true},                     {R"({"cached_tokens":"4"})", 10, 0, false},
      {"[]", 10, 0, false},        {R"("x")", 10, 0, false},       {R"({"cached_tokens":2.0})", 10, 0, false},
  };
  for (const auto& c : cases) {
    auto got = parseCachedPromptTokens(c.raw, c.prompt);
    EXPECT_EQ(got.tokens, c.tokens) << c.raw;
    EXPECT_EQ(got.sound, c.sound) << c.raw;
  }
}

TEST_F(ChatClientTest, FirstResponseLimitCoversTheWholeBody) {
  ChatAnswer slow = ChatAnswer::content("{}", kUsage);
  slow.pieces = {{slow.body.substr(0, 5), 0ms}};  // headers and a little, then nothing
  slow.content_length = slow.body.size();
  slow.stall = true;
  server.set_default(slow);
  auto [attempt, cancel] = ProviderAttemptContext(Context::background(), 0ns, 1, 300ms);
  LogCapture logs;
  ChatResult r = make().ChatJSONWithUsage(attempt, "s", "u", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ProviderErrorClass(*r.error), "timeout");
  EXPECT_EQ(server.requests().size(), 1u);  // a time-out is not retried
  auto inner = r.error->as<ProviderError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(ProviderErrorOperation(*inner->cause), "await first provider response");
  EXPECT_TRUE(logs.has("[FIX:provider-first-response-timeout] provider first response timed out"));
  cancel();
}

TEST_F(ChatClientTest, AnAttemptDeadlineIsNotAFirstResponseTimeout) {
  ChatAnswer never;
  never.header_delay = 10min;
  server.set_default(never);
  auto [attempt, cancel] = ProviderAttemptContext(Context::background(), 200ms, 1, 10min);
  ChatResult r = make().ChatJSONOnceWithUsage(attempt, "s", "u", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "send request failed (transport)");
  EXPECT_TRUE(r.error->is(kDeadlineExceeded));
  cancel();
}

TEST_F(ChatClientTest, ALimitPassingAfterAnotherRequestCompletedIsNoFirstResponseTimeout) {
  server.set_handler([](const test::ChatRecord& rec) {
    if (rec.body.find("slow") == std::string::npos) return ChatAnswer::content("{}", kUsage);
    ChatAnswer stuck = ChatAnswer::content("{}", kUsage);
    stuck.header_delay = 10min;
    return stuck;
  });
  Client client = make();
  auto [attempt, cancel] = ProviderAttemptContext(Context::background(), 0ns, 1, 2s);
  ChatResult slow;
  std::thread t([&, ctx = attempt] { slow = client.ChatJSONOnceWithUsage(ctx, "s", "slow", 0); });
  ASSERT_TRUE(server.wait_for(1, kWait));
  ChatResult fast = client.ChatJSONOnceWithUsage(attempt, "s", "fast", 0);
  t.join();
  EXPECT_TRUE(fast.ok());
  ASSERT_FALSE(slow.ok());
  if (fast.ok() && server.requests().size() == 2u) {
    // The fast answer was in before the slow request's limit passed.
    EXPECT_EQ(slow.error->text(), "send request failed (transport)");
  }
  // Later requests of the attempt run without the limit.
  EXPECT_EQ(std::get<2>(providerRequestContext(attempt)), nullptr);
  cancel();
}

TEST_F(ChatClientTest, CancelEndsAHeldRequestAtOnce) {
  ChatAnswer never;
  never.header_delay = 10min;
  server.set_default(never);
  Client client = make();
  auto [ctx, cancel] = with_cancel(Context::background());
  ChatResult r;
  std::chrono::steady_clock::time_point returned;
  std::thread t([&, ctx = ctx] {
    r = client.ChatJSONWithUsage(ctx, "s", "u", 0);
    returned = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(server.wait_for(1, kWait));
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // Loose: the measured figure belongs to the benchmark.
  EXPECT_LT(returned - cancelled, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->is(kCanceled));
  EXPECT_EQ(ProviderErrorClass(*r.error), "transport");
  EXPECT_EQ(server.requests().size(), 1u);  // a cancelled caller is not retried
}

TEST_F(ChatClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  Client client = make();
  ASSERT_TRUE(client.ChatJSONOnceWithUsage(Context::background(), "s", "u", 0).ok());
  ASSERT_TRUE(client.ChatJSONOnceWithUsage(Context::background(), "s", "u", 0).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);

  // Concurrent requests each get a connection; later ones reuse them.
  ChatAnswer held = ChatAnswer::content("{}");
  held.header_delay = 300ms;
  server.set_default(held);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { ok += client.ChatJSONOnceWithUsage(Context::background(), "s", "u", 0).ok(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  const std::size_t opened = server.connections();
  EXPECT_LE(opened, 5u);
  server.set_default(ChatAnswer::content("{}"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.ChatJSONOnceWithUsage(Context::background(), "s", "u", 0).ok());
  EXPECT_EQ(server.connections(), opened);
}

TEST(FakeChatServer, AnswersOnlyTheChatPath) {
  FakeChatServer s;
  auto other = NewClientWithBaseURL("", "m", fmt::format("http://127.0.0.1:{}/v2", s.port()));
  ChatResult r = other->ChatJSONOnceWithUsage(Context::background(), "s", "u", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ProviderErrorHTTPStatusClass(*r.error), "4xx");
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].target, "/v2/chat/completions");
}

}  // namespace
}  // namespace brelvox::taskgen
