#pragma once
// The local event bridge: POST "/.brelvox/events/v1" on the proxy's own
// loopback listener lets local programs (the agent launcher, the Cursor
// stream decoder) put events into the proxy's queue, guarded by a bearer
// token drawn per proxy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxy/event_channel.h"
#include "proxy/http_types.h"

namespace brelvox::proxy {

inline constexpr std::string_view kLocalEventBridgePath = "/.brelvox/events/v1";
inline constexpr std::size_t kLocalEventMaxBodyBytes = 1 << 20;
inline constexpr std::size_t kLocalEventMaxContentBytes = 768 << 10;
inline constexpr std::size_t kLocalEventMaxMetadataBytes = 128 << 10;

struct EventBridgeInfo {
  std::string URL;
  std::string Token;
};

// 32 bytes from the cryptographic random source, URL-safe Base64 without
// padding (43 characters).
Result<std::string> newEventBridgeToken();

// Equal texts, compared in a time that does not depend on where they
// differ; texts of different lengths are unequal at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

class LocalEventBridge {
 public:
  LocalEventBridge(std::string name, std::string token, std::shared_ptr<EventSink> events,
                   std::shared_ptr<std::atomic<std::int64_t>> handled_requests)
      : name_(std::move(name)),
        token_(std::move(token)),
        events_(std::move(events)),
        handled_requests_(std::move(handled_requests)) {}

  // Every check in order (method, Host, peer, token, body size, body, kind,
  // agent, content and metadata sizes, queue), then 204.
  Task<void> Handle(ResponseWriter& w, Request& r) const;

  const std::string& Token() const { return token_; }

 private:
  void Refuse(ResponseWriter& w, int status, std::string_view reason) const;
  // The checks before the body is read; false once refused.
  bool Admit(ResponseWriter& w, const Request& r) const;
  // The checks of the body read (or its read error), then the event.
  void Deliver(ResponseWriter& w, const Result<std::string>& body) const;

  std::string name_;
  std::string token_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<std::atomic<std::int64_t>> handled_requests_;
};

}  // namespace brelvox::proxy
