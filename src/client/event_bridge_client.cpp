#include "client/event_bridge_client.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace brelvox::client {
namespace {

constexpr std::chrono::milliseconds kEventClientTimeout{2000};
constexpr std::size_t kDiscardBodyBytes = 4096;

// Stops reading a response body once enough of it has been discarded.
const Sentinel kBodyDiscarded{"cursor event response body discarded"};

std::string encode_event(const proxy::AIEvent& ev) {
  json::Writer w;
  w.begin_object();
  w.member("event_kind", ev.EventKind);
  w.member("content", ev.Content);
  if (ev.Metadata && !ev.Metadata->empty()) {
    w.key("metadata").begin_object();
    for (const auto& [k, v] : *ev.Metadata) w.member(k, v);
    w.end_object();
  }
  if (!ev.AgentType.empty()) w.member("agent_type", ev.AgentType);
  w.end_object();
  return w.take();
}

}  // namespace

bool cursorLoopbackHost(std::string_view host) {
  std::string h = to_lower_ascii(trim_space(host));
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, loopback6, 16) == 0) return true;
    return std::memcmp(buf, mapped_prefix, 12) == 0 && buf[12] == 127;
  }
  return false;
}

Status SendCursorEvent(const Context& ctx, std::string_view url, std::string_view token, const proxy::AIEvent& ev) {
  auto u = parse_url(url);
  if (!u || u->scheme != "http" || u->username || !u->raw_query.empty() || u->force_query ||
      !u->fragment.empty() || !u->raw_fragment.empty() || !cursorLoopbackHost(u->hostname())) {
    return fail(Error("cursor event bridge URL must be plain HTTP on loopback"));
  }
  if (token.empty()) return fail(Error("cursor event bridge token is required"));

  HttpRequest req;
  req.method = "POST";
  req.url = u->to_string();
  req.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
  req.body = encode_event(ev);
  req.timeout = kEventClientTimeout;
  req.max_response_bytes = std::size_t(1) << 30;  // the body is discarded as it arrives
  long status = 0;
  std::size_t discarded = 0;
  req.on_headers = [&](const HttpResponse& head) -> Status {
    status = head.status;
    return {};
  };
  req.on_body = [&](std::string_view chunk) -> Status {
    discarded += chunk.size();
    if (discarded >= kDiscardBodyBytes) return fail(Error(kBodyDiscarded));
    return {};
  };
  auto resp = http_do(ctx, req);
  if (!resp) {
    if (!resp.error().is(kBodyDiscarded) || status == 0) return fail(wrap(resp.error(), "send cursor event"));
  } else {
    status = resp->status;
  }
  if (status != 204) return failf("cursor event bridge returned status {}", status);
  return {};
}

Status SendAgentSelection(const Context& ctx, std::string_view url, std::string_view token, std::string_view agent) {
  proxy::AIEvent ev;
  ev.EventKind = std::string(proxy::kEventAgentSelected);
  ev.AgentType = std::string(agent);
  return SendCursorEvent(ctx, url, token, ev);
}

}  // namespace brelvox::client
