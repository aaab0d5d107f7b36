#pragma once
// The classifier of Claude Code (also serving "claude_code" and "qwen"):
// system reminders around the prompt, slash commands as skills, its own
// tool names, sub-agents launched through "Agent".

#include <string>
#include <string_view>

#include "eventparser/parser_steps.h"

namespace brelvox::eventparser {

class ClaudeParser : public AgentParser {
 public:
  using AgentParser::AgentParser;
  std::string AgentType() const override { return "claude"; }

 protected:
  void parseUser(ParsedEvent& pe) const override;
  void parseAssistant(ParsedEvent& pe) const override;
  void parseTool(ParsedEvent& pe, const ToolArguments& args) const override;
};

// A reply the agent makes for itself: "<is_displaying_contents>" first, or a
// JSON object with an "isNewTopic" member.
bool isInternalAssistantResponse(std::string_view content);
// "skill", "skill/<name>" or "skill/<name> <arguments cut to 40>".
std::string summarizeSkill(const ToolArguments& args);
std::string summarizeBuiltin(const ClassifierTables& tables, std::string_view tool_name, const ToolArguments& args);

}  // namespace brelvox::eventparser
