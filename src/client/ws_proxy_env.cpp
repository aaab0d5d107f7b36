#include "client/ws_proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace brelvox::client {

namespace {

// An IP address; IPv4 (and IPv4-mapped IPv6) kept as its four bytes so that
// both spellings of one address compare equal.
struct Ip {
  bool v4 = false;
  std::array<std::uint8_t, 16> b{};
  std::size_t size() const { return v4 ? 4 : 16; }
  bool operator==(const Ip&) const = default;
};

// Plain decimal IPv4 (no leading zeros) or IPv6 text, without a zone.
std::optional<Ip> parse_ip(std::string_view text, bool keep_v6 = false) {
  const std::string s(text);
  Ip ip;
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), ip.b.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!keep_v6 && std::equal(kMapped.begin(), kMapped.end(), ip.b.begin())) {
    std::array<std::uint8_t, 16> v4{};
    std::copy(ip.b.begin() + 12, ip.b.end(), v4.begin());
    ip.b = v4;
    ip.v4 = true;
  }
  return ip;
}

bool is_loopback(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kV6Loopback;
}

struct Cidr {
  Ip net;
  int bits = 0;
  bool contains(const Ip& ip) const {
    if (ip.v4 != net.v4) return false;
    int left = bits;
    for (std::size_t i = 0; i < net.size() && left > 0; ++i, left -= 8) {
      const std::uint8_t mask = left >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - left));
      if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
    }
    return true;
  }
};

// "1.2.3.0/24" or "fd00::/8". The family follows the text: an IPv6 range
// never holds IPv4 addresses, mapped spellings included.
std::optional<Cidr> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = parse_ip(text.substr(0, slash), /*keep_v6=*/true);
  std::string_view len = text.substr(slash + 1);
  if (!net || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > static_cast<int>(net->size()) * 8) return std::nullopt;
  return Cidr{*net, bits};
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; brackets removed.
bool split_host_port(std::string_view s, std::string& host, std::string& port) {
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return port.find_first_of(":[]") == std::string::npos;
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find_first_of(":[]") != std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// The exceptions of one NO_PROXY value.
struct NoProxy {
  bool all = false;
  struct IpEntry {
    Ip ip;
    std::string port;
  };
  struct DomainEntry {
    std::string suffix;  // with its leading "."
    bool match_host = false;
    std::string port;
  };
  std::vector<Cidr> ranges;
  std::vector<IpEntry> ips;
  std::vector<DomainEntry> domains;

  explicit NoProxy(std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      add(to_lower_ascii(trim_space(value.substr(start, comma - start))));
      start = comma + 1;
    }
  }

  void add(const std::string& p) {
    if (p.empty()) return;
    if (p == "*") {
      all = true;
      return;
    }
    if (auto r = parse_cidr(p)) {
      ranges.push_back(*r);
      return;
    }
    std::string host, port;
    if (split_host_port(p, host, port)) {
      if (host.empty()) return;  // ":80" names nothing
    } else {
      host = p;
      port.clear();
    }
    if (auto ip = parse_ip(host)) {
      ips.push_back({*ip, port});
      return;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    const bool match_host = !host.starts_with('.');
    if (match_host) host.insert(0, ".");
    if (host.size() < 2) return;  // a lone "." names nothing
    domains.push_back({host, match_host, port});
  }

  // Whether host:port (host lower-cased, without brackets) is excepted.
  bool excepts(const std::string& host, const std::string& port, const std::optional<Ip>& ip) const {
    if (all) return true;
    const auto port_ok = [&](const std::string& want) { return want.empty() || want == port; };
    if (ip) {
      for (const auto& r : ranges) {
        if (r.contains(*ip)) return true;
      }
      for (const auto& e : ips) {
        if (e.ip == *ip && port_ok(e.port)) return true;
      }
      return false;
    }
    for (const auto& d : domains) {
      const bool name_ok = host.ends_with(d.suffix) || (d.match_host && host == std::string_view(d.suffix).substr(1));
      if (name_ok && port_ok(d.port)) return true;
    }
    return false;
  }
};

// The first of the two names with a non-empty value.
std::pair<std::string, std::string_view> env_any(const EnvLookup& env, std::string_view upper, std::string_view lower) {
  if (auto v = env(upper); !v.empty()) return {std::move(v), upper};
  if (auto v = env(lower); !v.empty()) return {std::move(v), lower};
  return {"", ""};
}

bool known_proxy_scheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5" || s == "socks5h"; }

}  // namespace

std::string process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string proxy_display(const Url& proxy) { return proxy.scheme + "://" + proxy.host; }

Result<std::optional<Url>> ws_proxy_for_url(std::string_view ws_url, const EnvLookup& env_in) {
  const EnvLookup env = env_in ? env_in : EnvLookup(process_env);
  auto target = parse_url(ws_url);
  // The URL is not quoted: it may carry a ticket.
  if (!target) return failf("proxy: invalid websocket URL");
  const bool tls = target->scheme == "wss";
  if ((!tls && target->scheme != "ws") || target->hostname().empty()) {
    return failf("proxy: websocket URL must use ws or wss and name a host");
  }

  auto [value, var] = tls ? env_any(env, "HTTPS_PROXY", "https_proxy") : env_any(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::optional<Url>{};

  const std::string host = to_lower_ascii(target->hostname());
  const std::string port = target->port().empty() ? (tls ? "443" : "80") : target->port();
  const auto ip = parse_ip(host);
  if (host == "localhost" || (ip && is_loopback(*ip))) return std::optional<Url>{};
  if (NoProxy(env_any(env, "NO_PROXY", "no_proxy").first).excepts(host, port, ip)) return std::optional<Url>{};

  // Under CGI, HTTP_PROXY can be set by a request's "Proxy:" header.
  if (!tls && !env("REQUEST_METHOD").empty()) {
    return failf("proxy: refusing to use {} value in CGI environment", var);
  }

  // The value is never quoted in errors: it may hold a password.
  // A value without a scheme is an http proxy's address; one that has a
  // scheme ("://") is taken as written, so a malformed URL fails rather than
  // turning into an odd host.
  auto proxy = parse_url(value);
  if ((!proxy || !known_proxy_scheme(proxy->scheme)) && value.find("://") == std::string::npos) {
    if (auto with_scheme = parse_url("http://" + value)) proxy = std::move(with_scheme);
  }
  if (!proxy) return failf("proxy: invalid proxy address in {}", var);
  if (proxy->hostname().empty()) return failf("proxy: {} names no proxy host", var);
  return std::optional<Url>{std::move(*proxy)};
}

Status use_env_proxy(HttpRequest& req, const EnvLookup& env) {
  req.proxy.clear();
  auto target = parse_url(req.url);
  if (!target || (target->scheme != "http" && target->scheme != "https")) return {};  // http_do says why
  target->scheme = target->scheme == "https" ? "wss" : "ws";
  auto proxy = ws_proxy_for_url(target->to_string(), env);
  if (!proxy) return fail(proxy.error());
  if (!*proxy) return {};
  if ((*proxy)->scheme != "http") return failf("proxy: unsupported proxy scheme {}", (*proxy)->scheme);
  req.proxy = (*proxy)->to_string();
  return {};
}

}  // namespace brelvox::client
