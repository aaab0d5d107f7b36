#include "eventparser/claude_parser.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "eventparser/mcp_tool_name.h"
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

// Summaries of the built-in tools the summary table leaves out.
constexpr std::pair<std::string_view, std::string_view> kFixedSummaries[] = {
    {"TaskGet", "task-get"},
    {"TaskList", "task-list"},
    {"TaskStop", "task-stop"},
    {"TaskOutput", "task-output"},
    {"TaskUpdate", "task-update"},
    {"EnterPlanMode", "enter-plan-mode"},
    {"ExitPlanMode", "exit-plan-mode"},
    {"NotebookEdit", "notebook-edit"},
    {"AskUserQuestion", "ask-user"},
};

}  // namespace

bool isInternalAssistantResponse(std::string_view content) {
  const std::string_view text = trim_space(content);
  for (std::string_view prefix : internalAssistantPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  if (!text.starts_with('{')) return false;
  auto v = json::parse(text);
  return v && v->is_object() && v->contains("isNewTopic");
}

std::string summarizeSkill(const ToolArguments& args) {
  const std::string skill = args.string("skill");
  if (skill.empty()) return "skill";
  const std::string arguments = args.string("args");
  if (arguments.empty()) return "skill/" + skill;
  return "skill/" + skill + " " + truncate(arguments, 40);
}

std::string summarizeBuiltin(const ClassifierTables& tables, std::string_view tool_name, const ToolArguments& args) {
  if (ToolSummary s = summarizeTool(tables.claudeToolSummarySpecs, tool_name, args); s.found) return s.text;
  if (tool_name == "Task") {
    if (std::string d = args.string("description"); !d.empty()) return "task: " + truncate(d, 50);
    if (std::string p = args.string("prompt"); !p.empty()) return "task: " + truncate(p, 50);
    return "task";
  }
  if (tool_name == "Skill") return summarizeSkill(args);
  if (tool_name == "TaskCreate") {
    if (std::string subject = args.string("subject"); !subject.empty()) return "task-create: " + truncate(subject, 40);
    return "task-create";
  }
  for (const auto& [tool, summary] : kFixedSummaries) {
    if (tool_name == tool) return std::string(summary);
  }
  return std::string(tool_name);
}

void ClaudeParser::parseUser(ParsedEvent& pe) const { parseUserMessage(pe, kUserRules, tables().patterns); }

void ClaudeParser::parseAssistant(ParsedEvent& pe) const {
  takeAssistantUsage(pe);
  if (isInternalAssistantResponse(pe.Raw.Content)) {
    pe.IsAutomated = true;
    return;
  }
  summarizeAssistantUsage(pe, pe.Raw.Content, pe.Raw.Content);
}

void ClaudeParser::parseTool(ParsedEvent& pe, const ToolArguments& args) const {
  const std::string name = takeToolName(pe, args);
  if (name == "Skill") {
    pe.ToolCategory = std::string(ToolCategorySkill);
    if (std::string skill = args.string("skill"); !skill.empty()) pe.ToolName = std::move(skill);
    pe.Summary = summarizeSkill(args);
  } else if (name == "Agent") {
    if (std::string type = args.string("subagent_type"); !type.empty()) {
      markSubagentUse(pe, std::move(type));
    } else {
      pe.ToolCategory = std::string(ToolCategoryUnknown);
      pe.Summary = "agent";
    }
  } else if (isMCPToolName(name)) {
    markMCPTool(pe, name);
  } else if (tables().claudeToolCatalog.classify(name) == ToolCategoryBuiltin) {
    pe.ToolCategory = std::string(ToolCategoryBuiltin);
    pe.Summary = summarizeBuiltin(tables(), name, args);
  } else {
    markUnknownTool(pe, name);
  }
}

}  // namespace brelvox::eventparser
