#include "tui/event_stats.h"

#include <cmath>
#include <limits>

#include "proxy/ai_event.h"

namespace brelvox::tui {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Counters only grow by non-negative amounts; stop at the top instead of
// wrapping into negative numbers.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  return a + b;
}

}  // namespace

std::int64_t tokenCount(const proxy::AIEvent& ev, std::string_view key) {
  if (!ev.Metadata) return 0;
  const auto it = ev.Metadata->find(key);
  if (it == ev.Metadata->end()) return 0;
  const json::Value& v = it->second;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i < 0 ? 0 : i;
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // 2^63 is the first value that does not fit; NaN fails every comparison.
    if (!(d >= 0 && d < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

void EventStats::Update(const proxy::AIEvent& ev) {
  const std::string& kind = ev.EventKind;
  if (kind == proxy::kEventUserMessage) {
    APIRequests = add_sat(APIRequests, 1);
    InputTokens = add_sat(InputTokens, tokenCount(ev, "input_tokens"));
  } else if (kind == proxy::kEventAssistantMessage) {
    AssistantMessages = add_sat(AssistantMessages, 1);
    InputTokens = add_sat(InputTokens, tokenCount(ev, "input_tokens"));
    OutputTokens = add_sat(OutputTokens, tokenCount(ev, "output_tokens"));
  } else if (kind == proxy::kEventToolUse) {
    ToolUses = add_sat(ToolUses, 1);
  } else if (kind == proxy::kEventError) {
    Errors = add_sat(Errors, 1);
    if (ev.Metadata) {
      const auto it = ev.Metadata->find("user_message");
      if (it != ev.Metadata->end() && it->second.is_string()) {
        const auto& s = it->second.get_ref<const std::string&>();
        if (!s.empty()) LastError = s;
      }
    }
  }
}

void EventStats::UpdateSafe(const proxy::AIEvent& ev) {
  std::lock_guard lock(mu);
  Update(ev);
}

EventStats EventStats::SnapshotSafe() const {
  std::lock_guard lock(mu);
  return EventStats(*this);
}

std::int64_t EventStats::Total() const {
  return add_sat(add_sat(add_sat(APIRequests, AssistantMessages), ToolUses), Errors);
}

void EventStats::assign(const EventStats& o) {
  APIRequests = o.APIRequests;
  AssistantMessages = o.AssistantMessages;
  ToolUses = o.ToolUses;
  Errors = o.Errors;
  InputTokens = o.InputTokens;
  OutputTokens = o.OutputTokens;
  LastError = o.LastError;
}

}  // namespace brelvox::tui
