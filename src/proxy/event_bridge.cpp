#include "proxy/event_bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "agentmanifest/registry.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "proxy/host_rules.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {
namespace {

// The end of the first JSON value in text (after leading white space), or
// npos when text holds no complete value. Only the extent is found here;
// the value is validated by the parser.
std::size_t first_value_end(std::string_view s) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  ws();
  if (i >= s.size()) return std::string_view::npos;
  auto skip_string = [&]() -> bool {
    ++i;  // opening quote
    while (i < s.size()) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '"') {
        ++i;
        return true;
      }
      ++i;
    }
    return false;
  };
  char c = s[i];
  if (c == '"') return skip_string() ? i : std::string_view::npos;
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        if (!skip_string()) return std::string_view::npos;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && std::string_view(" \t\r\n,]}{[\"").find(s[i]) == std::string_view::npos) ++i;
  return i;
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
  std::optional<EventMetadata> metadata;
  std::string agent_type;
};

Result<Posted> decode_posted(const json::Value& v) {
  auto reader = json::ObjectReader::open(v, "", json::Mode::Strict);
  if (!reader) return fail(reader.error());
  Posted p;
  if (auto st = reader->get("event_kind", p.event_kind); !st) return fail(st.error());
  if (auto st = reader->get("content", p.content); !st) return fail(st.error());
  if (auto st = reader->get("agent_type", p.agent_type); !st) return fail(st.error());
  (void)reader->find("timestamp");  // accepted and ignored
  if (const json::Value* m = reader->find("metadata")) {
    if (!m->is_object()) return failf("metadata: expected object");
    EventMetadata md;
    for (auto it = m->begin(); it != m->end(); ++it) {
      json::Value value = it.value();
      numbers_to_double(value);
      md[it.key()] = std::move(value);
    }
    p.metadata = std::move(md);
  }
  if (auto st = reader->finish(); !st) return fail(st.error());
  return p;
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

void LocalEventBridge::Handle(ResponseWriter& w, Request& r) const {
  if (r.Method != "POST") return Refuse(w, 405, "method");
  if (!isLoopbackHost(hostOnly(r.Host))) return Refuse(w, 403, "not_loopback");
  if (!isLoopbackRemote(r.RemoteAddr)) return Refuse(w, 403, "not_loopback");
  std::string auth = r.Header.Get("Authorization");
  std::string_view presented = auth;
  if (presented.starts_with("Bearer ")) presented.remove_prefix(7);
  if (!constantTimeEqual(presented, token_)) return Refuse(w, 401, "auth");

  if (r.ContentLength > static_cast<std::int64_t>(kLocalEventMaxBodyBytes)) return Refuse(w, 413, "body_too_large");
  auto body = r.ReadBody(kLocalEventMaxBodyBytes);
  if (!body) {
    if (is(body.error(), kBodyTooLarge)) return Refuse(w, 413, "body_too_large");
    return Refuse(w, 400, "body_read");
  }

  std::size_t end = first_value_end(*body);
  if (end == std::string_view::npos) return Refuse(w, 400, "invalid_json");
  auto value = json::parse(std::string_view(*body).substr(0, end), kLocalEventMaxBodyBytes);
  if (!value) return Refuse(w, 400, "invalid_json");
  auto posted = decode_posted(*value);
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
  EventMetadata metadata = posted->metadata ? std::move(*posted->metadata) : EventMetadata{};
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
