#pragma once
// A started proxy in front of a fake TLS upstream that answers for the
// provider hosts used in the tests, with real clients (curl, openssl) and a
// raw socket helper.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "proxy/mitm_proxy.h"
#include "support/fake_upstream.h"
#include "test_util.h"

namespace brelvox::proxy::testing {

// Hosts the fake upstream's certificate covers; CONNECTs to them on 443 are
// redirected to it.
inline const std::vector<std::string> kFakeHosts = {"api.anthropic.com", "api.openai.com", "blind.example",
                                                    "localhost", "127.0.0.1"};

class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes and starts the proxy (SetUp does it with the defaults).
  void StartProxy(MITMConfig config = {"test", "", "", ""}, std::vector<std::string> api_hosts = {});

  // curl through the proxy with the proxy's authority trusted; the last
  // output line is the status code (-w).
  CommandResult Curl(std::vector<std::string> args, bool trust_upstream_ca = false);

  std::unique_ptr<test::FakeUpstream> upstream_;
  std::unique_ptr<MITMProxy> proxy_;
  std::string addr_;
  std::string proxy_ca_file_;
  TempDir tmp_;
  brelvox::CancelFunc cancel_;
  // Above zero: the proxy's limit on a client's TLS handshake.
  std::chrono::seconds handshake_timeout_{0};
  // Hosts whose CONNECTs on 443 go to the fake upstream.
  std::vector<std::string> redirected_hosts_ = {"api.anthropic.com", "api.openai.com", "blind.example"};
};

// A blocking TCP client on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(const std::string& hostport);
  ~RawClient();
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads until `until` appears, the peer closes, or the timeout passes.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the peer closed the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Closes the connection; with reset, abortively (the peer sees RST).
  void Close(bool reset = false);

 private:
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace brelvox::proxy::testing
