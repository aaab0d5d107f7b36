#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

#include "base/quote.h"
#include "base/text.h"

namespace brelvox {
namespace {

// What a piece of a URL is, for escaping and unescaping (Go's encoding).
enum class Part { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool should_escape(unsigned char c, Part part) {
  if (is_alnum(c)) return false;
  if (part == Part::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::Path:
          return c == '?';
        case Part::QueryComponent:
          return true;
        case Part::Fragment:
          return false;
        case Part::Host:
          break;
      }
      break;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else if (should_escape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return failf("invalid URL escape {}", quote(s.substr(i, 3)));
      }
      // Hosts may only carry escaped non-ASCII bytes (and "%25").
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return failf("invalid URL escape {}", quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if (part == Part::Host && c < 0x80 && should_escape(c, part)) {
      return failf("invalid character {} in host name", quote(s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s is a form of escaping that unescapes as itself would (Go's
// validEncoded): the characters a browser leaves alone.
bool valid_encoded(std::string_view s, Part part) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (should_escape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

// ":" followed by digits only, or nothing.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_userinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parse_host(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return failf("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!valid_optional_port(colon_port)) return failf("invalid port {} after host", quote(colon_port));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!valid_optional_port(colon_port)) return failf("invalid port {} after host", quote(colon_port));
  }
  return unescape(host, Part::Host);
}

Status parse_authority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!valid_userinfo(userinfo)) return failf("net/url: invalid userinfo");
  auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!name) return fail(name.error());
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!pass) return fail(pass.error());
    u.password = std::move(*pass);
  }
  return {};
}

// The scheme and the rest, or no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> split_scheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return failf("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

Status set_path(Url& u, std::string_view p) {
  auto path = unescape(p, Part::Path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  u.raw_path = escape(u.path, Part::Path) == p ? "" : std::string(p);
  return {};
}

Result<Url> parse_without_fragment(std::string_view raw) {
  Url u;
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return failf("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = split_scheme(raw);
  if (!split) return fail(split.error());
  u.scheme = to_lower_ascii(split->first);
  std::string_view rest = split->second;
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A colon in the first segment would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return failf("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parse_authority(authority, u); !st) return fail(st.error());
  }
  if (auto st = set_path(u, rest); !st) return fail(st.error());
  return u;
}

Error url_error(std::string_view raw, const Error& cause) {
  return Error(fmt::format("parse {}: {}", quote(raw), cause.text()));
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string Url::escaped_path() const {
  if (!raw_path.empty() && valid_encoded(raw_path, Part::Path)) {
    auto p = unescape(raw_path, Part::Path);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Part::Path);
}

std::string Url::escaped_fragment() const {
  if (!raw_fragment.empty() && valid_encoded(raw_fragment, Part::Fragment)) {
    auto f = unescape(raw_fragment, Part::Fragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Part::Fragment);
}

std::string Url::request_uri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = escaped_path();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string Url::to_string() const {
  std::string out;
  if (!opaque.empty()) {
    out = scheme + ":" + opaque;
  } else {
    if (!scheme.empty() || !host.empty() || username) {
      if (!scheme.empty()) out = scheme + ":";
      if (!host.empty() || !path.empty() || username) out += "//";
      if (username) {
        out += escape(*username, Part::UserPassword);
        if (password) out += ":" + escape(*password, Part::UserPassword);
        out += "@";
      }
      out += escape(host, Part::Host);
    }
    std::string p = escaped_path();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      // "a:b" would read back as a scheme.
      auto slash = p.find('/');
      if (p.substr(0, slash).find(':') != std::string::npos) out = "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + escaped_fragment();
  return out;
}

Result<Url> parse_url(std::string_view text) {
  auto hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  auto u = parse_without_fragment(main);
  if (!u) return fail(url_error(main, u.error()));
  if (hash == std::string_view::npos || hash + 1 == text.size()) return u;
  std::string_view frag = text.substr(hash + 1);
  auto f = unescape(frag, Part::Fragment);
  if (!f) return fail(url_error(text, f.error()));
  u->fragment = std::move(*f);
  u->raw_fragment = escape(u->fragment, Part::Fragment) == frag ? "" : std::string(frag);
  return u;
}

Result<Url> parse_http_origin_url(std::string_view text) {
  auto u = parse_url(trim_space(text));
  if (!u) return fail(Error(std::string(kOriginError)));
  const bool ok = (u->scheme == "http" || u->scheme == "https") && u->opaque.empty() && !u->hostname().empty() &&
                  !u->username && !u->force_query && u->raw_query.empty() && u->fragment.empty() &&
                  (u->path.empty() || u->path == "/");
  if (!ok) return fail(Error(std::string(kOriginError)));
  Url origin;
  origin.scheme = std::move(u->scheme);
  origin.host = std::move(u->host);
  return origin;
}

Result<std::string> parse_http_origin(std::string_view text) {
  auto u = parse_http_origin_url(text);
  if (!u) return fail(u.error());
  return u->to_string();
}

bool same_origin(std::string_view a, std::string_view b) {
  struct Origin {
    std::string scheme, host, port;
  };
  auto origin = [](std::string_view text) -> std::optional<Origin> {
    auto u = parse_url(trim_space(text));
    if (!u || !u->opaque.empty()) return std::nullopt;
    Origin o;
    o.scheme = u->scheme == "ws" ? "http" : u->scheme == "wss" ? "https" : u->scheme;
    o.host = to_lower_ascii(u->hostname());
    if (o.scheme.empty() || o.host.empty()) return std::nullopt;
    o.port = u->port();
    if (o.port.empty()) o.port = default_port(o.scheme);
    return o;
  };
  auto x = origin(a);
  auto y = origin(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::string origin_text(std::string_view url) {
  auto u = parse_url(trim_space(url));
  if (!u || !u->opaque.empty() || u->scheme.empty() || u->host.empty()) return std::string(trim_space(url));
  return u->scheme + "://" + to_lower_ascii(u->host);
}

std::string path_escape(std::string_view segment) { return escape(segment, Part::PathSegment); }

Result<std::string> path_unescape(std::string_view s) { return unescape(s, Part::PathSegment); }

std::string query_escape(std::string_view s) { return escape(s, Part::QueryComponent); }

Result<std::string> query_unescape(std::string_view s) { return unescape(s, Part::QueryComponent); }

std::string query_encode(const QueryValues& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += query_escape(k);
    out += '=';
    out += query_escape(v);
  }
  return out;
}

std::string query_encode(const std::vector<std::pair<std::string, std::string>>& values) {
  QueryValues sorted;
  for (const auto& [k, v] : values) sorted.emplace(k, v);  // multimap keeps insertion order within a key
  return query_encode(sorted);
}

std::string query_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  QueryValues sorted;
  for (const auto& [k, v] : values) sorted.emplace(std::string(k), std::string(v));
  return query_encode(sorted);
}

namespace {

// Reads the pairs of a query; a bad pair is an error, or with keep_going
// skipped while the rest are still read.
Result<QueryValues> read_query(std::string_view raw, bool keep_going) {
  QueryValues out;
  std::optional<Error> first;
  auto bad = [&](Error e) {
    if (!first) first = std::move(e);
  };
  while (!raw.empty() && (keep_going || !first)) {
    std::string_view pair = raw;
    if (auto amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    } else {
      raw = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      bad(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = query_unescape(key);
    if (!k) {
      bad(k.error());
      continue;
    }
    auto v = query_unescape(value);
    if (!v) {
      bad(v.error());
      continue;
    }
    out.emplace(std::move(*k), std::move(*v));
  }
  if (first && !keep_going) return fail(*first);
  return out;
}

}  // namespace

Result<QueryValues> parse_query(std::string_view raw) { return read_query(raw, false); }

QueryValues parse_query_lenient(std::string_view raw) { return *read_query(raw, true); }

bool is_loopback_host(std::string_view host) {
  if (equal_fold_ascii(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace brelvox
