#include "client/ws_ticket.h"

#include <gtest/gtest.h>

#include "support/fake_master.h"

namespace brelvox::client {
namespace {

using namespace std::chrono_literals;
using test::FakeMaster;
using test::Reply;

TEST(WSTicket, Answers) {
  FakeMaster master;
  struct Case {
    Reply reply;
    std::string want;  // a ticket, or the start of an error
    bool ok;
  } cases[] = {
      {Reply::json(200, R"({"ticket":"tk-1","expires_in":30})"), "tk-1", true},
      {Reply::json(200, "{}"), "", true},
      {Reply::json(200, R"({"ticket":null})"), "", true},
      {Reply::json(200, R"({"ticket":7})"), "decode ws-ticket response: ", false},
      {Reply::json(200, "<html>"), "decode ws-ticket response: ", false},
      {Reply::json(201, R"({"ticket":"x"})"), "ws-ticket failed (HTTP 201)", false},
      {Reply::text(401, "unauthorized"), "ws-ticket failed (HTTP 401)", false},
  };
  for (const auto& c : cases) {
    master.route("POST", "/api/auth/ws-ticket", [=](const test::ReceivedRequest&) { return c.reply; });
    auto t = FetchWSTicket(master.base_url(), "tok");
    if (c.ok) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(*t, c.want);
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().text().starts_with(c.want)) << t.error().text();
    }
  }
  auto reqs = master.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/ws-ticket");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].body, "");
}

TEST(WSTicket, SilentServerHitsTheLimit) {
  FakeMaster master;
  master.route("POST", "/api/auth/ws-ticket", [](const test::ReceivedRequest&) { return Reply::never(); });
  auto start = std::chrono::steady_clock::now();
  auto t = FetchWSTicketContext(Context::background(), master.base_url(), "tok", 300ms);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("ws-ticket request: ")) << t.error().text();
  EXPECT_TRUE(is(t.error(), kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WSTicket, CallerCancellation) {
  FakeMaster master;
  master.route("POST", "/api/auth/ws-ticket", [](const test::ReceivedRequest&) { return Reply::never(); });
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto t = FetchWSTicketContext(ctx, master.base_url(), "tok");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with("ws-ticket request: ")) << t.error().text();
  EXPECT_TRUE(is(t.error(), kCanceled));
}

}  // namespace
}  // namespace brelvox::client
