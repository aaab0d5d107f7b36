#include "proxy/mitm_proxy.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/sys_error.h"
#include "agentmanifest/registry.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "proxy/cert_authority.h"
#include "proxy/event_bridge.h"
#include "proxy/forward.h"
#include "proxy/host_rules.h"
#include "proxy/io_pool.h"
#include "proxy/listener.h"
#include "proxy/proxy_log.h"
#include "proxy/redact.h"
#include "proxy/router.h"
#include "proxy/tunnel.h"

namespace brelvox::proxy {
namespace {

namespace net = boost::asio;

// The URL host without its port and without IPv6 brackets.
std::string url_hostname(std::string_view hostport) {
  std::string host, port;
  if (splitHostPort(hostport, host, port)) return host;
  if (hostport.size() >= 2 && hostport.front() == '[' && hostport.back() == ']') {
    return std::string(hostport.substr(1, hostport.size() - 2));
  }
  return std::string(hostport);
}

// The explicit port; else 80 for http and 443 for https.
std::optional<int> url_port(std::string_view scheme, std::string_view hostport) {
  std::string host, port;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    has_port = hostport.find("]:") != std::string_view::npos;
  } else {
    has_port = hostport.find(':') != std::string_view::npos;
  }
  if (has_port) return hostPort(hostport);
  if (equal_fold_ascii(scheme, "http")) return 80;
  if (equal_fold_ascii(scheme, "https")) return 443;
  return std::nullopt;
}

std::string primary_host_or(const agentmanifest::Registry& reg, std::string_view format, const std::string& fallback) {
  std::string h = reg.PrimaryHostForFormat(format);
  return h.empty() ? fallback : h;
}

// What the connections' handlers use. Every connection holds it, so one that
// ends after its proxy stopped (a stop that gave up waiting) still finds it.
struct Routes {
  std::string name;
  std::vector<std::string> test_api_hosts;
  ProxyServices services;
  std::unique_ptr<LocalEventBridge> bridge;
  bool has_direct = false;
  std::string direct_scheme;
  std::string direct_host;
  std::mutex handlers_mu;
  std::map<std::string, std::shared_ptr<ConnectionHandler>> direct_handlers;
  detail::TunnelEnv tunnel_env;
  // The listening port, readable by handlers without the server's lock
  // (which a stop holds while it waits for them).
  std::atomic<int> listen_port{0};

  HostRules Rules() const {
    return HostRules::From(*agentmanifest::Active(), test_api_hosts.empty() ? envAPIHostSuffixes() : test_api_hosts);
  }

  std::shared_ptr<ConnectionHandler> SharedHandler(const std::string& key, const std::string& origin,
                                                   const std::string& format) {
    std::lock_guard lock(handlers_mu);
    auto it = direct_handlers.find(key);
    if (it != direct_handlers.end()) return it->second;
    auto h = createConnectionHandler(services, origin, format);
    direct_handlers.emplace(key, h);
    return h;
  }

  // Whether an absolute-form URL names this proxy's own listener.
  bool IsSelf(const Request& r) const {
    if (!equal_fold_ascii(r.Scheme, "http")) return false;
    if (!isLoopbackHost(url_hostname(r.Host))) return false;
    int own = listen_port.load();
    auto port = url_port(r.Scheme, r.Host);
    return own != 0 && port && *port == own;
  }

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) {
    if (r.Path == kLocalEventBridgePath) {
      co_await bridge->Handle(w, r);
      co_return;
    }
    if (r.AbsoluteForm()) {
      bool routed = co_await HandleLocalHTTPProxy(w, r);
      if (routed) co_return;
    }
    // A plain request for another host goes to that host: the agent's shell
    // sends all its plain HTTP through this proxy.
    if (r.AbsoluteForm() && !IsSelf(r)) {
      co_await ForwardHTTPProxy(w, r);
      co_return;
    }
    if (has_direct) {
      Log().debug(name + ": direct HTTP request", {{"method", r.Method}, {"path", r.Path}});
      co_await Direct(w, r);
      co_return;
    }
    WriteError(w, 405, "only CONNECT method is supported");
  }

  Task<void> Direct(ResponseWriter& w, Request& r) {
    auto reg = agentmanifest::Active();
    std::string host = direct_host;
    if (isAntigravityPath(r.Path, *reg)) {
      host = primary_host_or(*reg, "antigravity", host);
    } else if (isGeminiPath(r.Path, *reg)) {
      host = primary_host_or(*reg, "gemini", host);
    } else if (isAnthropicMessagesPath(r.Path, *reg)) {
      host = primary_host_or(*reg, "anthropic", host);
    }
    std::string origin = direct_scheme + "://" + host;
    auto handler = SharedHandler(origin, origin, "");
    co_await handler->Serve(w, r);
  }

  Task<bool> HandleLocalHTTPProxy(ResponseWriter& w, Request& r) {
    if (!equal_fold_ascii(r.Scheme, "http") || !isLoopbackHost(url_hostname(r.Host))) co_return false;
    auto port = url_port(r.Scheme, r.Host);
    if (!port) co_return false;
    auto route = agentmanifest::Active()->LocalProxyRouteForPort(*port);
    if (!route) co_return false;
    std::string origin = r.Scheme + "://" + r.Host;
    Log().debug(name + ": local HTTP proxy route", {{"method", r.Method},
                                                    {"target", r.Host},
                                                    {"port", *port},
                                                    {"format", route->Format},
                                                    {"path", r.Path}});
    auto handler = SharedHandler(origin + "|" + route->Format, origin, route->Format);
    co_await handler->Serve(w, r);
    co_return true;
  }

  Task<void> ForwardHTTPProxy(ResponseWriter& w, Request& r) {
    Log().debug(name + ": HTTP forward proxy", {{"method", r.Method}, {"url", redactURL(r.Target)}});
    auto parsed = parse_url(r.Target);
    if (!parsed || parsed->host.empty()) {
      Log().error(name + ": failed to create forward request",
                  {{"error", parsed ? Error("no host in URL") : parsed.error()}});
      WriteError(w, 502, "failed to create request");
      co_return;
    }
    UpstreamRequest req;
    req.Method = r.Method;
    req.URL = r.Target;
    req.Ctx = r.Ctx();
    if (r.ContentLength != 0) {
      req.BodyStream = &r.Body();
      req.ContentLength = r.ContentLength;
    }
    copyForwardHeaders(req.Header, r.Header);
    auto client = services.client;
    auto resp = co_await client->Do(std::move(req));
    if (!resp) {
      Log().error(name + ": forward proxy upstream failed", {{"error", resp.error()}});
      WriteError(w, 502, "upstream request failed");
      co_return;
    }
    auto st = co_await writeForwardResponse(w, **resp);
    (void)st;
  }

  // On the connection's strand: the connection is ours after CONNECT.
  void HandleConnect(detail::TakenConn conn, Request req) {
    std::string target = req.Host;
    Log().info(name + ": CONNECT", {{"target", target}});
    HostRules rules = Rules();
    detail::ConnectRoute route = detail::ConnectRoute::kBlind;
    std::optional<agentmanifest::LocalProxyRoute> local;
    if (shouldMITM(target, rules)) {
      if (isLoopbackHost(hostOnly(target))) {
        route = detail::ConnectRoute::kLoopbackPeek;
        local = localProxyRouteForHost(target, rules);
      } else {
        route = detail::ConnectRoute::kMitm;
      }
    }
    detail::TakeOverConnect(tunnel_env, std::move(conn), std::move(target), route, std::move(local),
                            formatList(rules.suffixes));
  }
};

}  // namespace

struct MITMProxy::Impl {
  MITMConfig config;
  MITMTestOptions test;
  std::string token;
  std::shared_ptr<detail::IoPool> io;
  std::shared_ptr<CertAuthority> ca;
  std::shared_ptr<LeafCertCache> leaves;
  std::shared_ptr<net::ssl::context> tls_server = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  std::string ca_cert_path;        // guarded by server->mu()
  std::string extra_ca_cert_path;  // guarded by server->mu()
  // Last: its destruction stops the listener and closes the connections.
  std::unique_ptr<detail::ProxyServer> server;

  const std::string& name() const { return config.Name; }

  Result<std::string> TempFile(std::string& field, bool with_roots) {
    std::lock_guard lock(server->mu());
    if (!field.empty()) return field;
    std::string bytes;
    if (with_roots) {
      SystemRoots roots = loadSystemCertsPEM();
      if (!roots.found) {
        Log().warn(name() + ": failed to load system cert pool, using only MITM CA",
                   {{"error", "no system certificate bundle found"}});
      }
      bytes = roots.pem;
    }
    bytes += ca->CertPEM();
    auto path = with_roots ? writeTempCertFile("mitm-ca-*.pem", bytes, "CA cert")
                           : writeTempCertFile("mitm-extra-ca-*.pem", bytes, "extra CA cert");
    if (!path) return path;
    field = *path;
    Log().info(name() + (with_roots ? ": CA cert file created" : ": extra CA cert file created"), {{"path", field}});
    return field;
  }

  // Under the server's lock, before the shutdown.
  void RemoveTempFiles() {
    for (std::string* path : {&ca_cert_path, &extra_ca_cert_path}) {
      if (path->empty()) continue;
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        Log().warn(name() + ": failed to remove CA cert file", {{"path", *path}, {"error", errno_text(errno)}});
      } else {
        Log().debug(name() + ": removed CA cert file", {{"path", *path}});
      }
      path->clear();
    }
  }
};

MITMProxy::MITMProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MITMProxy::~MITMProxy() {
  if (impl_ && impl_->server) (void)Stop();
}

std::string MITMProxy::BaseURL() const { return impl_->server->baseURL("", false); }

std::int64_t MITMProxy::DroppedEvents() const { return impl_->routes->services.events->Dropped(); }

std::shared_ptr<EventChannel> MITMProxy::Events() const { return impl_->routes->services.events->Channel(); }

std::shared_ptr<EventSink> MITMProxy::Sink() const { return impl_->routes->services.events; }

std::int64_t MITMProxy::HandledRequests() const { return impl_->routes->services.handled_requests->load(); }

std::string MITMProxy::CACertPEM() const { return impl_->ca->CertPEM(); }

Result<std::string> MITMProxy::Start(const Context& ctx) {
  Impl* impl = impl_.get();
  detail::ProxyServerConfig cfg;
  cfg.name = impl->name() + " MITM";
  cfg.error_prefix = "mitm proxy";
  // The connections keep what their handlers use.
  std::shared_ptr<Routes> routes = impl->routes;
  cfg.serve.handler = [routes](ResponseWriter& w, Request& r) { return routes->ServeHTTP(w, r); };
  cfg.serve.on_connect = [routes](detail::TakenConn conn, Request req) {
    routes->HandleConnect(std::move(conn), std::move(req));
  };
  cfg.stop = [this] { return Stop(); };
  auto addr = impl->server->start(ctx, std::move(cfg));
  if (!addr) return addr;
  if (auto port = hostPort(*addr)) impl->routes->listen_port = *port;
  Log().info(impl->name() + ": local event bridge ready", {{"enabled", true}});
  return addr;
}

Status MITMProxy::Stop() {
  Impl* impl = impl_.get();
  return impl->server->stop(impl->name() + " MITM", [impl] { impl->RemoveTempFiles(); });
}

Result<std::string> MITMProxy::CACertPath() { return impl_->TempFile(impl_->ca_cert_path, true); }

Result<std::string> MITMProxy::ExtraCACertPath() { return impl_->TempFile(impl_->extra_ca_cert_path, false); }

EventBridgeInfo MITMProxy::GetEventBridgeInfo() const {
  return EventBridgeInfo{impl_->server->baseURL(std::string(kLocalEventBridgePath), false), impl_->token};
}

Result<std::unique_ptr<MITMProxy>> NewMITMProxy(MITMConfig config) { return NewMITMProxy(std::move(config), {}); }

Result<std::unique_ptr<MITMProxy>> NewMITMProxy(MITMConfig config, MITMTestOptions test) {
  auto impl = std::make_unique<MITMProxy::Impl>();
  impl->config = std::move(config);
  impl->test = std::move(test);
  const std::string& name = impl->config.Name;

  auto token = newEventBridgeToken();
  if (!token) return fail(wrap(token.error(), "mitm: generate event bridge token"));
  impl->token = *token;

  auto ca = CertAuthority::LoadOrGenerate(impl->config.CADir);
  if (!ca) return fail(wrap(ca.error(), "mitm: generate CA cert"));
  impl->ca = *ca;
  Log().debug(name + ": CA certificate generated",
              {{"subject", impl->ca->CommonName()},
               {"not_after", format_rfc3339(Time::from_system(impl->ca->NotAfter()))}});
  impl->leaves = std::make_shared<LeafCertCache>(impl->ca, name);
  impl->tls_server->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                               net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                               net::ssl::context::no_tlsv1_1);
  // An idle agent connection gives its TLS buffers back: hundreds of them
  // may be open at once.
  SSL_CTX_set_mode(impl->tls_server->native_handle(), SSL_MODE_RELEASE_BUFFERS);

  // One offload thread: only a new host's leaf signing needs it.
  impl->io = detail::IoPool::Make(0, 1);
  Routes& routes = *impl->routes;
  routes.name = name;
  routes.test_api_hosts = impl->test.api_hosts;
  UpstreamOptions upstream;
  upstream.test = impl->test.upstream;
  routes.services.name = name;
  routes.services.api_key = impl->config.APIKey;
  routes.services.events = std::make_shared<EventSink>();
  routes.services.client = std::make_shared<UpstreamClient>(std::move(upstream), impl->io);
  routes.services.session = std::make_shared<SessionState>();
  routes.services.handled_requests = std::make_shared<std::atomic<std::int64_t>>(0);
  routes.bridge = std::make_unique<LocalEventBridge>(name, impl->token, routes.services.events,
                                                     routes.services.handled_requests);

  if (!impl->config.TargetURL.empty()) {
    auto target = parse_url(impl->config.TargetURL);
    if (!target) return fail(wrap(target.error(), "parse target URL"));
    routes.has_direct = true;
    routes.direct_scheme = target->scheme.empty() ? "https" : target->scheme;
    routes.direct_host = target->host;
    Log().debug(name + ": direct HTTP handler enabled", {{"target", impl->config.TargetURL}});
  }

  impl->server = std::make_unique<detail::ProxyServer>(impl->io);
  detail::TunnelEnv& tunnels = routes.tunnel_env;
  tunnels.server = impl->server->env();
  tunnels.name = name;
  tunnels.leaves = impl->leaves;
  tunnels.tls_server = impl->tls_server;
  tunnels.test = std::make_shared<const UpstreamTestOptions>(impl->test.upstream);
  tunnels.io = impl->io.get();
  if (impl->test.handshake_timeout.count() > 0) tunnels.handshake_timeout = impl->test.handshake_timeout;
  tunnels.make_handler = [services = routes.services](const std::string& origin,
                                                      const std::string& format) -> Handler {
    auto h = createConnectionHandler(services, origin, format);
    return [h](ResponseWriter& w, Request& r) { return h->Serve(w, r); };
  };

  HostRules rules = routes.Rules();
  Log().debug(name + ": MITM host allowlist active",
              {{"hosts", formatList(rules.suffixes)}, {"exact_hosts", formatList(rules.exact)}});
  return std::make_unique<MITMProxy>(std::move(impl));
}

}  // namespace brelvox::proxy
