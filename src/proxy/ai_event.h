#pragma once
// AIEvent: one normalised observation of what an AI coding agent does with
// its model, as the proxy's adapters and the local event bridge produce them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace brelvox::proxy {

// The six event kinds; the bridge refuses any other text.
inline constexpr std::string_view kEventUserMessage = "user_message";
inline constexpr std::string_view kEventAssistantMessage = "assistant_message";
inline constexpr std::string_view kEventToolUse = "tool_use";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventAgentSelected = "agent_selected";

// validLocalEventKind: one of the six kinds, compared exactly.
bool validLocalEventKind(std::string_view kind);

// Metadata values are JSON values (texts, 64-bit integers, booleans; any JSON
// value for events that came through the bridge). Keys are kept sorted, as
// they are written.
using EventMetadata = std::map<std::string, json::Value, std::less<>>;

struct AIEvent {
  std::string EventKind;
  std::string Content;
  std::optional<EventMetadata> Metadata;  // absent is not the same as empty
  std::string AgentType;
  Time Timestamp;  // zero until stamped
};

}  // namespace brelvox::proxy
