#pragma once
// The classifier of Antigravity: the prompt inside USER_REQUEST tags, its
// own set-up and title requests and replies counted as automated.

#include <string>
#include <string_view>

#include "eventparser/parser_steps.h"

namespace brelvox::eventparser {

class AntigravityParser : public AgentParser {
 public:
  using AgentParser::AgentParser;
  std::string AgentType() const override { return "antigravity"; }

 protected:
  void parseUser(ParsedEvent& pe) const override;
  void parseAssistant(ParsedEvent& pe) const override;
  void parseTool(ParsedEvent& pe, const ToolArguments& args) const override;
};

// With a USER_REQUEST block: its text (trimmed) is CleanContent and the
// content without such blocks (trimmed) is SystemPrompt. Without one the
// content is CleanContent as it is.
void splitAntigravitySystemContext(ParsedEvent& pe, const Patterns& patterns);

}  // namespace brelvox::eventparser
