#pragma once
// What the provider adapters' tests share: gzip and line-built fixtures, the
// events of a sink as compact text, the proxy in front of a fake upstream that
// answers for a provider's own hosts, and the Node SDK peers.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter_harness.h"
#include "peers/peer_clients.h"
#include "proxy/adapter.h"
#include "proxy/run_sync.h"
#include "proxy/event_channel.h"
#include "proxy/mitm_proxy.h"
#include "proxy/session_state.h"
#include "proxy/upstream_client.h"
#include "proxy_fixture.h"
#include "support/fake_upstream.h"
#include "support/local_http_server.h"
#include "support/tool_skip.h"

namespace brelvox::proxy::testing {

// data compressed as a gzip member.
inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Every line followed by eol.
inline std::string Lines(const std::vector<std::string>& lines, std::string_view eol = "\n") {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

// An upstream answer that is a reset connection.
inline test::UpstreamReply ResetReply() {
  test::UpstreamReply r;
  r.reset = true;
  return r;
}

// Every event waiting in the sink, described; each must carry agent_type and
// a time.
inline std::vector<std::string> DescribeWaitingEvents(EventSink& sink, std::string_view agent_type) {
  std::vector<std::string> out;
  AIEvent ev;
  while (sink.Channel()->TryRecv(ev) == RecvStatus::kEvent) {
    EXPECT_EQ(ev.AgentType, agent_type);
    EXPECT_FALSE(ev.Timestamp.is_zero());
    out.push_back(Describe(ev));
  }
  return out;
}

// One adapter of type A (named "proxy") in front of a local plain-HTTP
// upstream at upstream_path, with its own event sink and session state.
template <class A>
class LocalUpstreamAdapterTest : public ::testing::Test {
 protected:
  explicit LocalUpstreamAdapterTest(std::string_view upstream_path)
      : upstream_([](const test::ReceivedRequest&) { return test::Reply::json(200, "{}"); }),
        sink_(std::make_shared<EventSink>()),
        session_(std::make_shared<SessionState>()),
        adapter_(AdapterContext{"proxy", upstream_.url(upstream_path), "", sink_, std::make_shared<UpstreamClient>(),
                                session_}) {}

  std::vector<AIEvent> Events() { return DrainEvents(*sink_->Channel()); }

  // The agent's request through the adapter.
  RecordingWriter Exchange(const std::string& method, const std::string& target, const std::string& body,
                           const HeaderList& headers = {}) {
    Request r = MakeRequest(method, target, body, headers);
    RecordingWriter w;
    RunSync(adapter_.HandleRequest(w, r));
    return w;
  }

  test::LocalHttpServer upstream_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<SessionState> session_;
  A adapter_;
};

// The proxy in front of a fake upstream whose certificate covers cert_hosts;
// CONNECTs to each of redirected_hosts on 443 reach the fake.
class ProviderHostsProxy : public ProxyFixture {
 protected:
  void StartWithHosts(std::vector<std::string> cert_hosts, std::vector<std::string> redirected_hosts,
                      std::string default_json) {
    redirected_hosts_ = std::move(redirected_hosts);
    test::FakeUpstream::Options opts;
    opts.hosts = std::move(cert_hosts);
    upstream_ = std::make_unique<test::FakeUpstream>(
        [default_json](const test::UpstreamRequestRecord&) { return test::UpstreamReply::json(200, default_json); },
        opts);
    Restart({"test", "", "", ""});
  }

  // A new proxy with config, in place of the running one.
  void Restart(MITMConfig config) { StartProxy(std::move(config)); }
};

// Base with the Node SDK peers installed (the test is skipped without Node);
// StartForPeers then readies the proxy the SDK talks to.
template <class Base>
class WithSDKPeers : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (!peers_.HaveNode()) BRELVOX_SKIP_WITHOUT_TOOL(PeerClients::SkipReason());
    ASSERT_TRUE(peers_.Install()) << peers_.InstallError();
    StartForPeers();
  }
  virtual void StartForPeers() {}

  PeerClients peers_;
};

// The SDK peers and a proxy whose configured target is the fake upstream.
class SDKThroughProxy : public WithSDKPeers<ProxyFixture> {
 protected:
  void StartForPeers() override { StartProxy({"proxy", "", upstream_->origin(), ""}); }
};

}  // namespace brelvox::proxy::testing
