#pragma once
// What the classifiers share: the skeleton every agent classifier follows,
// and the steps it and the passthrough classifier are made of.

#include <memory>
#include <string>
#include <string_view>

#include "eventparser/classifier_tables.h"
#include "eventparser/event.h"
#include "eventparser/registry.h"
#include "eventparser/tool_arguments.h"

namespace brelvox::eventparser {

// A copy of the raw event, its metadata decoded, every other field empty.
ParsedEvent startParsedEvent(const RawEvent& event);

// Moves the text of the system-reminder blocks into SystemPrompt (joined by a
// blank line) and the rest, trimmed, into CleanContent. Without a block,
// CleanContent is the content as it is and SystemPrompt stays as it was.
void splitSystemReminders(ParsedEvent& pe, const Patterns& patterns);

// The slash command named in the content's command-name tags (the last one
// that names something), else in its command-message tags; "" when none.
std::string detectSkillTag(std::string_view content, const Patterns& patterns);
// Trimmed, one leading "/" removed; "" for nothing or "clear".
std::string normalizeSkillName(std::string_view raw);

// The summary of a reply from its token counts (already set): its text cut to
// 60 characters with the counts when there are any, "tool-only response [..]"
// when blank with counts, else automated without a summary.
void summarizeAssistantUsage(ParsedEvent& pe, std::string_view blank_content, std::string_view summary_content);

// The last step of every classification: traffic of a sub-agent is automated
// and its summary marked "[subagent] ".
void finalizeSubagentEvent(ParsedEvent& pe);

// How one family reads a user message.
struct UserMessageRules {
  enum class ShortWhen {
    NoSystemPrompt,                       // SystemPrompt is empty
    NoSystemPromptNorProvider,            // ... and "provider" is empty
    NoSystemPromptProviderNorPromptLength,  // ... and SystemPromptLen is 0
  };
  bool max_tokens = false;  // MaxTokens from "max_tokens"
  void (*split)(ParsedEvent&, const Patterns&) = nullptr;
  // A skill use in the raw content ("" for none); nullptr: the family has none.
  std::string (*detect_skill)(std::string_view, const Patterns&) = nullptr;
  ShortWhen short_when = ShortWhen::NoSystemPrompt;
  // A further sign of automation in the trimmed clean text; nullptr: none.
  bool (*also_automated)(std::string_view) = nullptr;
};
void parseUserMessage(ParsedEvent& pe, const UserMessageRules& rules, const Patterns& patterns);

// The claude and passthrough user rule: a text that starts with one of
// systemPromptPrefixes (case matters).
bool startsWithSystemPromptPrefix(std::string_view trimmed);

// The tool name from "tool_name" metadata, else the content's "tool", put in
// ToolName; ToolID from "tool_id".
std::string takeToolName(ParsedEvent& pe, const ToolArguments& args);
void markSkillUse(ParsedEvent& pe, std::string name);
void markSubagentUse(ParsedEvent& pe, std::string agent_type);
void markMCPTool(ParsedEvent& pe, std::string_view name);
// "unknown", summarised by its name, or by its content when it has none.
void markUnknownTool(ParsedEvent& pe, std::string_view name);
// The catalog rule of the codex, opencode and antigravity classifiers.
void classifyCatalogTool(ParsedEvent& pe, std::string_view name, const ToolCatalog& catalog,
                         const ToolSummarySpecs& specs, const ToolArguments& args);

// The skeleton of the agent classifiers: the kinds that differ by family go
// to the three steps below; tool results, errors and other kinds are alike.
class AgentParser : public EventParser {
 public:
  explicit AgentParser(std::shared_ptr<const ClassifierTables> tables) : tables_(std::move(tables)) {}
  ParsedEvent Parse(const RawEvent& event) const override;

 protected:
  virtual void parseUser(ParsedEvent& pe) const = 0;
  virtual void parseAssistant(ParsedEvent& pe) const = 0;
  virtual void parseTool(ParsedEvent& pe, const ToolArguments& args) const = 0;
  const ClassifierTables& tables() const { return *tables_; }

 private:
  std::shared_ptr<const ClassifierTables> tables_;
};

// Model and the two token counts of a reply.
void takeAssistantUsage(ParsedEvent& pe);

}  // namespace brelvox::eventparser
