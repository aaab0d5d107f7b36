#include <gtest/gtest.h>

#include "base/url.h"

namespace brelvox {
namespace {

TEST(Url, ParsesPartsAndWritesBack) {
  auto u = parse_url("HTTPS://User:p%40ss@Example.COM:8443/a%2Fb/c%20d?q=1&x#frag%20x");
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "Example.COM:8443");
  EXPECT_EQ(u->hostname(), "Example.COM");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a/b/c d");
  EXPECT_EQ(u->raw_path, "/a%2Fb/c%20d");
  EXPECT_EQ(u->escaped_path(), "/a%2Fb/c%20d");
  EXPECT_EQ(u->raw_query, "q=1&x");
  EXPECT_EQ(u->fragment, "frag x");
  EXPECT_EQ(u->request_uri(), "/a%2Fb/c%20d?q=1&x");
  EXPECT_EQ(u->to_string(), "https://User:p%40ss@Example.COM:8443/a%2Fb/c%20d?q=1&x#frag%20x");

  auto v6 = parse_url("ws://[::1]:8080/ws/m1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "8080");
  EXPECT_EQ(v6->request_uri(), "/ws/m1");

  struct RoundTrip {
    const char* in;
    const char* out;
  };
  const RoundTrip trips[] = {
      {"http://example.com", "http://example.com"},
      {"http://example.com/", "http://example.com/"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h?", "http://h?"},
      {"http://h#", "http://h"},
      {"http://@h/", "http://@h/"},
      {"/rel/path?x=1", "/rel/path?x=1"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"http://h/caf%C3%A9", "http://h/caf%C3%A9"},
  };
  for (const auto& t : trips) {
    auto p = parse_url(t.in);
    ASSERT_TRUE(p.has_value()) << t.in << ": " << p.error().text();
    EXPECT_EQ(p->to_string(), t.out) << t.in;
  }
  EXPECT_EQ(parse_url("http://h")->request_uri(), "/");
}

TEST(Url, RefusesLikeGo) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://h:8x0/", R"(parse "http://h:8x0/": invalid port ":8x0" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://a<b>@h/", R"(parse "http://a<b>@h/": net/url: invalid userinfo)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().text(), c.err);
  }
}

TEST(Url, HttpOrigin) {
  struct Ok {
    const char* in;
    const char* want;
  };
  const Ok oks[] = {
      {"http://example.com", "http://example.com"},
      {"  https://example.com:8443/ \n", "https://example.com:8443"},
      {"HTTP://Example.com", "http://Example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://[::1]:443", "https://[::1]:443"},
  };
  for (const auto& c : oks) {
    auto o = parse_http_origin(c.in);
    ASSERT_TRUE(o.has_value()) << c.in;
    EXPECT_EQ(*o, c.want);
  }
  auto url = parse_http_origin_url("https://m.example:9/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path, "");
  EXPECT_EQ(url->hostname(), "m.example");

  for (const char* bad :
       {"http://example.com/api", "http://example.com//", "http://example.com?x=1", "http://example.com/?",
        "http://example.com#f", "http://user@example.com", "http://user:pw@example.com", "http://@example.com",
        "ftp://example.com", "ws://example.com", "http://", "http:///path", "http:example.com", "example.com",
        "http://:80", "", "http://exa mple.com", "http://example.com:port"}) {
    auto o = parse_http_origin(bad);
    ASSERT_FALSE(o.has_value()) << bad;
    EXPECT_EQ(o.error().text(), kOriginError);
  }
}

TEST(Url, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://a.example", "https://A.example:443/x?y#z", true},
      {"wss://a.example/ws/1", "https://a.example", true},
      {"ws://a:80", "http://a/", true},
      {"http://[::1]:80", "ws://[::1]", true},
      {"ws://a", "https://a", false},
      {"https://a:8443", "https://a", false},
      {"http://a", "https://a", false},
      {"https://a.example", "https://a.example.evil", false},
      {"https://a.example@evil.com", "https://a.example", false},
      {"https://evil.com/a.example", "https://a.example", false},
      {"", "", false},
      {"a.example", "a.example", false},
      {"mailto:x", "mailto:x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(Url, EscapingLikeGo) {
  EXPECT_EQ(path_escape("a/b c;d,e?f#g%h"), "a%2Fb%20c%3Bd%2Ce%3Ff%23g%25h");
  EXPECT_EQ(path_escape("-_.~$&+:=@AZaz09"), "-_.~$&+:=@AZaz09");
  EXPECT_EQ(path_escape("é"), "%C3%A9");
  EXPECT_EQ(query_escape("a b+c&d=e/é~*"), "a+b%2Bc%26d%3De%2F%C3%A9~%2A");
  EXPECT_EQ(*query_unescape("a+b%20c%2b"), "a b c+");
  EXPECT_EQ(*path_unescape("a+b%2F"), "a+b/");
  EXPECT_EQ(query_unescape("%zz").error().text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(query_unescape("x%4").error().text(), R"(invalid URL escape "%4")");
}

TEST(Url, QueryEncodeAndParse) {
  EXPECT_EQ(query_encode({{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"c&", "="}}), "a=x+y&b=2&b=1&c%26=%3D");
  std::vector<std::pair<std::string, std::string>> list{{"z", "1"}, {"y", "2"}, {"z", "0"}};
  EXPECT_EQ(query_encode(list), "y=2&z=1&z=0");
  EXPECT_EQ(query_encode(QueryValues{}), "");

  auto q = parse_query("a=1&b=x+y&a=2&&c&d=%26");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, (QueryValues{{"a", "1"}, {"a", "2"}, {"b", "x y"}, {"c", ""}, {"d", "&"}}));
  EXPECT_EQ(query_encode(*q), "a=1&a=2&b=x+y&c=&d=%26");
  EXPECT_EQ(parse_query("a=1;b=2").error().text(), "invalid semicolon separator in query");
  EXPECT_FALSE(parse_query("a=%zz").has_value());
  EXPECT_TRUE(parse_query("")->empty());
}

TEST(Url, LoopbackHosts) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"", "localhost.example", "128.0.0.1", "10.0.0.1", "::2", "[::1]", "example.com"}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
}

}  // namespace
}  // namespace brelvox
