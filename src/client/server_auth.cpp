#include "client/server_auth.h"

#include <cstdlib>

#include "base/http_client.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "client/credentials.h"
#include "logging/logging.h"
#include "client/ws_proxy_env.h"

namespace brelvox::client {

namespace {

constexpr std::size_t kMaxJSONAnswerBytes = 32u << 20;
constexpr std::size_t kErrorExcerptBytes = 4096;

const logging::Logger& log() {
  static const logging::Logger l = logging::For("agent-diagnostics");
  return l;
}

std::string clean_server(std::string_view s) {
  std::string out(trim_space(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Result<ServerAuth> resolveServerAuth(std::string_view explicit_server) {
  std::string server = clean_server(explicit_server);
  std::string source = "--server";
  if (server.empty()) {
    const char* env = std::getenv("SERVER_URL");
    server = clean_server(env ? env : "");
    source = "SERVER_URL";
  }

  auto creds = LoadCredentials();
  bool usable = creds && creds->Valid();
  // A login belongs to the server that issued it; elsewhere it does not count.
  if (usable && !server.empty() && !TokenAllowedFor(*creds, server)) usable = false;
  if (!usable) {
    if (!server.empty()) return failf("not authenticated (run brelvox and log in first)");
    return failf("server URL is required (pass --server, set SERVER_URL, or log in first)");
  }
  if (server.empty()) {
    server = clean_server(creds->server_url);
    source = "credentials";
  }
  log().debug("resolved credentials for agent diagnostic",
              {{"username", terminalSafeBounded(creds->username, 128, false)}, {"server_source", source}});
  return ServerAuth{server, creds->token, creds->username, creds->server_url};
}

Result<json::Value> getJSONWithAuth(const Context& ctx, std::string_view server_url, std::string_view token,
                                    std::string_view path, std::chrono::nanoseconds limit) {
  std::string base(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  log().debug("requesting authenticated JSON", {{"url_path", std::string(path)}});

  HttpRequest req;
  req.method = "GET";
  req.url = base + std::string(path);
  req.headers = {{"Authorization", "Bearer " + std::string(token)}};
  req.max_response_bytes = kMaxJSONAnswerBytes;
  req.timeout = std::chrono::ceil<std::chrono::milliseconds>(limit);
  if (auto st = use_env_proxy(req); !st) return fail(wrap(st.error(), "request {}", path));
  auto resp = http_do(ctx, req);
  if (!resp) return fail(wrap(time_limit_error(ctx, req, resp.error()), "request {}", path));
  if (resp->status >= 200 && resp->status <= 299) {
    // The answer is read as a stream reader would: its first value, whatever
    // follows it.
    auto v = json::parse_first(resp->body, kMaxJSONAnswerBytes);
    if (!v) return fail(wrap(v.error(), "decode {}", path));
    return std::move(*v);
  }
  std::string_view body(resp->body);
  body = body.substr(0, std::min(body.size(), kErrorExcerptBytes));
  std::string excerpt(trim_space(terminalSafeBounded(trim_space(body), kErrorExcerptBytes, false)));
  return failf("request {} failed (HTTP {}): {}", path, resp->status, excerpt);
}

Status getJSONWithAuth(const Context& ctx, std::string_view server_url, std::string_view token, std::string_view path,
                       std::chrono::nanoseconds limit, const std::function<Status(const json::Value&)>& read) {
  auto v = getJSONWithAuth(ctx, server_url, token, path, limit);
  if (!v) return fail(v.error());
  if (auto st = read(*v); !st) return fail(wrap(st.error(), "decode {}", path));
  return {};
}

}  // namespace brelvox::client
