#include "eventparser/codex_parser.h"

#include "base/text.h"

namespace brelvox::eventparser {
namespace {

const UserMessageRules kUserRules{
    .max_tokens = false,
    .split = splitCodexSystemContext,
    .detect_skill = detectCodexSkillTag,
    .short_when = UserMessageRules::ShortWhen::NoSystemPrompt,
    .also_automated = nullptr,
};

}  // namespace

void splitContextParts(ParsedEvent& pe, std::initializer_list<ContextPart> parts) {
  std::string rest = pe.Raw.Content;
  std::string prompt;
  bool any = false;
  for (const ContextPart& p : parts) {
    auto matches = findMatches(*p.re, rest);
    if (matches.empty()) continue;
    for (const PatternMatch& m : matches) {
      if (any) prompt += "\n\n";
      prompt += trim_space(m.whole);
      any = true;
      if (!p.every_match) break;
    }
    rest = removeMatches(rest, matches);
  }
  pe.CleanContent = std::string(trim_space(rest));
  if (any) pe.SystemPrompt = std::move(prompt);
}

void splitCodexSystemContext(ParsedEvent& pe, const Patterns& patterns) {
  splitContextParts(pe, {{&patterns.agentsMdHeaderRe, false},
                         {&patterns.instructionsBlockRe, false},
                         {&patterns.envContextBlockRe, false},
                         {&patterns.systemReminderRe, true},
                         {&patterns.codexSkillBlockRe, true}});
}

std::string detectCodexSkillTag(std::string_view content, const Patterns& patterns) {
  auto m = findFirst(patterns.codexSkillNameRe, content);
  return m ? std::string(m->group) : "";
}

void CodexParser::parseUser(ParsedEvent& pe) const { parseUserMessage(pe, kUserRules, tables().patterns); }

void CodexParser::parseAssistant(ParsedEvent& pe) const {
  takeAssistantUsage(pe);
  summarizeAssistantUsage(pe, pe.Raw.Content, pe.Raw.Content);
}

void CodexParser::parseTool(ParsedEvent& pe, const ToolArguments& args) const {
  const std::string name = takeToolName(pe, args);
  if (name == "spawn_agent") {
    if (std::string type = args.string("agent_type"); !type.empty()) {
      markSubagentUse(pe, std::move(type));
      return;
    }
  }
  classifyCatalogTool(pe, name, tables().codexToolCatalog, tables().codexToolSummarySpecs, args);
}

}  // namespace brelvox::eventparser
