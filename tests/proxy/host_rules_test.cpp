#include "proxy/host_rules.h"

#include <gtest/gtest.h>

#include "agentmanifest/layer.h"

namespace brelvox::proxy {
namespace {

HostRules rules(std::vector<std::string> suffixes, std::vector<std::string> exact,
                std::vector<agentmanifest::LocalProxyRoute> local = {}) {
  return HostRules{std::move(suffixes), std::move(exact), std::move(local)};
}

TEST(ShouldMITM, Table) {
  auto plain = rules({"anthropic.com", "googleapis.com"}, {"chatgpt.com"});
  auto with_routes = rules({"anthropic.com"}, {}, {{8317, "chat"}, {9000, "anthropic"}});
  struct Case {
    const char* target;
    const HostRules* rules;
    bool want;
  };
  const Case cases[] = {
      {"anthropic.com:443", &plain, true},             // a listed name itself
      {"api.anthropic.com:443", &plain, true},         // a sub-domain of a suffix
      {"evilanthropic.com:443", &plain, false},        // the letters without a dot before them
      {"chatgpt.com:443", &plain, true},               // an exact host
      {"api.chatgpt.com:443", &plain, false},          // exact hosts do not cover sub-domains
      {"Api.Anthropic.com:443", &plain, false},        // comparisons are case-sensitive
      {"example.com:443", &plain, false},
      {"api.anthropic.com", &plain, true},             // no port: the whole text is the host
      {"localhost:1234", &plain, true},                // loopback without local routes: sniffed
      {"127.0.0.1:8317", &with_routes, true},          // a local route's port
      {"[::1]:9000", &with_routes, true},
      {"localhost:1234", &with_routes, false},         // routes exist, not this port
      {"localhost:http", &with_routes, false},         // port not a number
      {"127.0.0.2:8317", &with_routes, false},         // only the three loopback names count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldMITM(c.target, *c.rules), c.want) << c.target;
  }
}

TEST(ShouldMITM, BuiltInRegistry) {
  auto r = HostRules::From(agentmanifest::Default(), {});
  EXPECT_TRUE(shouldMITM("api.anthropic.com:443", r));
  EXPECT_TRUE(shouldMITM("api.openai.com:443", r));
  EXPECT_TRUE(shouldMITM("generativelanguage.googleapis.com:443", r));
  EXPECT_FALSE(shouldMITM("github.com:443", r));
  // A MITM_API_HOSTS list replaces the suffix list; exact hosts still apply.
  auto env = HostRules::From(agentmanifest::Default(), {"example.com"});
  EXPECT_TRUE(shouldMITM("api.example.com:443", env));
  EXPECT_FALSE(shouldMITM("api.anthropic.com:443", env));
  for (const auto& exact : env.exact) EXPECT_TRUE(shouldMITM(exact + ":443", env)) << exact;
}

TEST(ParseAPIHostList, Table) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" a.com , ,b.com,\tc.com ", {"a.com", "b.com", "c.com"}},
      {" , ,, ", {}},
      {"single", {"single"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAPIHostList(c.value), c.want) << c.value;
}

TEST(HostHelpers, SplitAndLoopback) {
  EXPECT_EQ(hostOnly("example.com:443"), "example.com");
  EXPECT_EQ(hostOnly("[::1]:8080"), "::1");
  EXPECT_EQ(hostOnly("example.com"), "example.com");
  EXPECT_EQ(hostOnly("::1"), "::1");  // too many colons: the whole text
  EXPECT_EQ(hostPort("example.com:443"), 443);
  EXPECT_EQ(hostPort("example.com:"), std::nullopt);
  EXPECT_EQ(hostPort("example.com"), std::nullopt);

  EXPECT_TRUE(isLoopbackRemote("127.0.0.1:5000"));
  EXPECT_TRUE(isLoopbackRemote("127.8.9.10:1"));
  EXPECT_TRUE(isLoopbackRemote("[::1]:5000"));
  EXPECT_TRUE(isLoopbackRemote("[::ffff:127.0.0.1]:5000"));
  EXPECT_FALSE(isLoopbackRemote("192.168.1.5:5000"));
  EXPECT_FALSE(isLoopbackRemote("localhost:5000"));  // a name, not an address
  EXPECT_FALSE(isLoopbackRemote("127.0.0.1"));       // no port
  EXPECT_FALSE(isLoopbackRemote(""));

  auto r = rules({}, {}, {{8317, "chat"}, {8317, "anthropic"}});
  auto route = localProxyRouteForHost("localhost:8317", r);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Format, "chat");
  EXPECT_FALSE(localProxyRouteForHost("example.com:8317", r));
}

}  // namespace
}  // namespace brelvox::proxy
