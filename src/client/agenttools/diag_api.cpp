#include "client/agenttools/diag_api.h"

#include "base/http_client.h"
#include "base/json.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "base/url.h"

namespace brelvox::client::agenttools {
namespace {

// The bearer token may cross the network only encrypted.
Status checkTokenTransport(std::string_view server_url) {
  auto u = parse_url(server_url);
  if (!u || u->host.empty()) return failf("invalid server URL {}", terminalSafeBounded(server_url, 256, false));
  const std::string scheme = to_lower_ascii(u->scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(u->hostname())) return {};
  if (scheme == "http") return failf("refusing to send credentials over plain http to {}", u->hostname());
  return failf("unsupported server URL scheme {}", terminalSafeBounded(u->scheme, 32, false));
}

Result<HttpResponse> send(const Context& ctx, std::string_view server_url, std::string_view token, HttpRequest req) {
  if (auto st = checkTokenTransport(server_url); !st) return fail(st.error());
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDiagRequestTimeout);
  req.max_response_bytes = kDiagMaxAnswerBytes;
  auto resp = http_do(ctx, req);
  if (!resp) return fail(time_limit_error(ctx, req, resp.error()));
  return resp;
}

// The match's events are the player's prompts and the model's answers: they
// go to the server that made the match and nowhere else, signed in or not.
Status checkWebSocketOrigin(std::string_view server_url, std::string_view ws_url) {
  const std::string origin = terminalSafeBounded(origin_text(ws_url), 256, false);
  auto u = parse_url(trim_space(ws_url));
  if (!u || (u->scheme != "ws" && u->scheme != "wss")) {
    return failf("server returned a ws_url that is not ws or wss: {}", origin);
  }
  if (same_origin(ws_url, server_url)) return {};
  return failf("server returned ws_url on another origin: {} is not {}", origin, origin_text(server_url));
}

Error statusError(const HttpResponse& resp) {
  return errorf("server returned HTTP {}: {}", resp.status, terminalSafeText(readErrBody(resp.body), false));
}

template <class R>
Result<R> decodeAnswer(std::string_view body) {
  auto v = json::parse_first(body, kDiagMaxAnswerBytes);
  if (!v) return fail(wrap(v.error(), "decode response"));
  auto rec = json::read_fields<R>(*v, "", json::Mode::Lenient);
  if (!rec) return fail(wrap(rec.error(), "decode response"));
  return rec;
}

}  // namespace

std::string readErrBody(std::string_view body) {
  body = body.substr(0, std::min(body.size(), kDiagErrorExcerptBytes));
  return std::string(trim_space(body));
}

Result<DiagCreateResponse> createDiagMatch(const Context& ctx, std::string_view server_url, std::string_view token,
                                           std::string_view agent) {
  json::Writer w;
  w.begin_object().key("agent").string(agent).end_object();
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(server_url) + "/api/diag/agent-check";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = w.take();
  auto resp = send(ctx, server_url, token, std::move(req));
  if (!resp) return fail(resp.error());
  if (resp->status != 201) return fail(statusError(*resp));
  auto out = decodeAnswer<DiagCreateResponse>(resp->body);
  if (!out) return fail(out.error());
  if (out->match_id.empty() || out->ws_url.empty()) return failf("server returned empty match_id/ws_url");
  if (auto st = checkWebSocketOrigin(server_url, out->ws_url); !st) return fail(st.error());
  return out;
}

Result<DiagEventsResponse> readDiagEvents(const Context& ctx, std::string_view server_url, std::string_view token,
                                          std::string_view match_id) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::string(server_url) + "/api/diag/agent-check/" + path_escape(match_id) + "/events";
  auto resp = send(ctx, server_url, token, std::move(req));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(statusError(*resp));
  return decodeAnswer<DiagEventsResponse>(resp->body);
}

}  // namespace brelvox::client::agenttools
