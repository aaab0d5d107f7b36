#pragma once
// The server and stored login that sub-commands (challenge commands, agent
// tools) use, and one authenticated JSON read from the server's API.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace brelvox::client {

struct ServerAuth {
  std::string server_url;  // trimmed, trailing "/" removed
  std::string token;
  std::string username;
  std::string token_origin;  // the server that issued the token
};

// The server is explicit_server (a --server flag), else SERVER_URL, else the
// stored login's own server. The stored login must be valid, and its token is
// used only for the origin that issued it: any other server counts as not
// signed in ("not authenticated (run brelvox and log in first)").
Result<ServerAuth> resolveServerAuth(std::string_view explicit_server);

// GET <server><path> with the bearer token, the whole exchange within
// `limit`; the JSON answer of a 2xx status. Other statuses fail with
// "request <path> failed (HTTP <status>): <excerpt>", the excerpt at most
// 4096 bytes, trimmed and made safe for a terminal; running out of the limit
// with "request <path>: <origin> did not answer within <limit>".
Result<json::Value> getJSONWithAuth(const Context& ctx, std::string_view server_url, std::string_view token,
                                    std::string_view path, std::chrono::nanoseconds limit);
// The same, decoding the answer with `read`; its failure is "decode <path>: <cause>".
Status getJSONWithAuth(const Context& ctx, std::string_view server_url, std::string_view token, std::string_view path,
                       std::chrono::nanoseconds limit, const std::function<Status(const json::Value&)>& read);

}  // namespace brelvox::client
