#pragma once
// The classifier of the Codex CLI (also serving "codex_cli"): AGENTS.md
// instructions, environment context and skill blocks around the prompt,
// sub-agents launched through "spawn_agent".

#include <string>
#include <string_view>

#include "eventparser/parser_steps.h"

namespace brelvox::eventparser {

class CodexParser : public AgentParser {
 public:
  using AgentParser::AgentParser;
  std::string AgentType() const override { return "codex"; }

 protected:
  void parseUser(ParsedEvent& pe) const override;
  void parseAssistant(ParsedEvent& pe) const override;
  void parseTool(ParsedEvent& pe, const ToolArguments& args) const override;
};

// The AGENTS.md heading, the INSTRUCTIONS and environment_context blocks,
// system reminders and skill blocks go to SystemPrompt (one part each,
// joined by a blank line); the rest, trimmed, is CleanContent.
void splitCodexSystemContext(ParsedEvent& pe, const Patterns& patterns);
// The name of the first skill block in the content, or "".
std::string detectCodexSkillTag(std::string_view content, const Patterns& patterns);

// Takes the parts the patterns find out of text, in the order given: for
// each pattern either its first match alone or all of them becomes a part,
// and every match is removed. Shared by the splitters that work this way.
struct ContextPart {
  const RE2* re;
  bool every_match;
};
void splitContextParts(ParsedEvent& pe, std::initializer_list<ContextPart> parts);

}  // namespace brelvox::eventparser
