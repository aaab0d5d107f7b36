#include "client/ws_proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace brelvox::client {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// The proxy URL as text, "" for a direct dial, "error: <text>" for a failure.
std::string choose(std::string_view url, Env env) {
  auto r = ws_proxy_for_url(url, lookup(std::move(env)));
  if (!r) return "error: " + r.error().text();
  return *r ? (*r)->to_string() : "";
}

struct Case {
  const char* name;
  const char* url;
  Env env;
  const char* want;
};

TEST(WsProxyEnv, ChoosesTheProxyTheWayGoReadsTheEnvironment) {
  const Env tls_proxy = {{"HTTPS_PROXY", "http://p:3128"}};
  const Case cases[] = {
      {"no variables", "wss://master.test/ws", {}, ""},
      {"wss uses HTTPS_PROXY", "wss://master.test/ws", tls_proxy, "http://p:3128"},
      {"ws ignores HTTPS_PROXY", "ws://master.test/ws", tls_proxy, ""},
      {"ws uses HTTP_PROXY", "ws://master.test/ws", {{"HTTP_PROXY", "http://q:8080"}}, "http://q:8080"},
      {"wss ignores HTTP_PROXY", "wss://master.test/ws", {{"HTTP_PROXY", "http://q:8080"}}, ""},
      {"lower-case name", "wss://master.test", {{"https_proxy", "http://low:1"}}, "http://low:1"},
      {"lower-case http name", "ws://master.test", {{"http_proxy", "http://low:2"}}, "http://low:2"},
      {"upper-case wins", "wss://master.test", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "http://up:1"},
      {"empty upper-case is unset", "wss://master.test", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "http://low:1"},
      {"scheme-less name", "wss://master.test", {{"HTTPS_PROXY", "proxy.corp:3128"}}, "http://proxy.corp:3128"},
      {"scheme-less address", "wss://master.test", {{"HTTPS_PROXY", "10.0.0.1:3128"}}, "http://10.0.0.1:3128"},
      {"scheme-less with user", "wss://master.test", {{"HTTPS_PROXY", "u:pw@proxy.corp:3128"}}, "http://u:pw@proxy.corp:3128"},
      {"socks5 kept", "wss://master.test", {{"HTTPS_PROXY", "socks5://s:1080"}}, "socks5://s:1080"},
      {"https proxy kept", "wss://master.test", {{"HTTPS_PROXY", "https://s:443"}}, "https://s:443"},
      // Loopback is never proxied, whatever NO_PROXY says.
      {"localhost", "wss://localhost:8443/ws", tls_proxy, ""},
      {"localhost any case", "wss://LocalHost/ws", tls_proxy, ""},
      {"127.0.0.1", "wss://127.0.0.1:9/ws", tls_proxy, ""},
      {"127/8", "wss://127.8.9.10/ws", tls_proxy, ""},
      {"::1", "wss://[::1]:9/ws", tls_proxy, ""},
      {"mapped loopback", "wss://[::ffff:127.0.0.1]/ws", tls_proxy, ""},
      {"sub-domain of localhost is a name", "wss://a.localhost/ws", tls_proxy, "http://p:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.url, c.env), c.want) << c.name;
}

TEST(WsProxyEnv, NoProxyForms) {
  struct NoProxyCase {
    const char* no_proxy;
    const char* url;
    bool proxied;
  };
  const NoProxyCase cases[] = {
      {"*", "wss://master.test", false},
      {"a.test, *", "wss://master.test", false},
      // A bare domain: itself and its sub-domains, not names that merely end alike.
      {"example.com", "wss://example.com", false},
      {"example.com", "wss://a.b.example.com", false},
      {"example.com", "wss://notexample.com", true},
      // A leading "." or "*.": sub-domains only.
      {".example.com", "wss://a.example.com", false},
      {".example.com", "wss://example.com", true},
      {"*.example.com", "wss://a.example.com", false},
      {"*.example.com", "wss://example.com", true},
      // Case and blanks do not matter; empty entries are skipped.
      {" , Example.COM ,", "wss://EXAMPLE.com/x", false},
      // A port limits the entry to that port (the scheme's default counts).
      {"example.com:8443", "wss://example.com:8443", false},
      {"example.com:8443", "wss://example.com", true},
      {"example.com:443", "wss://example.com", false},
      {"example.com:80", "ws://example.com", false},
      // Addresses, with or without a port; an address entry never matches a name.
      {"192.168.1.5", "wss://192.168.1.5:9000", false},
      {"192.168.1.5:443", "wss://192.168.1.5", false},
      {"192.168.1.5:443", "wss://192.168.1.5:8443", true},
      {"192.168.1.5", "wss://192.168.1.6", true},
      {"[2001:db8::1]:443", "wss://[2001:db8::1]", false},
      {"2001:db8::1", "wss://[2001:db8::1]:9", false},
      // CIDR ranges, matched against addresses only.
      {"10.0.0.0/8", "wss://10.1.2.3", false},
      {"10.0.0.0/8", "wss://11.0.0.1", true},
      {"2001:db8::/32", "wss://[2001:db8:1::5]", false},
      {"2001:db8::/32", "wss://[2001:db9::5]", true},
      {"10.0.0.0/8", "wss://ten.example", true},
      // A domain entry does not apply to an address.
      {"1.2.3.4.example", "wss://1.2.3.4", true},
  };
  for (const auto& c : cases) {
    const std::string want = c.proxied ? "http://p:3128" : "";
    EXPECT_EQ(choose(c.url, {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", c.no_proxy}}), want)
        << "NO_PROXY=" << c.no_proxy << " " << c.url;
  }
  // The lower-case name, and the upper-case one winning over it.
  EXPECT_EQ(choose("wss://master.test", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "master.test"}}), "");
  EXPECT_EQ(choose("wss://master.test", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.test"}, {"no_proxy", "master.test"}}),
            "http://p:1");
}

TEST(WsProxyEnv, RefusalsNameTheVariableNeverItsValue) {
  // The value may hold a password, so errors leave it out.
  EXPECT_EQ(choose("wss://master.test", {{"HTTPS_PROXY", "http://"}}), "error: proxy: HTTPS_PROXY names no proxy host");
  EXPECT_EQ(choose("wss://master.test", {{"https_proxy", "http://u:secret@a b:1"}}),
            "error: proxy: invalid proxy address in https_proxy");
  // Under CGI, HTTP_PROXY may come from a request header.
  EXPECT_EQ(choose("ws://master.test", {{"HTTP_PROXY", "http://q:1"}, {"REQUEST_METHOD", "GET"}}),
            "error: proxy: refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(choose("wss://master.test", {{"HTTPS_PROXY", "http://q:1"}, {"REQUEST_METHOD", "GET"}}), "http://q:1");
  EXPECT_EQ(choose("http://master.test", {}), "error: proxy: websocket URL must use ws or wss and name a host");
}

TEST(WsProxyEnv, DisplayLeavesOutUserInformation) {
  auto u = parse_url("http://user:s3cret@proxy.corp:3128/path?q=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(proxy_display(*u), "http://proxy.corp:3128");
}

}  // namespace
}  // namespace brelvox::client

namespace brelvox::client {
namespace {

TEST(WsProxyEnv, MasterHTTPCallsTakeTheWebSocketsProxy) {
  const Env both = {{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://u:pw@tls:2"}, {"NO_PROXY", "skip.test"}};
  const Case cases[] = {
      {"http as ws", "http://master.test/api/x", both, "http://plain:1"},
      {"https as wss, user kept", "https://master.test/api/x", both, "http://u:pw@tls:2"},
      {"loopback direct", "https://127.0.0.1:8443/api", both, ""},
      {"NO_PROXY direct", "https://skip.test/api", both, ""},
      {"not http: left to the call", "ftp://master.test/x", both, ""},
      {"socks refused", "https://master.test", {{"HTTPS_PROXY", "socks5://s:1080"}},
       "error: proxy: unsupported proxy scheme socks5"},
      {"https proxy refused", "http://master.test", {{"HTTP_PROXY", "https://s:443"}},
       "error: proxy: unsupported proxy scheme https"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    req.proxy = "http://stale:9";
    auto st = use_env_proxy(req, lookup(c.env));
    EXPECT_EQ(st ? req.proxy : "error: " + st.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brelvox::client
