// The claude classifier on events shaped as the Anthropic adapter emits them:
// the last user message's text with the request's model, limits and flags;
// replies with their usage; one tool call per block with its JSON input.

#include <gtest/gtest.h>

#include "eventparser/classifier_case.h"
#include "eventparser/claude_parser.h"
#include "eventparser/event_fixtures.h"

namespace brelvox::eventparser {
namespace {

using json::Value;
using test::args;
using test::event;
using test::Row;

const Value kRequest{{"max_tokens", 32000}, {"model", "claude-sonnet-4-5"}, {"stream", true},
                     {"system_prompt_length", 15833}};
const Value kUsage{{"input_tokens", 1200}, {"model", "claude-sonnet-4-5"}, {"output_tokens", 45}};

Value with(Value base, const Value& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

RawEvent user(std::string content, const Value& more = Value::object()) {
  return event("claude", "user_message", std::move(content), with(kRequest, more));
}
RawEvent reply(std::string content, const Value& md = kUsage) {
  return event("claude", "assistant_message", std::move(content), md);
}
RawEvent tool(std::string name, const Value& input) {
  return event("claude", "tool_use", args(input), Value{{"tool_id", "toolu_01"}, {"tool_name", name}});
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ClaudeParser, UserMessages) {
  const std::string reminder = "<system-reminder>\nThe task list is empty.\n</system-reminder>\n";
  const Row rows[] = {
      {"prompt after a reminder", user(reminder + "Fix the failing test"), {"", "", "", "Fix the failing test"}},
      {"only a reminder", user(reminder), {"", "", "", ""}},
      {"[SYSTEM: prefix", user("[SYSTEM: the conversation was compacted]"),
       {"", "", "", "[SYSTEM: the conversation was compacted]", true}},
      {"[SUGGESTION MODE: prefix", user("  [SUGGESTION MODE: suggest]"), {"", "", "", "  [SUGGESTION MODE: suggest]", true}},
      {"prefixes are case-sensitive", user("[system: lower case]"), {"", "", "", "[system: lower case]"}},
      {"short without provider", user("ok"), {"", "", "", "ok", true}},
      {"short with provider", user("ok", {{"provider", "anthropic"}}), {"", "", "", "ok"}},
      {"four characters are short", user(" abcd "), {"", "", "", " abcd ", true}},
      {"five characters are not", user("abcde"), {"", "", "", "abcde"}},
      {"tool results", user("", {{"automated", true}}), {"", "", "", "", true}},
      {"slash command", user("<command-message>review is running</command-message>\n<command-name>/review</command-name>",
                             {{"automated", true}}),
       {"skill_use", "skill", "review", "skill/review"}},
      {"clear is no skill",
       user("<command-name>/clear</command-name>\n<command-message>clear</command-message>\n<command-args></command-args>"),
       {"", "", "", "<command-name>/clear</command-name>\n<command-message>clear</command-message>\n<co..."}},
      {"long prompt", user(repeat('p', 100)), {"", "", "", repeat('p', 80) + "..."}},
      {"sub-agent prompt", user("Search the code base for uses of Parse", {{"subagent", true}}),
       {"", "", "", "[subagent] Search the code base for uses of Parse", true}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);

  ParsedEvent pe = test::parse(user(reminder + "Fix the failing test"));
  EXPECT_EQ(pe.CleanContent, "Fix the failing test");
  EXPECT_EQ(pe.SystemPrompt, "The task list is empty.");
  EXPECT_EQ(pe.Model, "claude-sonnet-4-5");
  EXPECT_EQ(pe.MaxTokens, 32000);
  EXPECT_EQ(pe.SystemPromptLen, 15833);
  EXPECT_EQ(pe.TokensIn, 0);
  EXPECT_EQ(pe.Provider, "");
}

TEST(ClaudeParser, Replies) {
  const Row rows[] = {
      {"text with usage", reply("I'll fix the test."), {"", "", "", "I'll fix the test. [1200 in / 45 out]"}},
      {"tool calls only", reply(""), {"", "", "", "tool-only response [1200 in / 45 out]"}},
      {"blank without usage", reply("\n", Value{{"model", "m"}}), {"", "", "", "", true}},
      {"displaying contents", reply("  <is_displaying_contents>false</is_displaying_contents>"), {"", "", "", "", true}},
      {"topic probe", reply(R"({"isNewTopic": false, "title": null})"), {"", "", "", "", true}},
      {"other JSON", reply(R"({"title":"x"})"), {"", "", "", R"({"title":"x"} [1200 in / 45 out])"}},
      {"sub-agent reply", reply("Found 3 uses.", with(kUsage, {{"subagent", true}})),
       {"", "", "", "[subagent] Found 3 uses. [1200 in / 45 out]", true}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);
  ParsedEvent pe = test::parse(reply("Done."));
  EXPECT_EQ(pe.Model, "claude-sonnet-4-5");
  EXPECT_EQ(pe.TokensIn, 1200);
  EXPECT_EQ(pe.TokensOut, 45);
  EXPECT_EQ(pe.CleanContent, "");
}

TEST(ClaudeParser, ToolCalls) {
  const std::string prompt70 = repeat('q', 70);
  const Row rows[] = {
      {"Bash", tool("Bash", {{"command", "go test ./..."}, {"description", "Run tests"}}),
       {"", "builtin", "Bash", "bash: go test ./..."}},
      {"Bash without arguments", tool("Bash", {{"timeout", 5}}), {"", "builtin", "Bash", "bash"}},
      {"Read", tool("Read", {{"file_path", "/repo/internal/web/app.c"}}), {"", "builtin", "Read", "read: .../web/app.c"}},
      {"TodoWrite", tool("TodoWrite", {{"todos", Value::array()}}), {"", "unknown", "TodoWrite", "TodoWrite"}},
      {"Task prompt", tool("Task", {{"prompt", prompt70}}), {"", "builtin", "Task", "task: " + repeat('q', 50) + "..."}},
      {"Task description", tool("Task", {{"description", "Explore the repo"}, {"prompt", "x"}}),
       {"", "builtin", "Task", "task: Explore the repo"}},
      {"Task empty", tool("Task", Value::object()), {"", "builtin", "Task", "task"}},
      {"TaskCreate", tool("TaskCreate", {{"subject", repeat('s', 45)}}),
       {"", "builtin", "TaskCreate", "task-create: " + repeat('s', 40) + "..."}},
      {"TaskCreate empty", tool("TaskCreate", Value::object()), {"", "builtin", "TaskCreate", "task-create"}},
      {"TaskList", tool("TaskList", Value::object()), {"", "builtin", "TaskList", "task-list"}},
      {"AskUserQuestion", tool("AskUserQuestion", Value::object()), {"", "builtin", "AskUserQuestion", "ask-user"}},
      {"ExitPlanMode", tool("ExitPlanMode", Value::object()), {"", "builtin", "ExitPlanMode", "exit-plan-mode"}},
      {"NotebookEdit", tool("NotebookEdit", Value::object()), {"", "builtin", "NotebookEdit", "notebook-edit"}},
      {"Agent without type", tool("Agent", {{"prompt", "look"}}), {"", "unknown", "Agent", "agent"}},
      {"Agent with type", tool("Agent", {{"subagent_type", "reviewer"}, {"prompt", "look"}}),
       {"subagent_use", "subagent", "reviewer", "subagent/reviewer"}},
      {"Skill with arguments", tool("Skill", {{"skill", "pdf"}, {"args", "report.md"}}),
       {"", "skill", "pdf", "skill/pdf report.md"}},
      {"Skill long arguments", tool("Skill", {{"skill", "pdf"}, {"args", repeat('a', 41)}}),
       {"", "skill", "pdf", "skill/pdf " + repeat('a', 40) + "..."}},
      {"Skill without arguments", tool("Skill", {{"skill", "pdf"}}), {"", "skill", "pdf", "skill/pdf"}},
      {"Skill without skill", tool("Skill", Value::object()), {"", "skill", "Skill", "skill"}},
      {"MCP", tool("mcp__github__create_issue", {{"title", "x"}}),
       {"", "mcp", "mcp__github__create_issue", "mcp/github: create_issue"}},
      {"name from content", event("claude", "tool_use", R"({"tool":"mcp__db__query"})"),
       {"", "mcp", "mcp__db__query", "mcp/db: query"}},
      {"no name", event("claude", "tool_use", repeat('z', 70)), {"", "unknown", "", repeat('z', 60) + "..."}},
      {"lower-case bash is not Claude's", tool("bash", {{"command", "ls"}}), {"", "unknown", "bash", "bash"}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);

  ParsedEvent mcp = test::parse(rows[19].event);
  EXPECT_EQ(mcp.MCPServer, "github");
  EXPECT_EQ(mcp.MCPTool, "create_issue");
  EXPECT_EQ(mcp.ToolID, "toolu_01");
  EXPECT_EQ(mcp.Model, "");
}

TEST(ClaudeParser, ResultsErrorsAndOtherKinds) {
  const Row rows[] = {
      {"result", event("claude", "tool_result", std::string(500, 'r') + std::string(250, '\xc3') + std::string(250, 'x'),
                       Value{{"tool_id", "toolu_01"}}),
       {"", "", "", "result (1000 chars)"}},
      {"result of a sub-agent", event("claude", "tool_result", "ok", Value{{"subagent", true}, {"tool_id", "t"}}),
       {"", "", "", "[subagent] result (2 chars)", true}},
      {"error", event("claude", "error", R"({"type":"error","error":{"type":"overloaded_error"}})",
                      Value{{"status_code", 529}}),
       {"", "", "", R"({"type":"error","error":{"type":"overloaded_error"}})"}},
      {"client error", event("claude", "client_error", repeat('e', 90), Value{{"status_code", "502"}}),
       {"", "", "", repeat('e', 80) + "..."}},
      {"other kind", event("claude", "agent_selected", "<system-reminder>x</system-reminder>claude"),
       {"", "", "", "<system-reminder>x</system-reminder>claude"}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);
  EXPECT_EQ(test::parse(rows[0].event).ToolID, "");
  EXPECT_EQ(test::parse(rows[2].event).StatusCode, 529);
  EXPECT_EQ(test::parse(rows[3].event).StatusCode, 0);
  EXPECT_EQ(test::parse(rows[4].event).CleanContent, "");
}

TEST(ClaudeParser, RawEventIsLeftAlone) {
  const RawEvent raw = tool("Agent", {{"subagent_type", "reviewer"}});
  const RawEvent copy = raw;
  ParsedEvent pe = test::parse(raw);
  EXPECT_EQ(pe.Raw.EventKind, "subagent_use");
  EXPECT_EQ(raw.EventKind, copy.EventKind);
  EXPECT_EQ(raw.Content, copy.Content);
  EXPECT_EQ(raw.Metadata, copy.Metadata);
}

TEST(ClaudeParser, InternalReplies) {
  EXPECT_TRUE(isInternalAssistantResponse("\n<is_displaying_contents>x"));
  EXPECT_TRUE(isInternalAssistantResponse(R"( {"isNewTopic":null} )"));
  EXPECT_FALSE(isInternalAssistantResponse(R"({"isNewTopic":true} trailing)"));
  EXPECT_FALSE(isInternalAssistantResponse(R"({"IsNewTopic":true})"));
  EXPECT_FALSE(isInternalAssistantResponse(R"(["isNewTopic"])"));
}

}  // namespace
}  // namespace brelvox::eventparser
