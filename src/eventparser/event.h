#pragma once
// A stored AI event (RawEvent) and what a classifier makes of it
// (ParsedEvent), with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "base/time.h"
#include "eventparser/metadata.h"

namespace brelvox::eventparser {

// Event kinds as stored; a classifier may turn a kind into one of the last two.
inline constexpr std::string_view EventKindUserMessage = "user_message";
inline constexpr std::string_view EventKindAssistantMessage = "assistant_message";
inline constexpr std::string_view EventKindToolUse = "tool_use";
inline constexpr std::string_view EventKindToolResult = "tool_result";
inline constexpr std::string_view EventKindError = "error";
inline constexpr std::string_view EventKindClientError = "client_error";
inline constexpr std::string_view EventKindSkillUse = "skill_use";
inline constexpr std::string_view EventKindSubagentUse = "subagent_use";

// What a tool call is: one of the five texts below.
using ToolCategory = std::string;
inline constexpr std::string_view ToolCategoryBuiltin = "builtin";
inline constexpr std::string_view ToolCategoryMCP = "mcp";
inline constexpr std::string_view ToolCategorySkill = "skill";
inline constexpr std::string_view ToolCategorySubagent = "subagent";
inline constexpr std::string_view ToolCategoryUnknown = "unknown";

struct RawEvent {
  std::int64_t ID = 0;
  std::string MatchID;
  std::int64_t PlayerID = 0;
  std::string PlayerName;
  std::string EventKind;
  // The message text, a tool call's JSON arguments or a tool's result.
  std::string Content;
  // A JSON object as text.
  std::string Metadata;
  std::string AgentType;
  Time Timestamp;
  Time CreatedAt;
};

template <class IO, json::RecordOf<RawEvent> R>
void fields(IO& io, R& rec) {
  io("id", rec.ID);
  io("match_id", rec.MatchID, json::kOmitEmpty);
  io("player_id", rec.PlayerID, json::kOmitEmpty);
  io("player_name", rec.PlayerName, json::kOmitEmpty);
  io("event_kind", rec.EventKind);
  io("content", rec.Content);
  io("metadata", rec.Metadata);
  io("agent_type", rec.AgentType);
  io("timestamp", rec.Timestamp);
  io("created_at", rec.CreatedAt);
}

// Empty, zero and false fields are left out of the JSON form. Some fields
// belong to the stored format although no classifier here sets them.
struct ParsedEvent {
  RawEvent Raw;  // its members stand at the top level of the JSON form
  ::brelvox::eventparser::ToolCategory ToolCategory;
  std::string ToolName;
  std::string Summary;
  std::string MCPServer;
  std::string MCPTool;
  std::string Model;
  std::string Provider;
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  bool TokensInPresent = false;
  bool TokensOutPresent = false;
  std::int64_t CachedTokensIn = 0;
  std::int64_t ReasoningTokens = 0;
  std::string EffectiveEffort;
  std::int64_t MaxTokens = 0;
  std::int64_t SystemPromptLen = 0;
  std::int64_t StatusCode = 0;
  std::string ToolID;
  // The content without the system context the agent injected, and that context.
  std::string CleanContent;
  std::string SystemPrompt;
  std::optional<Metadata> ParsedMeta;
  // Traffic the agent made on its own rather than the player typing.
  bool IsAutomated = false;
};

// The JSON form of a classified event (written only: nothing reads it back).
void writeParsedEvent(json::Writer& w, const ParsedEvent& pe);
std::string encodeParsedEvent(const ParsedEvent& pe, bool indent = false);

}  // namespace brelvox::eventparser
