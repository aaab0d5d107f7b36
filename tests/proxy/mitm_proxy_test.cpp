#include "proxy/mitm_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "proxy_fixture.h"
#include "support/local_http_server.h"

namespace brelvox::proxy::testing {
namespace {

// The last line of curl's output (the -w status) and what came before it.
std::pair<std::string, std::string> split_status(const std::string& out) {
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {"", out};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

TEST_F(ProxyFixture, InterceptedRequestIsRelayedToTheProviderHost) {
  auto r = Curl({"https://api.anthropic.com/v1/models?limit=5"});
  auto [status, body] = split_status(r.output);
  ASSERT_EQ(status, "200") << r.errors;
  EXPECT_EQ(body, "{\"path\":\"/v1/models?limit=5\"}");
  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sni, "api.anthropic.com");
  EXPECT_EQ(reqs[0].header("Host"), "api.anthropic.com");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "");
  EXPECT_EQ(proxy_->HandledRequests(), 1);
}

TEST_F(ProxyFixture, BlindTunnelIsNotRead) {
  // The client's TLS session reaches the upstream itself: the upstream's own
  // certificate is what the client checks.
  auto r = Curl({"https://blind.example/hello"}, /*trust_upstream_ca=*/true);
  auto [status, body] = split_status(r.output);
  ASSERT_EQ(status, "200") << r.errors;
  auto reqs = upstream_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sni, "blind.example");
  EXPECT_EQ(proxy_->HandledRequests(), 0);
}

}  // namespace
}  // namespace brelvox::proxy::testing
