#pragma once
// An observation run against a fake observation server on loopback, with a
// local proxy whose events the test hands in directly: a workspace in a
// scratch directory, its prepared session, and dependencies a test adjusts
// before it starts the run.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "challenge/observation_session.h"
#include "client/challenge/challenge_proxy.h"
#include "proxy/event_channel.h"
#include "proxy/mitm_proxy.h"
#include "support/fake_master.h"
#include "support/fake_observation_server.h"
#include "support/scratch_env.h"

namespace brelvox::client::testing {

using namespace std::chrono_literals;

// A local proxy that captures nothing by itself: the test sends its events.
class ChannelProxy : public proxy::APIProxy {
 public:
  std::string BaseURL() const override { return "http://127.0.0.1:50123"; }
  std::int64_t DroppedEvents() const override { return 0; }
  std::shared_ptr<proxy::EventChannel> Events() const override { return channel; }
  Result<std::string> Start(const Context&) override { return std::string("127.0.0.1:50123"); }
  Status Stop() override { return {}; }

  std::shared_ptr<proxy::EventChannel> channel = std::make_shared<proxy::EventChannel>(8192);
};

inline ProxyEnvironmentWriter noScripts() {
  return [](const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) {
    return std::string();
  };
}

class ObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(std::filesystem::temp_directory_path(), "brelvox-observation");
    std::filesystem::create_directories(dir_);
    client_.ServerURL = master_.base_url();
    client_.Token = "token";
    client_.TokenOrigin = master_.base_url();
    workspace_.schema_version = 1;
    workspace_.server_url = master_.base_url();
    workspace_.challenge_id = "ch-1";
    workspace_.slug = "ch";
    workspace_.version = 1;
    workspace_.task_checksum = std::string(64, 'a');
    challenge::ChallengeObservationSession session;
    session.schema_version = 1;
    session.id = "ses-1";
    session.challenge_id = "ch-1";
    session.version = 1;
    session.task_checksum = std::string(64, 'a');
    session.status = "open";
    session.capture_completeness = "complete";
    session.expires_at = Time::now().add(std::chrono::hours(1));
    prepared_.View.session = session;
    prepared_.View.ws_url = server_.ws_url();
    prepared_.View.qualification_status = "not_qualified";
    prepared_.Manifest = challenge::challengeSessionManifestFromView(master_.base_url(), prepared_.View);
    opts_.Directory = dir_.string();
    opts_.AckDrainTimeout = 2s;
    deps_.fetchTicket = [](const Context&) -> Result<std::string> { return std::string("ticket-1"); };
    deps_.connect = [this](const std::string& url, ConnectorOpts opts) {
      if (write_wait_.count() > 0) opts.write_wait = write_wait_;
      return Connector::NewConnectorWithOpts(url, std::move(opts));
    };
    deps_.newProxySession = [this](ProxyEventSessionConfig config) -> Result<std::unique_ptr<ProxyEventSession>> {
      auto proxy = std::make_shared<ChannelProxy>();
      {
        std::lock_guard l(proxy_mu_);
        proxy_ = proxy;
      }
      return std::make_unique<ProxyEventSession>(std::move(config), proxy, noScripts());
    };
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Result<std::unique_ptr<ChallengeProxy>> start(const Context& ctx = Context::background()) {
    return startPreparedChallengeProxy(client_, ctx, &workspace_, &prepared_, opts_, deps_);
  }

  // Events numbered from where the last push ended: content is the number,
  // so order on the wire can be read back from the contents.
  void push(int n, std::size_t content_bytes = 0) {
    std::shared_ptr<ChannelProxy> proxy;
    {
      std::lock_guard l(proxy_mu_);
      proxy = proxy_;
    }
    ASSERT_TRUE(proxy);
    for (int i = 0; i < n; ++i) {
      proxy::AIEvent ev;
      ev.EventKind = "user_message";
      ev.Content = std::to_string(next_content_++);
      if (content_bytes > ev.Content.size()) ev.Content += " " + std::string(content_bytes - ev.Content.size(), 'x');
      ev.AgentType = "codex";
      ev.Metadata = proxy::EventMetadata{{"model", "gpt-5"}, {"input_tokens", 3}};
      ev.Timestamp = Time::now();
      ASSERT_TRUE(proxy->channel->TrySend(std::move(ev)));
    }
  }

  static std::vector<std::string> contentsUpTo(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
    return out;
  }

  static std::pair<ChallengeProxySnapshot, Status> stop(ChallengeProxy& run) {
    auto [ctx, cancel] = with_timeout(Context::background(), 60s);
    auto result = run.Stop(ctx);
    cancel();
    return result;
  }

  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::filesystem::path dir_;
  test::FakeMaster master_;
  test::FakeObservationServer server_{master_};
  challenge::ChallengeClient client_;
  challenge::ChallengeWorkspace workspace_;
  challenge::PreparedObservationSession prepared_;
  ChallengeProxyOptions opts_;
  challengeProxyDependencies deps_;
  std::chrono::nanoseconds write_wait_{0};
  std::mutex proxy_mu_;
  std::shared_ptr<ChannelProxy> proxy_;
  int next_content_ = 0;
};

}  // namespace brelvox::client::testing
