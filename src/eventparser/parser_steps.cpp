#include "eventparser/parser_steps.h"

#include <fmt/format.h>

#include "base/text.h"
#include "eventparser/mcp_tool_name.h"
#include "eventparser/summary_text.h"

namespace brelvox::eventparser {
namespace {

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_rune(s.substr(i)).size;
  return n;
}

// Whether s has fewer than n characters, without counting past n.
bool shorter_than(std::string_view s, std::size_t n) {
  if (s.size() < n) return true;
  return char_count(s.substr(0, n * 4)) < n;
}

// The trimmed skill name of the last match (of those that name one).
std::string last_named(const RE2& re, std::string_view content) {
  auto matches = findAll(re, content);
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    if (std::string name = normalizeSkillName(it->group); !name.empty()) return name;
  }
  return "";
}

}  // namespace

ParsedEvent startParsedEvent(const RawEvent& event) {
  ParsedEvent pe;
  pe.Raw = event;
  pe.ParsedMeta = parseMeta(event.Metadata);
  return pe;
}

void splitSystemReminders(ParsedEvent& pe, const Patterns& patterns) {
  const std::string& content = pe.Raw.Content;
  auto matches = findAllBlocks(patterns.systemReminderRe, content, "<system-reminder>", "</system-reminder>");
  if (matches.empty()) {
    pe.CleanContent = content;
    return;
  }
  std::string prompt;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += trim_space(matches[i].group);
  }
  pe.SystemPrompt = std::move(prompt);
  pe.CleanContent = std::string(trim_space(removeMatches(content, matches)));
}

std::string detectSkillTag(std::string_view content, const Patterns& patterns) {
  if (std::string name = last_named(patterns.skillTagRe, content); !name.empty()) return name;
  return last_named(patterns.commandMessageRe, content);
}

std::string normalizeSkillName(std::string_view raw) {
  std::string_view name = trim_space(raw);
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty() || name == "clear") return "";
  return std::string(name);
}

void summarizeAssistantUsage(ParsedEvent& pe, std::string_view blank_content, std::string_view summary_content) {
  const bool counted = pe.TokensIn > 0 || pe.TokensOut > 0;
  if (!trim_space(blank_content).empty()) {
    pe.Summary = truncate(summary_content, 60);
    if (counted) pe.Summary += fmt::format(" [{} in / {} out]", pe.TokensIn, pe.TokensOut);
  } else if (pe.TokensIn != 0 || pe.TokensOut != 0) {
    pe.Summary = fmt::format("tool-only response [{} in / {} out]", pe.TokensIn, pe.TokensOut);
  } else {
    pe.IsAutomated = true;
  }
}

void finalizeSubagentEvent(ParsedEvent& pe) {
  if (!metaBool(pe.ParsedMeta, "subagent")) return;
  pe.IsAutomated = true;
  if (pe.Summary.starts_with("[subagent]")) return;
  if (pe.Summary.empty()) pe.Summary = truncate(pe.Raw.Content, 60);
  pe.Summary = "[subagent] " + pe.Summary;
}

bool startsWithSystemPromptPrefix(std::string_view trimmed) {
  for (std::string_view prefix : systemPromptPrefixes) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

void parseUserMessage(ParsedEvent& pe, const UserMessageRules& rules, const Patterns& patterns) {
  pe.Model = metaString(pe.ParsedMeta, "model");
  if (rules.max_tokens) pe.MaxTokens = metaInt(pe.ParsedMeta, "max_tokens");
  pe.SystemPromptLen = metaInt(pe.ParsedMeta, "system_prompt_length");
  rules.split(pe, patterns);
  pe.Summary = truncate(pe.CleanContent, 80);

  if (rules.detect_skill) {
    if (std::string name = rules.detect_skill(pe.Raw.Content, patterns); !name.empty()) {
      // A slash command the player typed, whatever the metadata says.
      markSkillUse(pe, std::move(name));
      return;
    }
  }
  if (metaBool(pe.ParsedMeta, "automated")) {
    pe.IsAutomated = true;
    return;
  }

  const std::string_view trimmed = trim_space(pe.CleanContent);
  bool bare = pe.SystemPrompt.empty();
  using ShortWhen = UserMessageRules::ShortWhen;
  if (rules.short_when != ShortWhen::NoSystemPrompt) bare = bare && metaString(pe.ParsedMeta, "provider").empty();
  if (rules.short_when == ShortWhen::NoSystemPromptProviderNorPromptLength) bare = bare && pe.SystemPromptLen == 0;
  if (bare && shorter_than(trimmed, minUserContentLen)) {
    pe.IsAutomated = true;
  } else if (rules.also_automated && rules.also_automated(trimmed)) {
    pe.IsAutomated = true;
  }
}

std::string takeToolName(ParsedEvent& pe, const ToolArguments& args) {
  std::string name = metaString(pe.ParsedMeta, "tool_name");
  if (name.empty()) name = args.string("tool");
  pe.ToolName = name;
  pe.ToolID = metaString(pe.ParsedMeta, "tool_id");
  return name;
}

void markSkillUse(ParsedEvent& pe, std::string name) {
  pe.Raw.EventKind = std::string(EventKindSkillUse);
  pe.ToolCategory = std::string(ToolCategorySkill);
  pe.Summary = "skill/" + name;
  pe.ToolName = std::move(name);
}

void markSubagentUse(ParsedEvent& pe, std::string agent_type) {
  pe.Raw.EventKind = std::string(EventKindSubagentUse);
  pe.ToolCategory = std::string(ToolCategorySubagent);
  pe.Summary = "subagent/" + agent_type;
  pe.ToolName = std::move(agent_type);
}

void markMCPTool(ParsedEvent& pe, std::string_view name) {
  MCPToolName mcp = parseMCPToolName(name);
  pe.ToolCategory = std::string(ToolCategoryMCP);
  pe.MCPServer = std::move(mcp.server);
  pe.MCPTool = std::move(mcp.tool);
  pe.Summary = std::move(mcp.summary);
}

void markUnknownTool(ParsedEvent& pe, std::string_view name) {
  pe.ToolCategory = std::string(ToolCategoryUnknown);
  pe.Summary = name.empty() ? truncate(pe.Raw.Content, 60) : std::string(name);
}

void classifyCatalogTool(ParsedEvent& pe, std::string_view name, const ToolCatalog& catalog,
                         const ToolSummarySpecs& specs, const ToolArguments& args) {
  const std::string_view category = catalog.classify(name);
  if (category == ToolCategoryMCP) {
    markMCPTool(pe, name);
  } else if (category == ToolCategoryBuiltin) {
    pe.ToolCategory = std::string(ToolCategoryBuiltin);
    ToolSummary s = summarizeTool(specs, name, args);
    pe.Summary = s.found ? std::move(s.text) : std::string(name);
  } else {
    markUnknownTool(pe, name);
  }
}

void takeAssistantUsage(ParsedEvent& pe) {
  pe.Model = metaString(pe.ParsedMeta, "model");
  pe.TokensIn = metaInt64(pe.ParsedMeta, "input_tokens");
  pe.TokensOut = metaInt64(pe.ParsedMeta, "output_tokens");
}

ParsedEvent AgentParser::Parse(const RawEvent& event) const {
  ParsedEvent pe = startParsedEvent(event);
  const std::string& kind = pe.Raw.EventKind;
  if (kind == EventKindUserMessage) {
    parseUser(pe);
  } else if (kind == EventKindAssistantMessage) {
    parseAssistant(pe);
  } else if (kind == EventKindToolUse) {
    ToolArguments args(pe.Raw.Content);
    parseTool(pe, args);
  } else if (kind == EventKindToolResult) {
    pe.Summary = fmt::format("result ({} chars)", pe.Raw.Content.size());
  } else if (kind == EventKindError || kind == EventKindClientError) {
    pe.StatusCode = metaInt(pe.ParsedMeta, "status_code");
    pe.Summary = truncate(pe.Raw.Content, 80);
  } else {
    pe.Summary = truncate(pe.Raw.Content, 80);
  }
  finalizeSubagentEvent(pe);
  return pe;
}

}  // namespace brelvox::eventparser
