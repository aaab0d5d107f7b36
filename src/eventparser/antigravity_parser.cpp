#include "eventparser/antigravity_parser.h"

#include "base/text.h"

namespace brelvox::eventparser {
namespace {

bool asks_for_title(std::string_view trimmed) {
  return trimmed.find("Generate a short conversation title") != std::string_view::npos;
}

const UserMessageRules kUserRules{
    .max_tokens = false,
    .split = splitAntigravitySystemContext,
    .detect_skill = nullptr,
    .short_when = UserMessageRules::ShortWhen::NoSystemPrompt,
    .also_automated = asks_for_title,
};

// Replies the agent makes while it sets a conversation up.
bool is_setup_reply(std::string_view content) {
  const std::string_view text = trim_space(content);
  return text.starts_with("Initiating Assistant Conversation") || text.starts_with("Greeting and Getting Started") ||
         text.find("Initialize the coding session") != std::string_view::npos;
}

}  // namespace

void splitAntigravitySystemContext(ParsedEvent& pe, const Patterns& patterns) {
  const std::string& content = pe.Raw.Content;
  auto requests = findAllBlocks(patterns.userRequestRe, content, "<USER_REQUEST>", "</USER_REQUEST>");
  if (requests.empty()) {
    pe.CleanContent = content;
    return;
  }
  pe.CleanContent = std::string(trim_space(requests.front().group));
  pe.SystemPrompt = std::string(trim_space(removeMatches(content, requests)));
}

void AntigravityParser::parseUser(ParsedEvent& pe) const { parseUserMessage(pe, kUserRules, tables().patterns); }

void AntigravityParser::parseAssistant(ParsedEvent& pe) const {
  takeAssistantUsage(pe);
  if (is_setup_reply(pe.Raw.Content)) {
    pe.IsAutomated = true;
    return;
  }
  summarizeAssistantUsage(pe, pe.Raw.Content, pe.Raw.Content);
}

void AntigravityParser::parseTool(ParsedEvent& pe, const ToolArguments& args) const {
  const std::string name = takeToolName(pe, args);
  classifyCatalogTool(pe, name, tables().antigravityToolCatalog, tables().antigravityToolSummarySpecs, args);
}

}  // namespace brelvox::eventparser
