#pragma once
// The classifier of OpenCode: OPENCODE.md instructions and context blocks
// around the prompt.

#include <string>

#include "eventparser/parser_steps.h"

namespace brelvox::eventparser {

class OpenCodeParser : public AgentParser {
 public:
  using AgentParser::AgentParser;
  std::string AgentType() const override { return "opencode"; }

 protected:
  void parseUser(ParsedEvent& pe) const override;
  void parseAssistant(ParsedEvent& pe) const override;
  void parseTool(ParsedEvent& pe, const ToolArguments& args) const override;
};

// The OPENCODE.md heading, context blocks and system reminders go to
// SystemPrompt; the rest, trimmed, is CleanContent.
void splitOpenCodeSystemContext(ParsedEvent& pe, const Patterns& patterns);

}  // namespace brelvox::eventparser
