#include "cmd/client/challenge_dependencies.h"

#include "base/file_write.h"
#include "base/text.h"
#include "client/credentials.h"
#include "cmd/client/challenge_command.h"
#include "client/server_auth.h"

namespace brelvox::cmd {
namespace {

class realChallengeProxyRun final : public challengeProxyRun {
 public:
  explicit realChallengeProxyRun(std::unique_ptr<client::ChallengeProxy> proxy) : proxy_(std::move(proxy)) {}
  client::ProxyEventSessionInfo ProxyInfo() const override { return proxy_->ProxyInfo(); }
  std::vector<client::ChallengeProxyEventSummary> RecentEvents() const override { return proxy_->RecentEvents(); }
  client::ChallengeProxySnapshot Snapshot() const override { return proxy_->Snapshot(); }
  std::pair<client::ChallengeProxySnapshot, Status> Stop(const Context& ctx) override { return proxy_->Stop(ctx); }

 private:
  std::unique_ptr<client::ChallengeProxy> proxy_;
};

}  // namespace

std::unique_ptr<challengeProxyRun> challengeProxyRunOf(std::unique_ptr<client::ChallengeProxy> proxy) {
  return std::make_unique<realChallengeProxyRun>(std::move(proxy));
}

challengeCommandDependencies normalizeChallengeCommandDependencies(challengeCommandDependencies deps) {
  if (!deps.startProxy) {
    deps.startProxy = [](const Context& ctx, const challenge::ChallengeClient& client,
                         client::ChallengeProxyOptions opts) -> Result<std::unique_ptr<challengeProxyRun>> {
      auto proxy = client::StartChallengeProxy(client, ctx, std::move(opts));
      if (!proxy) return fail(proxy.error());
      return challengeProxyRunOf(std::move(*proxy));
    };
  }
  if (!deps.isInteractive) deps.isInteractive = client::challengeProxyTerminalInteractive;
  if (!deps.runChallengeProxy) deps.runChallengeProxy = tui::runChallengeProxyUI;
  if (!deps.submitChallenge) deps.submitChallenge = runChallengeSubmit;
  return deps;
}

Result<challenge::ChallengeClient> resolveChallengeCommandClient(std::string_view server_url,
                                                                 std::string_view profile) {
  if (!profile.empty()) client::SetProfile(profile);
  auto auth = client::resolveServerAuth(trim_space(server_url));
  if (!auth) return fail(auth.error());
  return challenge::NewChallengeClient(auth->server_url, auth->token, auth->token_origin);
}

Status writeChallengeJSON(int out, const std::function<void(json::Writer&)>& build) {
  json::Writer w(true);
  build(w);
  return write_all(out, w.take());
}

}  // namespace brelvox::cmd
