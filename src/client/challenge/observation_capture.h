#pragma once
// What an observation run does with each AI event the local proxy hands it,
// short of delivering it: the event's id, the envelope sent (and resent) for
// it, and the public summary the live view lists, which holds no content and
// only values that pass the public-value rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/message.h"
#include "proxy/ai_event.h"

namespace brelvox::client {

// One row of the live view's event list.
struct ChallengeProxyEventSummary {
  std::int64_t Index = 0;  // the event's number in the run, from 1
  std::string EventKind;   // public value, "unknown" when it fails the rule
  std::string AgentType;   // public value, "unknown" when it fails the rule
  std::string Model;       // public value of metadata "model", else ""
  std::string ToolName;    // public value of metadata "tool_name", else ""
  std::int64_t InputTokens = 0;
  std::int64_t CachedInput = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t ReasoningTokens = 0;
  friend bool operator==(const ChallengeProxyEventSummary&, const ChallengeProxyEventSummary&) = default;
};

// "evt-" and 32 lower-case hex digits from the cryptographic random source;
// "generate challenge event ID: ..." when the source fails.
Result<std::string> newChallengeProxyEventID();

// The "ai_event" envelope of an event under its id: kind, content, metadata,
// agent type and time copied unchanged. The same envelope serves the first
// send and every replay.
protocol::Message challengeProxyEventMessage(const proxy::AIEvent& event, std::string event_id);

// The public-value rule: the trimmed text when it is an identifier that is
// no absolute path, else "unknown".
std::string safeChallengeProxyEventValue(std::string_view value);
// The public value of a non-empty text entry; "" for anything else, and for
// a value that reads "unknown".
std::string safeChallengeProxyMetadataValue(const std::optional<proxy::EventMetadata>& metadata,
                                            std::string_view key);
// A non-negative count: integers as they are (unsigned ones above the
// signed range, negative ones and everything else 0), floats truncated
// toward zero when in [0, 2^63).
std::int64_t safeChallengeProxyMetadataCount(const std::optional<proxy::EventMetadata>& metadata,
                                             std::string_view key);

ChallengeProxyEventSummary challengeProxyEventSummary(std::int64_t index, const proxy::AIEvent& event);

// The last few summaries of a run, oldest first; safe from any thread.
class RecentChallengeEvents {
 public:
  static constexpr std::size_t kCapacity = 8;

  void record(ChallengeProxyEventSummary summary);
  // A copy the caller keeps.
  std::vector<ChallengeProxyEventSummary> list() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<ChallengeProxyEventSummary> events_;
};

}  // namespace brelvox::client
