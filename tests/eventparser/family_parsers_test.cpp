// The codex, opencode and antigravity classifiers on events shaped as their
// adapters emit them (the Responses adapter for codex, the chat adapter for
// opencode, the Antigravity adapter with its "provider" for antigravity).

#include <gtest/gtest.h>

#include "eventparser/antigravity_parser.h"
#include "eventparser/classifier_case.h"
#include "eventparser/codex_parser.h"
#include "eventparser/event_fixtures.h"
#include "eventparser/opencode_parser.h"

namespace brelvox::eventparser {
namespace {

using json::Value;
using test::args;
using test::event;
using test::Row;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

Value with(Value base, const Value& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

RawEvent message(std::string_view agent, std::string content, const Value& md) {
  return event(agent, "user_message", std::move(content), md);
}
RawEvent call(std::string_view agent, std::string name, const Value& input, const Value& more = Value::object()) {
  return event(agent, "tool_use", args(input), with(Value{{"tool_id", "call_1"}, {"tool_name", name}}, more));
}

// --- codex ---

const Value kCodexRequest{{"model", "gpt-5-codex"}, {"stream", true}, {"system_prompt_length", 9000}};
const std::string kAgentsHeader = "# AGENTS.md instructions for /home/ana/repo\n\n";
const std::string kInstructions = "<INSTRUCTIONS>\nRun the tests before you finish.\n</INSTRUCTIONS>\n";
const std::string kEnvironment =
    "<environment_context>\n  <cwd>/home/ana/repo</cwd>\n  <shell>bash</shell>\n</environment_context>\n";

TEST(CodexParser, UserMessages) {
  auto user = [](std::string content, const Value& more = Value::object()) {
    return message("codex", std::move(content), with(kCodexRequest, more));
  };
  const Row rows[] = {
      {"heading, environment and prompt", user(kAgentsHeader + kEnvironment + "Refactor the parser"),
       {"", "", "", "Refactor the parser"}},
      {"skill block", user("<skill>\n<name>pdf</name>\n<path>/skills/pdf/SKILL.md</path>\n</skill>\nMake a report"),
       {"skill_use", "skill", "pdf", "skill/pdf"}},
      {"skill wins over automated", user("<skill><name> pdf </name></skill>", {{"automated", true}}),
       {"skill_use", "skill", "pdf", "skill/pdf"}},
      {"short and bare", user("hi"), {"", "", "", "hi", true}},
      {"short with a provider", user("hi", {{"provider", "openai"}}), {"", "", "", "hi", true}},
      {"short beside context", user(kEnvironment + "hi"), {"", "", "", "hi"}},
      {"automated", user("the tool output", {{"automated", true}}), {"", "", "", "the tool output", true}},
      {"no further prefix rule", user("[SYSTEM: something]"), {"", "", "", "[SYSTEM: something]"}},
      {"sub-agent", user("Look for the bug", {{"subagent", true}}), {"", "", "", "[subagent] Look for the bug", true}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);

  ParsedEvent two = test::parse(rows[0].event);
  EXPECT_EQ(two.CleanContent, "Refactor the parser");
  EXPECT_EQ(two.SystemPrompt, "# AGENTS.md instructions for /home/ana/repo\n\n" + kEnvironment.substr(0, kEnvironment.size() - 1));
  EXPECT_EQ(two.Model, "gpt-5-codex");
  EXPECT_EQ(two.SystemPromptLen, 9000);
  EXPECT_EQ(two.MaxTokens, 0);

  ParsedEvent all = test::parse(user(kAgentsHeader + kInstructions + kEnvironment +
                                     "<system-reminder>note</system-reminder>\nDo it\n<skill><name>x</name></skill>"));
  EXPECT_EQ(all.CleanContent, "Do it");
  EXPECT_EQ(all.SystemPrompt,
            "# AGENTS.md instructions for /home/ana/repo\n\n"
            "<INSTRUCTIONS>\nRun the tests before you finish.\n</INSTRUCTIONS>\n\n"
            "<environment_context>\n  <cwd>/home/ana/repo</cwd>\n  <shell>bash</shell>\n</environment_context>\n\n"
            "<system-reminder>note</system-reminder>\n\n<skill><name>x</name></skill>");
  EXPECT_EQ(all.Raw.EventKind, "skill_use");

  ParsedEvent plain = test::parse(user("  Just a prompt  "));
  EXPECT_EQ(plain.CleanContent, "Just a prompt");
  EXPECT_EQ(plain.SystemPrompt, "");
}

TEST(CodexParser, ToolCallsAndReplies) {
  const Row rows[] = {
      {"exec_command", call("codex", "exec_command", {{"cmd", "ls -la"}, {"workdir", "/repo"}}),
       {"", "builtin", "exec_command", "exec: ls -la"}},
      {"shell with an argument list", call("codex", "shell", {{"command", Value::array({"bash", "-lc", "ls"})}}),
       {"", "builtin", "shell", "shell"}},
      {"Shell", call("codex", "Shell", {{"cmd", "ls"}}), {"", "builtin", "Shell", "Shell"}},
      {"read_file", call("codex", "read_file", {{"path", "/repo/pkg/a.go"}}), {"", "builtin", "read_file", "read: .../pkg/a.go"}},
      {"list_directory", call("codex", "list_directory", Value::object()), {"", "builtin", "list_directory", "ls"}},
      {"spawn_agent", call("codex", "spawn_agent", {{"agent_type", "explorer"}, {"message", "look"}}),
       {"subagent_use", "subagent", "explorer", "subagent/explorer"}},
      {"spawn_agent without type", call("codex", "spawn_agent", {{"message", "look"}}),
       {"", "unknown", "spawn_agent", "spawn_agent"}},
      {"apply_patch", call("codex", "apply_patch", {{"input", "*** Begin Patch"}}), {"", "unknown", "apply_patch", "apply_patch"}},
      {"MCP", call("codex", "mcp__fs__read", Value::object()), {"", "mcp", "mcp__fs__read", "mcp/fs: read"}},
      {"Skill is no skill here", call("codex", "Skill", {{"skill", "pdf"}}), {"", "unknown", "Skill", "Skill"}},
      {"reply", event("codex", "assistant_message", "Tests pass.",
                      Value{{"input_tokens", 800}, {"model", "gpt-5-codex"}, {"output_tokens", 20}}),
       {"", "", "", "Tests pass. [800 in / 20 out]"}},
      {"no internal replies", event("codex", "assistant_message", "<is_displaying_contents>x"),
       {"", "", "", "<is_displaying_contents>x"}},
      {"blank reply", event("codex", "assistant_message", "", Value{{"model", "gpt-5-codex"}}), {"", "", "", "", true}},
      {"result", event("codex", "tool_result", "total 0\n", Value{{"tool_id", "call_1"}}), {"", "", "", "result (8 chars)"}},
      {"error", event("codex", "error", "rate limited", Value{{"error_code", "rate_limit_exceeded"}}),
       {"", "", "", "rate limited"}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);
}

// --- opencode ---

const Value kOpenCodeRequest{{"model", "glm-4.6"}, {"provider", "opencode"}, {"stream", true}};

TEST(OpenCodeParser, UserMessagesToolsAndReplies) {
  auto user = [](std::string content, const Value& md) { return message("opencode", std::move(content), md); };
  const Row rows[] = {
      {"heading, context and prompt",
       user("# OPENCODE.md instructions for /repo\n\n<context>\nsrc/main.go\n</context>\nAdd tests", kOpenCodeRequest),
       {"", "", "", "Add tests"}},
      {"short with a provider", user("ok", kOpenCodeRequest), {"", "", "", "ok"}},
      {"short with a prompt length", user("ok", Value{{"system_prompt_length", 10}}), {"", "", "", "ok"}},
      {"short and bare", user("ok", Value{{"model", "m"}}), {"", "", "", "ok", true}},
      {"automated", user("<command-name>/review</command-name>", with(kOpenCodeRequest, {{"automated", true}})),
       {"", "", "", "<command-name>/review</command-name>", true}},
      {"bash", call("opencode", "bash", {{"command", "npm test"}}), {"", "builtin", "bash", "exec: npm test"}},
      {"shell", call("opencode", "shell", {{"cmd", "make"}}), {"", "builtin", "shell", "exec: make"}},
      {"write_file", call("opencode", "write_file", Value::object()), {"", "builtin", "write_file", "write_file"}},
      {"read_file", call("opencode", "read_file", Value::object()), {"", "builtin", "read_file", "read"}},
      {"edit_file", call("opencode", "edit_file", {{"file_path", "/r/a/b.ts"}}), {"", "builtin", "edit_file", "edit: .../a/b.ts"}},
      {"Glob", call("opencode", "Glob", {{"pattern", "*.go"}}), {"", "builtin", "Glob", "Glob"}},
      {"fetch", call("opencode", "fetch", {{"url", "https://example.com/" + repeat('p', 40)}}),
       {"", "builtin", "fetch", "fetch: https://example.com/" + repeat('p', 30) + "..."}},
      {"webfetch", call("opencode", "webfetch", Value::object()), {"", "unknown", "webfetch", "webfetch"}},
      {"reply", event("opencode", "assistant_message", "", Value{{"input_tokens", 10}, {"provider", "opencode"}}),
       {"", "", "", "tool-only response [10 in / 0 out]"}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);

  ParsedEvent pe = test::parse(rows[0].event);
  EXPECT_EQ(pe.SystemPrompt, "# OPENCODE.md instructions for /repo\n\n<context>\nsrc/main.go\n</context>");
  EXPECT_EQ(pe.Provider, "");  // only the passthrough classifier keeps it
}

// --- antigravity ---

const Value kAntigravityRequest{{"max_tokens", 8192}, {"model", "gemini-3-pro"}, {"provider", "antigravity"},
                                {"system_prompt_length", 4000}};

TEST(AntigravityParser, UserMessagesToolsAndReplies) {
  auto user = [](std::string content, const Value& md = kAntigravityRequest) {
    return message("antigravity", std::move(content), md);
  };
  auto reply = [](std::string content) {
    return event("antigravity", "assistant_message", std::move(content),
                 Value{{"input_tokens", 300}, {"model", "gemini-3-pro"}, {"output_tokens", 12}, {"provider", "antigravity"}});
  };
  auto tool = [](std::string name, const Value& input) {
    return event("antigravity", "tool_use", args(input), Value{{"provider", "antigravity"}, {"tool_name", name}});
  };
  const std::string request =
      "<USER_REQUEST>\nFix the bug in main.go\n</USER_REQUEST>\n<ADDITIONAL_METADATA>\nThe time is 10:00.\n"
      "</ADDITIONAL_METADATA>";
  const std::string title = "Generate a short conversation title for the following request: " + repeat('t', 60);
  const Row rows[] = {
      {"user request block", user(request), {"", "", "", "Fix the bug in main.go"}},
      {"no request block", user("  Plain request \n"), {"", "", "", "  Plain request \n"}},
      {"title request", user(title), {"", "", "", title.substr(0, 80) + "...", true}},
      {"short with a provider", user("hi"), {"", "", "", "hi", true}},
      {"short beside metadata", user("<USER_REQUEST>hi</USER_REQUEST> context"), {"", "", "", "hi"}},
      {"automated", user("ok then", with(kAntigravityRequest, {{"automated", true}})), {"", "", "", "ok then", true}},
      {"greeting", reply("Greeting and Getting Started\nHello!"), {"", "", "", "", true}},
      {"initiating", reply("  Initiating Assistant Conversation"), {"", "", "", "", true}},
      {"session set-up", reply("I will Initialize the coding session now."), {"", "", "", "", true}},
      {"reply", reply("Fixed the nil check."), {"", "", "", "Fixed the nil check. [300 in / 12 out]"}},
      {"run_command", tool("run_command", {{"CommandLine", "go build ./..."}, {"Cwd", "/w"}}),
       {"", "builtin", "run_command", "run: go build ./..."}},
      {"view_file", tool("view_file", {{"AbsolutePath", "/w/src/main.go"}}), {"", "builtin", "view_file", "read: .../src/main.go"}},
      {"write_to_file", tool("write_to_file", Value::object()), {"", "builtin", "write_to_file", "write_to_file"}},
      {"grep_search", tool("grep_search", {{"Query", "Parse"}}), {"", "builtin", "grep_search", "grep_search"}},
      {"define_subagent", tool("define_subagent", {{"name", "x"}}), {"", "builtin", "define_subagent", "define_subagent"}},
      {"name with spaces", tool(" run_command ", {{"CommandLine", "ls"}}), {"", "builtin", " run_command ", " run_command "}},
      {"browser_open", tool("browser_open", Value::object()), {"", "unknown", "browser_open", "browser_open"}},
      {"MCP", tool("mcp/files/read", Value::object()), {"", "mcp", "mcp/files/read", "mcp/files: read"}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);

  ParsedEvent pe = test::parse(rows[0].event);
  EXPECT_EQ(pe.CleanContent, "Fix the bug in main.go");
  EXPECT_EQ(pe.SystemPrompt, "<ADDITIONAL_METADATA>\nThe time is 10:00.\n</ADDITIONAL_METADATA>");
  EXPECT_EQ(pe.MaxTokens, 0);
  EXPECT_EQ(pe.SystemPromptLen, 4000);
  EXPECT_EQ(test::parse(rows[1].event).CleanContent, "  Plain request \n");
}

TEST(AgentParsers, SubagentTrafficInEveryFamily) {
  for (std::string_view agent : {"antigravity", "claude", "claude_code", "codex", "codex_cli", "opencode", "qwen", "passive"}) {
    ParsedEvent pe = test::parse(event(agent, "user_message", "Investigate the flaky test", Value{{"subagent", true}}));
    EXPECT_TRUE(pe.IsAutomated) << agent;
    EXPECT_EQ(pe.Summary, "[subagent] Investigate the flaky test") << agent;
  }
}

}  // namespace
}  // namespace brelvox::eventparser
