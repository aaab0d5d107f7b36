#pragma once
// Which proxy, if any, a WebSocket dial goes through, read from the
// environment the way Go's http.ProxyFromEnvironment reads it:
//
// - wss URLs use HTTPS_PROXY (else https_proxy), ws URLs HTTP_PROXY (else
//   http_proxy); an empty value counts as unset.
// - A value without a scheme is read as "http://" followed by the value; one
//   written with "://" is taken as it is (a malformed one fails the dial).
// - "localhost" and loopback addresses are never proxied.
// - NO_PROXY (else no_proxy) lists exceptions, comma-separated: "*" for all;
//   an IP address, optionally "[v6]:port" / "v4:port"; a CIDR range; a domain
//   ("example.com" matches it and its sub-domains, ".example.com" and
//   "*.example.com" only the sub-domains), optionally with ":port".
// - When REQUEST_METHOD is set (a CGI environment) HTTP_PROXY may have come
//   from a request header, so a ws dial that would use it fails instead.
//
// The environment is read through a lookup function so that callers (and
// tests) can supply their own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/url.h"

namespace brelvox::client {

// The value of an environment variable; "" when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Reads the process environment.
std::string process_env(std::string_view name);

// The proxy URL for a dial to `ws_url` ("ws" or "wss"), or nullopt for a
// direct connection. The returned URL may carry user information: never log
// it as a whole (see proxy_display). Fails when the URL is not a ws or wss
// URL with a host, when the chosen variable does not hold a usable URL (the
// error names the variable, never its value), or on the CGI rule above.
// An empty `env` reads the process environment.
Result<std::optional<Url>> ws_proxy_for_url(std::string_view ws_url, const EnvLookup& env);

// Sends an HTTP call to the master server through the same proxy a
// WebSocket dial to its host would take (http URLs as ws, https as wss):
// sets req.proxy, or leaves it empty for a direct call. Fails, before
// anything is sent, on the errors above and on a proxy that is not http://
// (https:// and socks proxies are not supported), with the connector's text.
Status use_env_proxy(HttpRequest& req, const EnvLookup& env = {});

// "scheme://host[:port]" of a proxy URL: user information, path and query
// left out, so the text can go into logs and errors.
std::string proxy_display(const Url& proxy);

}  // namespace brelvox::client
