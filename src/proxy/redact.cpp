#include "proxy/redact.h"

#include "base/text.h"

namespace brelvox::proxy {
namespace {

bool secret_name(std::string_view name) {
  std::string n = to_lower_ascii(name);
  return n == "key" || n == "api_key" || n == "access_token" || n == "token";
}

}  // namespace

std::string redactQuery(std::string_view q) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto amp = q.find('&', start);
    std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && secret_name(part.substr(0, eq)) && eq + 1 < part.size()) {
      out.append(part.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

std::string redactURL(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  auto hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  out += redactQuery(query);
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace brelvox::proxy
