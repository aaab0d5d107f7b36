#include "tui/server_url.h"

#include "base/text.h"
#include "base/url.h"

namespace brelvox::tui {

namespace {

bool has_prefix_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_fold_ascii(s.substr(0, prefix.size()), prefix);
}

bool loopback_host(std::string_view host) {
  if (equal_fold_ascii(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::string normalizeServerURL(std::string_view typed) {
  std::string s(trim_space(typed));
  if (s.empty()) return s;
  if (has_prefix_fold(s, "https://")) {
    s.replace(0, 8, "https://");
  } else if (has_prefix_fold(s, "http://")) {
    s.replace(0, 7, "http://");
  } else {
    s.insert(0, "https://");
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool insecureServerURL(std::string_view url) {
  if (!has_prefix_fold(url, "http://")) return false;
  auto parsed = parse_url(url);
  if (!parsed) return true;
  return !loopback_host(parsed->hostname());
}

}  // namespace brelvox::tui
