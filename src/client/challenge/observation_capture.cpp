#include "client/challenge/observation_capture.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "runmeta/identifier.h"
#include "client/proxy_event_session.h"

namespace brelvox::client {

Result<std::string> newChallengeProxyEventID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    return failf("generate challenge event ID: {}", reason);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "evt-";
  id.reserve(4 + 2 * bytes.size());
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

protocol::Message challengeProxyEventMessage(const proxy::AIEvent& event, std::string event_id) {
  return proxyEventMessage(event, std::move(event_id));
}

std::string safeChallengeProxyEventValue(std::string_view value) { return runmeta::SafePublicValue(value); }

std::string safeChallengeProxyMetadataValue(const std::optional<proxy::EventMetadata>& metadata,
                                            std::string_view key) {
  if (!metadata) return "";
  auto it = metadata->find(key);
  if (it == metadata->end() || !it->second.is_string()) return "";
  const auto& text = it->second.get_ref<const std::string&>();
  if (text.empty()) return "";
  std::string safe = safeChallengeProxyEventValue(text);
  return safe == "unknown" ? std::string() : safe;
}

std::int64_t safeChallengeProxyMetadataCount(const std::optional<proxy::EventMetadata>& metadata,
                                             std::string_view key) {
  if (!metadata) return 0;
  auto it = metadata->find(key);
  if (it == metadata->end()) return 0;
  const json::Value& v = it->second;
  std::int64_t n = 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    n = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is exact as a double; NaN fails both comparisons.
    n = (d >= 0 && d < 9223372036854775808.0) ? static_cast<std::int64_t>(std::trunc(d)) : 0;
  }
  return n < 0 ? 0 : n;
}

ChallengeProxyEventSummary challengeProxyEventSummary(std::int64_t index, const proxy::AIEvent& event) {
  ChallengeProxyEventSummary s;
  s.Index = index;
  s.EventKind = safeChallengeProxyEventValue(event.EventKind);
  s.AgentType = safeChallengeProxyEventValue(event.AgentType);
  s.Model = safeChallengeProxyMetadataValue(event.Metadata, "model");
  s.ToolName = safeChallengeProxyMetadataValue(event.Metadata, "tool_name");
  s.InputTokens = safeChallengeProxyMetadataCount(event.Metadata, "input_tokens");
  s.CachedInput = safeChallengeProxyMetadataCount(event.Metadata, "cached_input_tokens");
  s.OutputTokens = safeChallengeProxyMetadataCount(event.Metadata, "output_tokens");
  s.ReasoningTokens = safeChallengeProxyMetadataCount(event.Metadata, "reasoning_tokens");
  return s;
}

void RecentChallengeEvents::record(ChallengeProxyEventSummary summary) {
  std::unique_lock l(mu_);
  if (events_.size() >= kCapacity) events_.erase(events_.begin());
  events_.push_back(std::move(summary));
}

std::vector<ChallengeProxyEventSummary> RecentChallengeEvents::list() const {
  std::shared_lock l(mu_);
  return events_;
}

}  // namespace brelvox::client
