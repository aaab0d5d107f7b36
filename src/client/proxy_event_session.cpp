#include "client/proxy_event_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/sys_error.h"
#include "base/duration.h"
#include "client/credentials.h"
#include "client/proxy_env_scripts.h"
#include "logging/logging.h"
#include "protocol/log_code.h"

namespace brelvox::client {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("orchestrator");
  return logger;
}

std::string code(std::string_view v) { return protocol::boundedLogCode(v); }

std::pair<Context, CancelFunc> new_signal_context() { return with_cancel(Context::background()); }

}  // namespace

// --- Signal ---

void ProxyEventSession::Signal::fire() {
  {
    std::lock_guard g(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool ProxyEventSession::Signal::fired() const {
  std::lock_guard g(mu_);
  return fired_;
}

bool ProxyEventSession::Signal::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

bool ProxyEventSession::Signal::wait_or(const Context& ctx) const {
  bool ctx_done = false;
  // The callback takes only our lock, never while we hold the context's.
  DoneRegistration reg = ctx.on_done([&] {
    std::lock_guard g(mu_);
    ctx_done = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_ || ctx_done; });
  return fired_;
}

// --- configuration ---

protocol::Message proxyEventMessage(const proxy::AIEvent& event, std::string event_id) {
  protocol::AIEventMsg msg{.event_id = std::move(event_id),
                           .event_kind = event.EventKind,
                           .content = event.Content,
                           .agent_type = event.AgentType,
                           .timestamp = event.Timestamp};
  if (event.Metadata) {
    msg.metadata = json::Value::object();
    for (const auto& [k, v] : *event.Metadata) msg.metadata[k] = v;
  }
  protocol::Message m{.type = std::string(protocol::kTypeAIEvent)};
  m.ai_event = std::move(msg);
  return m;
}

ProxyEventSessionConfig normalizeProxyEventSessionConfig(ProxyEventSessionConfig config) {
  if (config.Mode.empty()) config.Mode = "proxy";
  if (config.Name.empty()) config.Name = config.Mode;
  if (config.TargetURL.empty()) config.TargetURL = std::string(kDefaultProxyTargetURL);
  if (config.CADir.empty()) config.CADir = mitmCADir();
  if (config.DrainTimeout <= std::chrono::nanoseconds::zero()) config.DrainTimeout = defaultProxyEventDrainTimeout;
  return config;
}

ProxyEventSession::ProxyEventSession(ProxyEventSessionConfig config, std::shared_ptr<proxy::APIProxy> proxy,
                                     ProxyEnvironmentWriter writer)
    : config_(normalizeProxyEventSessionConfig(std::move(config))),
      proxy_(std::move(proxy)),
      write_env_(writer ? std::move(writer) : ProxyEnvironmentWriter(writeEnvFile)),
      drain_ctx_(Context::background()) {
  auto [ctx, fire] = new_signal_context();
  drain_ctx_ = std::move(ctx);
  fire_drain_ = std::move(fire);
}

ProxyEventSession::~ProxyEventSession() {
  bool started;
  {
    std::lock_guard g(start_mu_);
    started = started_;
  }
  // From here on the start context's end begins nothing: a callback running
  // now is waited for.
  stop_on_cancel_.reset();
  if (started) (void)Stop(Context::background());
  std::thread shutdown;
  {
    std::lock_guard g(shutdown_mu_);
    shutdown = std::move(shutdown_thread_);
  }
  if (shutdown.joinable()) shutdown.join();
  if (forwarder_.joinable()) forwarder_.join();
}

Result<std::unique_ptr<ProxyEventSession>> NewProxyEventSession(ProxyEventSessionConfig config) {
  config = normalizeProxyEventSessionConfig(std::move(config));
  auto proxy = proxy::NewMITMProxy(proxy::MITMConfig{config.Name, "", config.TargetURL, config.CADir});
  if (!proxy) return fail(wrap(proxy.error(), "proxy event session: create MITM proxy"));
  std::shared_ptr<proxy::APIProxy> p(std::move(*proxy));
  return std::make_unique<ProxyEventSession>(std::move(config), std::move(p));
}

// --- start ---

Result<ProxyEventSessionInfo> ProxyEventSession::Start(const Context& ctx) {
  std::lock_guard g(start_mu_);
  if (started_) return info_;
  if (!proxy_) return fail(Error("proxy event session: proxy is required"));

  // The handler keeps the owner's values but not its cancellation: only the
  // stop ends it, after the queued events have been handed over.
  auto [handler_ctx, cancel_handler] = with_cancel(without_cancel(ctx));
  auto addr = proxy_->Start(handler_ctx);
  if (!addr) {
    cancel_handler();
    return fail(wrap(addr.error(), "proxy event session: start proxy"));
  }

  std::string ca_path, extra_ca_path;
  if (auto* certs = dynamic_cast<proxy::ProxyCertificateProvider*>(proxy_.get())) {
    if (auto p = certs->CACertPath()) {
      ca_path = *p;
    } else {
      log().warn("proxy session CA setup failed", {{"mode", code(config_.Mode)}, {"reason", "combined_ca_error"}});
    }
    if (auto p = certs->ExtraCACertPath()) {
      extra_ca_path = *p;
    } else {
      log().warn("proxy session CA setup failed", {{"mode", code(config_.Mode)}, {"reason", "extra_ca_error"}});
    }
  }
  std::string bridge_url, bridge_token;
  if (auto* bridge = dynamic_cast<proxy::ProxyEventBridgeProvider*>(proxy_.get())) {
    auto info = bridge->GetEventBridgeInfo();
    bridge_url = std::move(info.URL);
    bridge_token = std::move(info.Token);
  }

  const std::string primary = write_env_(*addr, ca_path, extra_ca_path, bridge_url, bridge_token);
  info_ = ProxyEventSessionInfo{*addr, ca_path, extra_ca_path, primary};
  environment_ = snapshotProxyEnvironment(primary);
  handler_ctx_ = handler_ctx;
  cancel_handler_ = cancel_handler;
  started_ = true;

  log().info("proxy event session started", {{"mode", code(config_.Mode)},
                                             {"profile", Profile()},
                                             {"addr", *addr},
                                             {"env_ready", !primary.empty()}});
  forwarder_ = std::thread([this] { forwardEvents(); });
  // The owner's cancellation stops the session. The callback only starts the
  // stop (on its own thread), so the cancelling thread never waits for it.
  stop_on_cancel_ = ctx.on_done([this] { beginShutdown(true); });
  return info_;
}

std::map<std::string, std::string> ProxyEventSession::snapshotProxyEnvironment(const std::string& primary) const {
  std::map<std::string, std::string> table;
  if (primary.empty()) return table;
  for (const std::string& path : {primary, EnvFilePS1Path()}) {
    ScriptRead r = readOwnedEnvScript(path);
    if (!r.ok()) {
      log().warn("proxy environment ownership snapshot failed", {{"profile", Profile()}, {"reason", "read_error"}});
      continue;
    }
    table[path] = std::move(r.data);
  }
  return table;
}

// --- forwarding ---

void ProxyEventSession::forwardEvents() {
  for (;;) {
    auto events = proxy_->Events();
    proxy::AIEvent ev;
    auto st = events ? events->Recv(drain_ctx_, ev) : proxy::RecvStatus::kClosed;
    if (st == proxy::RecvStatus::kDone) {
      drainBufferedEvents();
      break;
    }
    if (st == proxy::RecvStatus::kClosed) {
      log().debug("proxy event source closed", {{"mode", code(config_.Mode)}});
      break;
    }
    if (st == proxy::RecvStatus::kEvent && !handleEvent(ev)) break;
  }
  event_done_.fire();
}

void ProxyEventSession::drainBufferedEvents() {
  std::int64_t drained = 0;
  for (;;) {
    auto events = proxy_->Events();
    proxy::AIEvent ev;
    auto st = events ? events->TryRecv(ev) : proxy::RecvStatus::kClosed;
    if (st == proxy::RecvStatus::kEvent) {
      ++drained;
      if (!handleEvent(ev)) return;
      continue;
    }
    log().debug("proxy event drain completed", {{"mode", code(config_.Mode)},
                                               {"events", drained},
                                               {"source_closed", st == proxy::RecvStatus::kClosed}});
    return;
  }
}

bool ProxyEventSession::handleEvent(const proxy::AIEvent& ev) {
  events_handled_.fetch_add(1, std::memory_order_relaxed);
  log().debug("proxy event forwarding", {{"mode", code(config_.Mode)},
                                        {"kind", code(ev.EventKind)},
                                        {"content_bytes", static_cast<std::int64_t>(ev.Content.size())}});
  if (!config_.HandleEvent) return true;
  Status st;
  try {
    st = config_.HandleEvent(*handler_ctx_, ev);
  } catch (const std::exception& e) {
    st = fail(Error(e.what()));
  } catch (...) {
    st = fail(Error("proxy event handler threw"));
  }
  if (!st) {
    handler_errors_.fetch_add(1, std::memory_order_relaxed);
    log().warn("proxy event handler failed",
               {{"mode", code(config_.Mode)}, {"kind", code(ev.EventKind)}, {"reason", "handler_error"}});
    if (config_.StopOnHandlerError) return false;
  }
  return true;
}

// --- stop ---

std::pair<ProxyEventSessionStats, Status> ProxyEventSession::Stop(const Context& ctx) {
  {
    std::lock_guard g(start_mu_);
    if (!started_) return {ProxyEventSessionStats{}, Status{}};
  }
  beginShutdown(false);
  if (stop_done_.wait_or(ctx)) {
    std::shared_lock g(stop_mu_);
    return {stats_, stop_err_};
  }
  Error cause = ctx.err().value_or(Error(kCanceled));
  return {snapshotStats(false, "stop_context_done"), fail(wrap(cause, "proxy event session: wait for stop"))};
}

void ProxyEventSession::beginShutdown(bool cancelled) {
  std::lock_guard g(shutdown_mu_);
  if (shutdown_started_) return;
  shutdown_started_ = true;
  shutdown_thread_ = std::thread([this, cancelled] { shutdown(cancelled); });
}

void ProxyEventSession::shutdown(bool cancelled) {
  const auto t0 = std::chrono::steady_clock::now();
  log().info("proxy event session stopping", {{"mode", code(config_.Mode)}});

  std::vector<Error> errors;
  if (auto st = proxy_->Stop(); !st) errors.push_back(st.error());

  fire_drain_();
  const bool drained = event_done_.wait_for(config_.DrainTimeout);
  if (!drained) {
    errors.push_back(errorf("proxy event session: drain timed out after {}", format_duration(config_.DrainTimeout)));
    log().warn("proxy event session drain timed out", {{"mode", code(config_.Mode)}, {"timeout", config_.DrainTimeout}});
  }

  CancelFunc cancel_handler;
  std::map<std::string, std::string> environment;
  {
    std::lock_guard g(start_mu_);
    cancel_handler = cancel_handler_;
    environment = environment_;
  }
  if (cancel_handler) cancel_handler();
  if (auto st = cleanupProxyEnvironment(environment); !st) errors.push_back(st.error());

  ProxyEventSessionStats stats = snapshotStats(!drained, "");
  if (stats.DroppedEvents > 0) {
    log().warn("proxy event session observed dropped events",
               {{"mode", code(config_.Mode)}, {"dropped", stats.DroppedEvents}});
  }
  std::optional<Error> failure;
  if (errors.size() == 1) {
    failure = errors.front();
  } else if (!errors.empty()) {
    failure = Error::join(std::move(errors));
  }
  {
    std::unique_lock g(stop_mu_);
    stats_ = stats;
    if (failure) stop_err_ = fail(*failure);
  }
  if (cancelled && failure) {
    log().warn("proxy event session cancellation cleanup failed",
               {{"mode", code(config_.Mode)}, {"reason", "shutdown_error"}, {"error", *failure}});
  }
  log().info("proxy event session stopped", {{"mode", code(config_.Mode)},
                                             {"events", stats.EventsHandled},
                                             {"dropped", stats.DroppedEvents},
                                             {"handler_errors", stats.HandlerErrors},
                                             {"partial", stats.Partial},
                                             {"duration", std::chrono::steady_clock::now() - t0}});
  stop_done_.fire();
}

ProxyEventSessionStats ProxyEventSession::snapshotStats(bool drain_timed_out, std::string_view fallback_reason) const {
  ProxyEventSessionStats s;
  s.EventsHandled = events_handled_.load(std::memory_order_relaxed);
  s.HandlerErrors = handler_errors_.load(std::memory_order_relaxed);
  s.DroppedEvents = proxy_ ? proxy_->DroppedEvents() : 0;
  if (auto* counter = dynamic_cast<const proxy::ProxyHandledRequestCounter*>(proxy_.get())) {
    s.HandledRequests = counter->HandledRequests();
  }
  if (drain_timed_out) {
    s.Partial = true;
    s.ReasonCode = "drain_timeout";
  } else if (s.DroppedEvents > 0) {
    s.Partial = true;
    s.ReasonCode = "proxy_dropped";
  } else if (s.HandlerErrors > 0) {
    s.Partial = true;
    s.ReasonCode = "handler_error";
  } else if (!fallback_reason.empty()) {
    s.Partial = true;
    s.ReasonCode = std::string(fallback_reason);
  }
  return s;
}

Status ProxyEventSession::cleanupProxyEnvironment(const std::map<std::string, std::string>& environment) const {
  std::vector<Error> errors;
  for (const auto& [path, bytes] : environment) {
    ScriptRead r = readOwnedEnvScript(path);
    if (r.kind == ScriptReadError::kNotFound) continue;
    // Somebody replaced the script with something that is not ours to touch.
    if (r.kind == ScriptReadError::kRefused || (r.ok() && r.data != bytes)) {
      log().debug("proxy environment cleanup skipped", {{"profile", Profile()}, {"reason", "ownership_changed"}});
      continue;
    }
    if (!r.ok()) {
      errors.push_back(wrap(Error(r.error), "read proxy environment before cleanup"));
      log().warn("proxy environment cleanup failed", {{"profile", Profile()}, {"reason", "read_error"}});
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      errors.push_back(wrap(sys_error("remove", path, errno), "remove proxy environment"));
      log().warn("proxy environment cleanup failed", {{"profile", Profile()}, {"reason", "remove_error"}});
      continue;
    }
    log().debug("proxy environment removed", {{"profile", Profile()}});
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return fail(errors.front());
  return fail(Error::join(std::move(errors)));
}

}  // namespace brelvox::client
