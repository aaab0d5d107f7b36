#include "client/challenge/challenge_proxy.h"

#include "base/unhandled.h"
#include "client/challenge/challenge_proxy_run.h"
#include "client/ws_ticket.h"

namespace brelvox::client {

namespace {

ChallengeProxyOptions normalizeOptions(ChallengeProxyOptions o) {
  if (o.Directory.empty()) o.Directory = ".";
  if (o.PendingLimit < 1) o.PendingLimit = kDefaultChallengePendingLimit;
  if (o.AckDrainTimeout < std::chrono::nanoseconds(1)) o.AckDrainTimeout = kDefaultChallengeAckDrainTimeout;
  if (o.HandshakeWait < std::chrono::nanoseconds(1)) o.HandshakeWait = kDefaultChallengeHandshakeWait;
  return o;
}

challengeProxyDependencies normalizeDependencies(challengeProxyDependencies d,
                                                 const challenge::ChallengeClient& client) {
  if (!d.fetchTicket) {
    d.fetchTicket = [server = client.ServerURL, token = client.Token](const Context& ctx) {
      return FetchWSTicketContext(ctx, server, token);
    };
  }
  if (!d.connect) {
    d.connect = [](const std::string& url, ConnectorOpts opts) {
      return Connector::NewConnectorWithOpts(url, std::move(opts));
    };
  }
  if (!d.newProxySession) d.newProxySession = NewProxyEventSession;
  if (d.reconnectMin < std::chrono::nanoseconds(1)) d.reconnectMin = kChallengeReconnectMin;
  if (d.reconnectMax < d.reconnectMin) d.reconnectMax = kChallengeReconnectMax;
  if (!d.now) d.now = [] { return Time::now(); };
  if (!d.reconnectWait) {
    d.reconnectWait = [](const Context& ctx, std::chrono::nanoseconds delay) { return !ctx.wait_for(delay); };
  }
  return d;
}

}  // namespace

Result<std::unique_ptr<ChallengeProxy>> StartChallengeProxy(const challenge::ChallengeClient& client,
                                                            const Context& ctx, ChallengeProxyOptions opts) {
  const std::string directory = opts.Directory.empty() ? "." : opts.Directory;
  auto workspace = challenge::LoadChallengeWorkspace(directory);
  if (!workspace) return fail(workspace.error());
  if (auto st = challenge::validateObservationWorkspace(client, &*workspace); !st) return fail(st.error());
  auto prepared = client.PrepareObservationSession(ctx, directory, opts.NewSession);
  if (!prepared) return fail(prepared.error());
  return startPreparedChallengeProxy(client, ctx, &*workspace, &*prepared, std::move(opts), {});
}

Result<std::unique_ptr<ChallengeProxy>> startPreparedChallengeProxy(
    const challenge::ChallengeClient& client, const Context& ctx, const challenge::ChallengeWorkspace* workspace,
    const challenge::PreparedObservationSession* prepared, ChallengeProxyOptions opts,
    challengeProxyDependencies deps) {
  if (auto st = challenge::validateObservationWorkspace(client, workspace); !st) return fail(st.error());
  if (!prepared || !prepared->View.session || prepared->Manifest.session_id.empty()) {
    return failf("prepared challenge observation session is required");
  }
  challenge::ChallengeObservationSessionView view = prepared->View;
  if (auto st = challenge::validateObservationSessionView(client, *workspace, &view); !st) return fail(st.error());
  const challenge::ChallengeSessionManifest& manifest = prepared->Manifest;
  if (manifest.server_url != workspace->server_url || manifest.challenge_id != workspace->challenge_id ||
      manifest.version != workspace->version || manifest.task_checksum != workspace->task_checksum ||
      manifest.session_id != view.session->id) {
    return failf("prepared challenge observation identity mismatch");
  }

  auto run = std::make_shared<ChallengeProxy::Run>();
  run->options = normalizeOptions(std::move(opts));
  run->deps = normalizeDependencies(std::move(deps), client);
  auto queue = challenge::NewPendingEventQueue(run->options.PendingLimit);
  if (!queue) return fail(queue.error());
  run->queue = std::move(*queue);
  run->client = client;
  run->workspace = *workspace;
  run->prepared = *prepared;
  run->prepared.View = view;
  run->directory = run->options.Directory;
  run->sessionID = manifest.session_id;
  run->wsURL = view.ws_url;
  run->qualificationStatus = view.qualification_status;
  run->qualifies = view.qualifies;
  auto [run_ctx, cancel_run] = with_cancel(without_cancel(ctx));
  run->runCtx = run_ctx;
  run->cancelRun = cancel_run;
  run->wakeOnRunEnd = run->runCtx.on_done([r = run.get()] { r->notify(); });

  run->managerThread = std::thread([r = run] {
    Status result;
    try {
      result = r->connectionLoop();
    } catch (...) {
      report_unhandled("challenge observation connection manager");
      result = failf("challenge observation connection manager failed");
    }
    if (!result) {
      std::unique_lock l(r->stateMu);
      r->managerEnded = result.error();
    }
    {
      std::lock_guard l(r->signalMu);
      r->managerDone = std::move(result);
    }
    r->signalCv.notify_all();
  });

  // A failed start leaves nothing running.
  auto abandon = [&run](Error err) -> Result<std::unique_ptr<ChallengeProxy>> {
    run->cancelRun();
    run->closeCurrentConnector();
    run->managerThread.join();
    return fail(std::move(err));
  };

  enum class Woke { Caller, Timer, Manager, Ready };
  Woke woke = Woke::Timer;
  std::optional<Status> manager_result;
  {
    DoneRegistration wake_on_caller = ctx.on_done([r = run.get()] { r->notify(); });
    const auto deadline = std::chrono::steady_clock::now() + run->options.HandshakeWait;
    std::unique_lock l(run->signalMu);
    run->signalCv.wait_until(l, deadline, [&] { return ctx.done() || run->ready || run->managerDone; });
    if (ctx.done()) {
      woke = Woke::Caller;
    } else if (run->ready) {
      woke = Woke::Ready;
    } else if (run->managerDone) {
      woke = Woke::Manager;
      manager_result = run->managerDone;
    }
  }
  switch (woke) {
    case Woke::Caller:
      return abandon(ctx.err().value_or(Error(kCanceled)));
    case Woke::Timer:
      return abandon(errorf("challenge observation handshake timed out"));
    case Woke::Manager:
      return abandon(!*manager_result ? manager_result->error()
                                      : errorf("challenge observation connection ended before handshake"));
    case Woke::Ready:
      break;
  }

  ProxyEventSessionConfig config;
  config.Mode = "challenge";
  config.Name = "challenge-proxy";
  config.HandleEvent = [weak = std::weak_ptr<ChallengeProxy::Run>(run)](const Context& c, const proxy::AIEvent& ev) {
    if (auto r = weak.lock()) r->captureProxyEvent(c, ev);
    return Status{};
  };
  auto made = run->deps.newProxySession(std::move(config));
  if (!made) return abandon(wrap(made.error(), "challenge proxy: create local proxy"));
  std::shared_ptr<ProxyEventSession> session(std::move(*made));
  auto info = session->Start(run->runCtx);
  if (!info) {
    session.reset();
    return abandon(wrap(info.error(), "challenge proxy: start local proxy"));
  }
  {
    std::unique_lock l(run->stateMu);
    run->proxySession = std::move(session);
    run->proxyInfo = *info;
  }
  challengeProxyLog().info("challenge observation proxy ready", {{"challenge_id", workspace->challenge_id},
                                                                 {"version", workspace->version},
                                                                 {"session_id", run->sessionID},
                                                                 {"resumed", prepared->Resumed},
                                                                 {"pending_limit", run->options.PendingLimit}});

  run->stopOnCallerCancel = ctx.on_done([weak = std::weak_ptr<ChallengeProxy::Run>(run)] {
    if (auto r = weak.lock()) r->stopOnCallerCancellation();
  });
  return std::make_unique<ChallengeProxy>(std::move(run));
}

ChallengeProxy::~ChallengeProxy() {
  Run& r = *run_;
  // No clean-up starts after this; one running is waited for.
  r.stopOnCallerCancel.reset();
  r.beginShutdown();
  r.stopDone.wait_or(Context::background());
  std::thread cleanup;
  std::thread shutdown;
  {
    std::lock_guard l(r.stopStartMu);
    cleanup = std::move(r.cancelCleanupThread);
    shutdown = std::move(r.shutdownThread);
  }
  if (cleanup.joinable()) cleanup.join();
  if (shutdown.joinable()) shutdown.join();
  if (r.managerThread.joinable()) r.managerThread.join();
  // Its forwarding thread may hold the run; it ends here, before the run can.
  std::shared_ptr<ProxyEventSession> session;
  {
    std::unique_lock l(r.stateMu);
    session = std::move(r.proxySession);
  }
  session.reset();
}

ChallengeProxySnapshot ChallengeProxy::Snapshot() const { return run_->Snapshot(); }

ProxyEventSessionInfo ChallengeProxy::ProxyInfo() const { return run_->ProxyInfo(); }

std::vector<ChallengeProxyEventSummary> ChallengeProxy::RecentEvents() const { return run_->recentEvents.list(); }

std::pair<ChallengeProxySnapshot, Status> ChallengeProxy::Stop(const Context& ctx) { return run_->Stop(ctx); }

}  // namespace brelvox::client
