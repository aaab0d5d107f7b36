#include "agentmanifest/registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "logging/logging.h"

namespace brelvox::agentmanifest {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("agentmanifest");
  return logger;
}

template <class T>
void replace_if_set(T& base, const T& override) {
  if (!override.empty()) base = override;
}

Manifest merge_manifest(const Manifest& base, const Manifest& override) {
  Manifest m = base;
  replace_if_set(m.Binary, override.Binary);
  replace_if_set(m.Format, override.Format);
  replace_if_set(m.Hosts, override.Hosts);
  replace_if_set(m.ExactHosts, override.ExactHosts);
  replace_if_set(m.ExtraPaths, override.ExtraPaths);
  replace_if_set(m.BaseURLEnv, override.BaseURLEnv);
  replace_if_set(m.BaseURLSuffix, override.BaseURLSuffix);
  replace_if_set(m.EnvArgs, override.EnvArgs);
  replace_if_set(m.LocalProxyPorts, override.LocalProxyPorts);
  replace_if_set(m.AuxPromptMarkers, override.AuxPromptMarkers);
  replace_if_set(m.CheckCmd, override.CheckCmd);
  return m;
}

bool same_ignoring_source(Manifest a, const Manifest& b) {
  a.Source = b.Source;
  return a == b;
}

std::atomic<std::shared_ptr<const Registry>> g_active;
std::mutex g_install_mu;  // only the first Active() that finds none takes it

}  // namespace


std::optional<Manifest> Registry::Resolve(std::string_view text) const {
  if (auto it = agents_.find(text); it != agents_.end()) return it->second;
  for (const auto& n : order_) {
    const Manifest& m = agents_.find(n)->second;
    if (m.BinaryName() == text) return m;
  }
  return std::nullopt;
}

std::string Registry::JoinTrustSource(std::string_view name) const {
  if (auto it = agents_.find(name); it != agents_.end() && !it->second.Source.empty()) return it->second.Source;
  return LeastTrustedSource();
}

std::string Registry::LeastTrustedSource() const {
  bool server = false;
  for (const auto& [_, m] : agents_) {
    if (m.Source == SourceLocal) return std::string(SourceLocal);
    if (m.Source == SourceServer) server = true;
  }
  return std::string(server ? SourceServer : SourceBuiltin);
}

std::string Registry::PrimaryHostForFormat(std::string_view format) const {
  auto it = primary_host_format_.find(format);
  return it == primary_host_format_.end() ? std::string() : it->second;
}

std::optional<LocalProxyRoute> Registry::LocalProxyRouteForPort(std::int64_t port) const {
  for (const auto& r : local_routes_) {
    if (r.Port == port) return r;
  }
  return std::nullopt;
}

bool Registry::MatchesExtraPath(std::string_view request_path, std::string_view format) const {
  for (const auto& r : extra_routes_) {
    if (r.Format == format && request_path.find(r.Path) != std::string_view::npos) return true;
  }
  return false;
}

void Registry::finalize() {
  std::set<std::string, std::less<>> hosts, exact, paths, envs, markers;
  std::set<std::int64_t> ports;
  for (const auto& name : order_) {
    const Manifest& m = agents_.find(name)->second;
    for (const auto& h : m.Hosts) {
      if (!h.empty()) hosts.insert(h);
    }
    for (const auto& h : m.ExactHosts) {
      if (!h.empty()) exact.insert(h);
    }
    if (!m.Hosts.empty() && !m.Hosts.front().empty() && !primary_host_format_.contains(m.Format)) {
      primary_host_format_.emplace(m.Format, m.Hosts.front());
    }
    for (const auto& p : m.ExtraPaths) {
      if (!p.empty() && paths.insert(p).second) extra_routes_.push_back({p, m.Format});
    }
    for (std::int64_t p : m.LocalProxyPorts) {
      if (ports.insert(p).second) local_routes_.push_back({static_cast<int>(p), m.Format});
    }
    for (const auto& e : m.BaseURLEnv) {
      if (!e.empty() && envs.insert(e).second) bindings_.push_back({e, m.BaseURLSuffix});
    }
    for (const auto& a : m.AuxPromptMarkers) {
      if (!a.empty() && markers.insert(a).second) aux_markers_.push_back(a);
    }
  }
  // std::set orders by bytes, as the allowlists must be.
  host_allowlist_.assign(hosts.begin(), hosts.end());
  exact_host_allowlist_.assign(exact.begin(), exact.end());
}

Registry Merge(const std::vector<Layer>& layers) {
  Registry r;
  for (const auto& layer : layers) {
    for (const auto& m : layer.Agents) {
      auto it = r.agents_.find(m.Name);
      if (it == r.agents_.end()) {
        Manifest stored = m;
        stored.Source = layer.Source;
        r.agents_.emplace(m.Name, std::move(stored));
        r.order_.push_back(m.Name);
        continue;
      }
      Manifest merged = merge_manifest(it->second, m);
      merged.Source = same_ignoring_source(merged, it->second) ? it->second.Source : layer.Source;
      it->second = std::move(merged);
    }
  }
  r.finalize();
  log().debug("registry merged", {{"agents", r.order_.size()}, {"hosts", fmt::format("[{}]", fmt::join(r.host_allowlist_, " "))}});
  return r;
}

Registry Default() { return Merge({BuiltinLayer()}); }

std::shared_ptr<const Registry> Active() {
  if (auto r = g_active.load(std::memory_order_acquire)) return r;
  std::lock_guard lock(g_install_mu);
  if (auto r = g_active.load(std::memory_order_acquire)) return r;
  auto r = std::make_shared<const Registry>(Default());
  g_active.store(r, std::memory_order_release);
  return r;
}

void SetActive(Registry registry) {
  const std::size_t agents = registry.Names().size();
  g_active.store(std::make_shared<const Registry>(std::move(registry)), std::memory_order_release);
  log().debug("active registry set", {{"agents", agents}});
}

}  // namespace brelvox::agentmanifest
