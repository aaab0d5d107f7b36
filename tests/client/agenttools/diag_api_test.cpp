// The diagnostic endpoints against the fake master: answers, status errors
// with their body excerpts, lenient decoding, and where the token may go.

#include "client/agenttools/diag_api.h"

#include <gtest/gtest.h>

#include "support/fake_diag_api.h"
#include "support/fake_master.h"

namespace brelvox::client::agenttools {
namespace {

TEST(ReadErrBodyTest, FirstBytesTrimmed) {
  EXPECT_EQ(readErrBody(""), "");
  EXPECT_EQ(readErrBody("  \n denied \n"), "denied");
  // Cut first, then trimmed: the blanks at the cut go too.
  EXPECT_EQ(readErrBody(std::string(509, 'x') + "   tail"), std::string(509, 'x'));
  EXPECT_EQ(readErrBody(std::string(600, 'y')).size(), 512u);
}

TEST(DiagAPITest, CreateSendsTheAgentWithTheTokenAndReadsTheAnswer) {
  test::FakeMaster master;
  test::FakeDiagAPI diag(master);
  auto got = createDiagMatch(Context::background(), master.base_url(), "tok-1", "claude");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->match_id, "diag-1");
  EXPECT_EQ(got->ws_url, master.ws_url(diag.ws_path()));
  auto reqs = master.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"agent":"claude"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST(DiagAPITest, CreateFailures) {
  struct Case {
    const char* name;
    test::Reply reply;
    std::string want;
    bool prefix = false;  // the cause's own text follows
  };
  const std::string long_body = std::string(520, 'e');
  const std::vector<Case> cases = {
      {"200 is not 201", test::Reply::json(200, R"({"match_id":"m","ws_url":"ws://x"})"),
       R"(server returned HTTP 200: {"match_id":"m","ws_url":"ws://x"})"},
      {"long error body cut to 512 bytes", test::Reply::text(500, long_body), "server returned HTTP 500: " +
                                                                                   std::string(512, 'e')},
      {"empty error body", test::Reply::text(403, ""), "server returned HTTP 403: "},
      {"escape sequences in the body", test::Reply::text(502, "\x1b[31mbad\x1b[0m gateway\n"),
       "server returned HTTP 502: bad gateway"},
      {"no ws_url", test::Reply::json(201, R"({"match_id":"m"})"), "server returned empty match_id/ws_url"},
      {"no match_id", test::Reply::json(201, R"({"ws_url":"ws://x"})"), "server returned empty match_id/ws_url"},
      {"not JSON", test::Reply::json(201, "<html>"), "decode response: ", true},
      {"wrong type", test::Reply::json(201, R"({"match_id":7,"ws_url":"ws://x"})"), "decode response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeMaster master;
    test::FakeDiagAPI diag(master);
    diag.set_create_reply(c.reply);
    auto got = createDiagMatch(Context::background(), master.base_url(), "tok", "claude");
    ASSERT_FALSE(got);
    if (c.prefix) {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(DiagAPITest, TheTokenGoesOverPlainHttpOnlyToLoopback) {
  for (const char* server : {"http://example.invalid", "http://10.0.0.1:8080", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(server);
    auto got = createDiagMatch(Context::background(), server, "tok", "claude");
    ASSERT_FALSE(got);
    auto back = readDiagEvents(Context::background(), server, "tok", "m");
    ASSERT_FALSE(back);
  }
  auto plain = createDiagMatch(Context::background(), "http://example.invalid", "tok", "claude");
  EXPECT_EQ(plain.error().text(), "refusing to send credentials over plain http to example.invalid");
}

TEST(DiagAPITest, ReadBackIsLenient) {
  struct Case {
    const char* name;
    std::string body;
    DiagEventsResponse want;
  };
  const std::vector<Case> cases = {
      {"whole answer with unknown members",
       R"({"match_id":"diag-1","count":3,"kinds":{"assistant_message":2,"tool_use":1},"agent_types":{"claude":3},)"
       R"("displayed":2,"filtered":1,"display_kinds":{"assistant_message":2},"extra":{"x":[1]},)"
       R"("events":[{"event_kind":"tool_use","agent_type":"claude","summary":"read TASK.md","automated":true,"id":9}]})",
       {.match_id = "diag-1",
        .count = 3,
        .kinds = {{"assistant_message", 2}, {"tool_use", 1}},
        .agent_types = {{"claude", 3}},
        .displayed = 2,
        .filtered = 1,
        .display_kinds = {{"assistant_message", 2}},
        .events = {{.event_kind = "tool_use", .agent_type = "claude", .summary = "read TASK.md", .automated = true}}}},
      {"no events, nulls", R"({"count":0,"kinds":null,"events":null})", {}},
      {"only the first value is read", R"({"count":1} {"count":2} trailing)", {.count = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeMaster master;
    test::FakeDiagAPI diag(master);
    diag.set_events_reply(test::Reply::json(200, c.body));
    auto got = readDiagEvents(Context::background(), master.base_url(), "tok", "diag-1");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(master.requests().back().header("Authorization"), "Bearer tok");
  }
}

TEST(DiagAPITest, ReadBackFailures) {
  test::FakeMaster master;
  test::FakeDiagAPI diag(master);
  diag.set_events_reply(test::Reply::text(404, "  no such match  "));
  auto got = readDiagEvents(Context::background(), master.base_url(), "tok", "diag-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "server returned HTTP 404: no such match");

  diag.set_events_reply(test::Reply::json(200, R"({"count":"many"})"));
  got = readDiagEvents(Context::background(), master.base_url(), "tok", "diag-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("decode response: ")) << got.error().text();

  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  diag.set_events_reply(std::nullopt);
  got = readDiagEvents(ctx, master.base_url(), "tok", "diag-1");
  ASSERT_FALSE(got);
}

}  // namespace
}  // namespace brelvox::client::agenttools
