#include "proxy/event_bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "agentmanifest/registry.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_scan.h"
#include "base/text.h"
#include "proxy/host_rules.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {
namespace {

// The end of the first JSON value in text (after leading white space), or
// npos when text holds no complete value. Only the extent is found here;
// the value is validated by the parser.
std::size_t first_value_end(std::string_view s) {
  const std::size_t start = json::skip_ws(s, 0);
  const std::size_t end = json::value_end(s, start);
  return end == start ? std::string_view::npos : end;
}

// Numbers as the bridge passes them on: double precision.
void numbers_to_double(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) numbers_to_double(child);
  }
}

struct Posted {
  std::string event_kind;
  std::string content;
  std::string agent_type;
  json::Value timestamp;  // accepted and ignored
  std::optional<json::Value> metadata;
};

void fields(auto& io, json::RecordOf<Posted> auto& p) {
  io("event_kind", p.event_kind);
  io("content", p.content);
  io("agent_type", p.agent_type);
  io("timestamp", p.timestamp);
  io("metadata", p.metadata, json::kObjectOnly);
}

// Metadata as the bridge passes it on, numbers in double precision.
EventMetadata metadata_of(const json::Value& m) {
  EventMetadata md;
  for (auto it = m.begin(); it != m.end(); ++it) {
    json::Value value = it.value();
    numbers_to_double(value);
    md[it.key()] = std::move(value);
  }
  return md;
}

std::string encode_metadata(const EventMetadata& md) {
  json::Value obj = json::Value::object();
  for (const auto& [k, v] : md) obj[k] = v;
  return json::dump(obj);
}

}  // namespace

Result<std::string> newEventBridgeToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return failf("random source failed");
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void LocalEventBridge::Refuse(ResponseWriter& w, int status, std::string_view reason) const {
  Log().warn(name_ + ": local event rejected", {{"reason", reason}});
  WriteError(w, status, StatusText(status));
}

Task<void> LocalEventBridge::Handle(ResponseWriter& w, Request& r) const {
  if (!Admit(w, r)) co_return;
  auto body = co_await r.ReadBody(kLocalEventMaxBodyBytes);
  Deliver(w, body);
}

bool LocalEventBridge::Admit(ResponseWriter& w, const Request& r) const {
  auto refuse = [&](int status, std::string_view reason) {
    Refuse(w, status, reason);
    return false;
  };
  if (r.Method != "POST") return refuse(405, "method");
  if (!isLoopbackHost(hostOnly(r.Host))) return refuse(403, "not_loopback");
  if (!isLoopbackRemote(r.RemoteAddr)) return refuse(403, "not_loopback");
  std::string auth = r.Header.Get("Authorization");
  std::string_view presented = auth;
  if (presented.starts_with("Bearer ")) presented.remove_prefix(7);
  if (!constantTimeEqual(presented, token_)) return refuse(401, "auth");
  if (r.ContentLength > static_cast<std::int64_t>(kLocalEventMaxBodyBytes)) return refuse(413, "body_too_large");
  return true;
}

void LocalEventBridge::Deliver(ResponseWriter& w, const Result<std::string>& body) const {
  if (!body) {
    if (is(body.error(), kBodyTooLarge)) return Refuse(w, 413, "body_too_large");
    return Refuse(w, 400, "body_read");
  }

  std::size_t end = first_value_end(*body);
  if (end == std::string_view::npos) return Refuse(w, 400, "invalid_json");
  auto value = json::parse(std::string_view(*body).substr(0, end), kLocalEventMaxBodyBytes);
  if (!value) return Refuse(w, 400, "invalid_json");
  auto posted = json::read_fields<Posted>(*value, "", json::Mode::Strict);
  if (!posted) return Refuse(w, 400, "invalid_json");
  if (!trim_space(std::string_view(*body).substr(end)).empty()) return Refuse(w, 400, "trailing_json");

  if (!validLocalEventKind(posted->event_kind)) return Refuse(w, 400, "invalid_kind");

  if (posted->event_kind == kEventAgentSelected) {
    std::string wanted = to_lower_ascii(trim_space(posted->agent_type));
    auto manifest = agentmanifest::Active()->Resolve(wanted);
    if (!manifest) return Refuse(w, 400, "unknown_agent");
    AIEvent ev;
    ev.EventKind = std::string(kEventAgentSelected);
    ev.AgentType = manifest->Name;
    ev.Timestamp = Time::now();
    if (!events_->Channel()->TrySend(std::move(ev))) {
      events_->Drop(manifest->Name, kEventAgentSelected);
      return Refuse(w, 503, "queue_full");
    }
    Log().info(name_ + ": agent selection accepted", {{"agent", manifest->Name}});
    w.WriteHeader(204);
    return;
  }

  if (posted->content.size() > kLocalEventMaxContentBytes) return Refuse(w, 413, "content_too_large");
  EventMetadata metadata = posted->metadata ? metadata_of(*posted->metadata) : EventMetadata{};
  if (encode_metadata(metadata).size() > kLocalEventMaxMetadataBytes) return Refuse(w, 413, "metadata_too_large");
  bool contacted = handled_requests_->load(std::memory_order_relaxed) >= 1;
  metadata["proxy_contacted"] = contacted;

  AIEvent ev;
  ev.EventKind = posted->event_kind;
  ev.Content = std::move(posted->content);
  ev.Metadata = std::move(metadata);
  ev.AgentType = "cursor";
  ev.Timestamp = Time::now();
  std::string kind = ev.EventKind;
  if (!events_->Channel()->TrySend(std::move(ev))) {
    events_->Drop("cursor", kind);
    return Refuse(w, 503, "queue_full");
  }
  Log().debug(name_ + ": local event accepted",
              {{"kind", kind}, {"body_bytes", body->size()}, {"proxy_contacted", contacted}});
  w.WriteHeader(204);
}

}  // namespace brelvox::proxy
