#include "proxy/host_rules.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    std::string_view h = hp.substr(1, close - 1);
    std::string_view p = hp.substr(close + 2);
    if (p.find_first_of("[]") != std::string_view::npos) return false;
    host = std::string(h);
    port = std::string(p);
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // too many colons
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::string hostOnly(std::string_view hostport) {
  std::string host, port;
  if (!splitHostPort(hostport, host, port)) return std::string(hostport);
  return host;
}

std::optional<int> hostPort(std::string_view hostport) {
  std::string host, port;
  if (!splitHostPort(hostport, host, port) || port.empty() || port.size() > 9) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::atoi(port.c_str());
}

bool isLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool isLoopbackRemote(std::string_view peer) {
  std::string host, port;
  if (!splitHostPort(peer, host, port)) return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

std::vector<std::string> parseAPIHostList(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

const std::vector<std::string>& envAPIHostSuffixes() {
  static const std::vector<std::string> hosts = [] {
    const char* v = std::getenv("MITM_API_HOSTS");
    auto list = parseAPIHostList(v ? v : "");
    if (!list.empty()) {
      Log().info("mitm: using custom API hosts from MITM_API_HOSTS", {{"hosts", formatList(list)}});
    }
    return list;
  }();
  return hosts;
}

HostRules HostRules::From(const agentmanifest::Registry& registry, const std::vector<std::string>& env_suffixes) {
  HostRules r;
  r.suffixes = env_suffixes.empty() ? registry.HostAllowlist() : env_suffixes;
  r.exact = registry.ExactHostAllowlist();
  r.local_routes = registry.LocalProxyRoutes();
  return r;
}

HostRules HostRules::Current() { return From(*agentmanifest::Active(), envAPIHostSuffixes()); }

bool shouldMITM(std::string_view target, const HostRules& rules) {
  std::string host = hostOnly(target);
  if (!isLoopbackHost(host)) {
    for (const auto& e : rules.exact) {
      if (host == e) return true;
    }
    for (const auto& s : rules.suffixes) {
      if (host == s) return true;
      if (host.size() > s.size() + 1 && host.ends_with(s) && host[host.size() - s.size() - 1] == '.') return true;
    }
    return false;
  }
  if (rules.local_routes.empty()) return true;  // the caller sniffs the first byte
  auto port = hostPort(target);
  if (!port) return false;
  for (const auto& r : rules.local_routes) {
    if (r.Port == *port) return true;
  }
  return false;
}

std::optional<agentmanifest::LocalProxyRoute> localProxyRouteForHost(std::string_view target, const HostRules& rules) {
  if (!isLoopbackHost(hostOnly(target))) return std::nullopt;
  auto port = hostPort(target);
  if (!port) return std::nullopt;
  for (const auto& r : rules.local_routes) {
    if (r.Port == *port) return r;
  }
  return std::nullopt;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace brelvox::proxy
