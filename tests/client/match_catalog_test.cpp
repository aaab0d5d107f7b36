#include "client/match_catalog.h"

#include <gtest/gtest.h>

#include "support/fake_master.h"

namespace brelvox::client {
namespace {

using test::FakeMaster;
using test::Reply;

constexpr std::string_view kOriginError = "server URL must be a credential-free HTTP(S) origin";

TEST(MatchCatalog, OriginRules) {
  struct Case {
    std::string url;
    std::string want;  // the client's ServerURL, or empty for a refusal
  } cases[] = {
      {"https://master.example", "https://master.example"},
      {"  https://master.example:8443/  ", "https://master.example:8443"},
      {"HTTP://Master.Example", "http://Master.Example"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://master.example/api", ""},
      {"https://master.example/?x=1", ""},
      {"https://master.example/#top", ""},
      {"https://user:pw@master.example", ""},
      {"https://user@master.example", ""},
      {"ftp://master.example", ""},
      {"https://", ""},
      {"master.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto client = NewMatchCatalogClient(c.url, "tok");
    if (c.want.empty()) {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().text(), kOriginError) << c.url;
    } else {
      ASSERT_TRUE(client) << c.url << ": " << client.error().text();
      EXPECT_EQ(client->ServerURL, c.want);
    }
  }
  auto blank = NewMatchCatalogClient("https://master.example", " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "authentication token is required");
}

TEST(MatchCatalog, ListsRowsInTheServersOrder) {
  FakeMaster master;
  master.route("GET", "/api/matches", [](const test::ReceivedRequest&) {
    return Reply::json(200, R"({"matches":[
      {"id":"m2","name":"Second","connection_mode":"ws","lifecycle":"open","player_count":1,"max_players":4,
       "private":true,"match_mode":"waves","extra":1},
      {"id":"m1","name":"First","connection_mode":"ws","lifecycle":"running","player_count":0,"max_players":2,
       "private":false,"match_mode":"classic"}],"total":2})");
  });
  auto client = NewMatchCatalogClient(master.base_url() + "/", "tok");
  ASSERT_TRUE(client);
  auto rows = client->ListAvailableMatches(Context::background());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (AvailableMatch{"m2", "Second", "ws", "open", 1, 4, true, "waves"}));
  EXPECT_EQ((*rows)[1].id, "m1");

  auto reqs = master.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/matches?view=available");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
}

TEST(MatchCatalog, StatusAndDecodeFailures) {
  FakeMaster master;
  auto client = NewMatchCatalogClient(master.base_url(), "tok");
  ASSERT_TRUE(client);
  struct Case {
    Reply reply;
    std::string want;  // error prefix; empty: no rows, no error
    int status = 0;    // expected MatchCatalogHTTPError
  } cases[] = {
      {Reply::text(401, "token expired"), "match catalog failed (HTTP 401)", 401},
      {Reply::text(500, std::string(10000, 'x')), "match catalog failed (HTTP 500)", 500},
      {Reply::text(204, ""), "decode match catalog response: ", 0},
      {Reply::json(200, R"({"matches":{}})"), "decode match catalog response: ", 0},
      {Reply::json(200, R"({"matches":[{"player_count":"1"}]})"), "decode match catalog response: ", 0},
      {Reply::json(200, R"({"matches":[]})"), "", 0},
      {Reply::json(200, R"({"matches":null})"), "", 0},
      {Reply::json(200, "{}"), "", 0},
  };
  for (const auto& c : cases) {
    master.route("GET", "/api/matches", [=](const test::ReceivedRequest&) { return c.reply; });
    auto rows = client->ListAvailableMatches(Context::background());
    if (c.want.empty()) {
      ASSERT_TRUE(rows) << rows.error().text();
      EXPECT_TRUE(rows->empty());
      continue;
    }
    ASSERT_FALSE(rows) << c.reply.body;
    EXPECT_TRUE(rows.error().text().starts_with(c.want)) << rows.error().text();
    const auto* http = rows.error().as<MatchCatalogHTTPError>();
    if (c.status) {
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->StatusCode, c.status);
      EXPECT_EQ(rows.error().text(), c.want);  // the body is not shown
    } else {
      EXPECT_EQ(http, nullptr);
    }
  }
}

TEST(MatchCatalog, WebSocketURL) {
  struct Case {
    std::string server, id, want;
  } cases[] = {
      {"https://master.example", "m1", "wss://master.example/ws/m1"},
      {"http://127.0.0.1:8080/", "m1", "ws://127.0.0.1:8080/ws/m1"},
      {"HTTPS://master.example:8443", " a/b c;d,e?f ", "wss://master.example:8443/ws/a%2Fb%20c%3Bd%2Ce%3Ff"},
      {"https://master.example", "x-_.~$&+:=@y", "wss://master.example/ws/x-_.~$&+:=@y"},
  };
  for (const auto& c : cases) {
    auto url = BuildMatchWebSocketURL(c.server, c.id);
    ASSERT_TRUE(url) << c.server << ": " << url.error().text();
    EXPECT_EQ(*url, c.want);
  }
  auto blank = BuildMatchWebSocketURL("https://master.example", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "match ID is required");
  auto bad = BuildMatchWebSocketURL("https://master.example/x", "m1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kOriginError);
}

}  // namespace
}  // namespace brelvox::client
