#include "eventparser/opencode_parser.h"

#include "eventparser/codex_parser.h"

namespace brelvox::eventparser {
namespace {

const UserMessageRules kUserRules{
    .max_tokens = false,
    .split = splitOpenCodeSystemContext,
    .detect_skill = nullptr,
    .short_when = UserMessageRules::ShortWhen::NoSystemPromptProviderNorPromptLength,
    .also_automated = nullptr,
};

}  // namespace

void splitOpenCodeSystemContext(ParsedEvent& pe, const Patterns& patterns) {
  splitContextParts(pe, {{&patterns.opencodeHeaderRe, false},
                         {&patterns.opencodeContextBlockRe, true},
                         {&patterns.systemReminderRe, true}});
}

void OpenCodeParser::parseUser(ParsedEvent& pe) const { parseUserMessage(pe, kUserRules, tables().patterns); }

void OpenCodeParser::parseAssistant(ParsedEvent& pe) const {
  takeAssistantUsage(pe);
  summarizeAssistantUsage(pe, pe.Raw.Content, pe.Raw.Content);
}

void OpenCodeParser::parseTool(ParsedEvent& pe, const ToolArguments& args) const {
  const std::string name = takeToolName(pe, args);
  classifyCatalogTool(pe, name, tables().openCodeToolCatalog, tables().openCodeToolSummarySpecs, args);
}

}  // namespace brelvox::eventparser
