#include "eventparser/passthrough_parser.h"

#include "eventparser/mcp_tool_name.h"
#include "eventparser/parser_steps.h"
#include "eventparser/summary_text.h"

namespace brelvox::eventparser {
namespace {

const UserMessageRules kUserRules{
    .max_tokens = true,
    .split = splitSystemReminders,
    .detect_skill = detectSkillTag,
    .short_when = UserMessageRules::ShortWhen::NoSystemPromptNorProvider,
    .also_automated = startsWithSystemPromptPrefix,
};

void classify_tool(ParsedEvent& pe, const ClassifierTables& t) {
  ToolArguments args(pe.Raw.Content);
  const std::string name = takeToolName(pe, args);
  if (name == "Skill") {
    pe.ToolCategory = std::string(ToolCategorySkill);
    if (std::string skill = args.string("skill"); !skill.empty()) {
      pe.Summary = "skill/" + skill;
      pe.ToolName = std::move(skill);
    } else {
      pe.Summary = "skill";
    }
  } else if (name == "Agent") {
    if (std::string type = args.string("subagent_type"); !type.empty()) {
      markSubagentUse(pe, std::move(type));
    } else {
      pe.ToolCategory = std::string(ToolCategoryUnknown);
      pe.Summary = "agent";
    }
  } else if (isMCPToolName(name)) {
    markMCPTool(pe, name);
  } else if (t.allBuiltinTools.contains(name)) {
    pe.ToolCategory = std::string(ToolCategoryBuiltin);
    ToolSummary s = summarizeTool(t.passthroughToolSummarySpecs, name, args);
    pe.Summary = s.found ? std::move(s.text) : name;
  } else {
    markUnknownTool(pe, name);
  }
}

}  // namespace

ParsedEvent PassthroughParser::Parse(const RawEvent& event) const {
  const ClassifierTables& t = *tables_;
  ParsedEvent pe = startParsedEvent(event);
  pe.Model = metaString(pe.ParsedMeta, "model");
  pe.Provider = metaString(pe.ParsedMeta, "provider");
  pe.TokensIn = metaInt64(pe.ParsedMeta, "input_tokens");
  pe.TokensOut = metaInt64(pe.ParsedMeta, "output_tokens");

  const std::string& kind = pe.Raw.EventKind;
  if (kind == EventKindUserMessage) {
    parseUserMessage(pe, kUserRules, t.patterns);
  } else if (kind == EventKindAssistantMessage) {
    splitSystemReminders(pe, t.patterns);
    summarizeAssistantUsage(pe, pe.Raw.Content, pe.CleanContent);
  } else if (kind == EventKindToolUse) {
    classify_tool(pe, t);
  } else if (kind == EventKindToolResult) {
    pe.ToolID = metaString(pe.ParsedMeta, "tool_id");
    pe.Summary = truncate(pe.Raw.Content, 80);
  } else if (kind == EventKindError || kind == EventKindClientError) {
    pe.StatusCode = metaInt(pe.ParsedMeta, "status_code");
    pe.Summary = truncate(pe.Raw.Content, 80);
  } else {
    splitSystemReminders(pe, t.patterns);
    pe.Summary = truncate(pe.CleanContent, 80);
  }
  finalizeSubagentEvent(pe);
  return pe;
}

}  // namespace brelvox::eventparser
