// The passthrough classifier: the "passive" agent type and every type
// without a classifier of its own.

#include <gtest/gtest.h>

#include "eventparser/classifier_case.h"
#include "eventparser/event_fixtures.h"
#include "eventparser/passthrough_parser.h"

namespace brelvox::eventparser {
namespace {

using json::Value;
using test::args;
using test::event;
using test::Row;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

RawEvent passive(std::string_view kind, std::string content, const Value& md = Value()) {
  return event("passive", kind, std::move(content), md);
}
RawEvent call(std::string name, const Value& input) {
  return passive("tool_use", args(input), Value{{"tool_id", "c1"}, {"tool_name", name}});
}

TEST(PassthroughParser, Rows) {
  const Row rows[] = {
      {"100-character message", passive("user_message", repeat('m', 100)), {"", "", "", repeat('m', 80) + "..."}},
      {"80-character message", passive("user_message", repeat('m', 80)), {"", "", "", repeat('m', 80)}},
      {"two characters bare", passive("user_message", "hi"), {"", "", "", "hi", true}},
      {"two characters with a provider", passive("user_message", "hi", Value{{"provider", "openai"}}), {"", "", "", "hi"}},
      {"[INSTRUCTIONS: prefix", passive("user_message", "[INSTRUCTIONS: be brief] go"),
       {"", "", "", "[INSTRUCTIONS: be brief] go", true}},
      {"slash command", passive("user_message", "<command-name>/review</command-name>", Value{{"automated", true}}),
       {"skill_use", "skill", "review", "skill/review"}},
      {"clear", passive("user_message", "<command-name>/clear</command-name>"),
       {"", "", "", "<command-name>/clear</command-name>"}},
      {"reply with a reminder", passive("assistant_message", "<system-reminder>r</system-reminder>Answer",
                                        Value{{"input_tokens", 5}, {"output_tokens", 6}}),
       {"", "", "", "Answer [5 in / 6 out]"}},
      {"blank reply", passive("assistant_message", " "), {"", "", "", "", true}},
      {"bash without arguments", call("bash", {{"timeout", 1}}), {"", "builtin", "bash", "bash"}},
      {"bash", call("bash", {{"cmd", "make"}}), {"", "builtin", "bash", "exec: make"}},
      {"Shell", call("Shell", {{"command", "ls"}}), {"", "unknown", "Shell", "Shell"}},
      {"exec_command", call("exec_command", {{"cmd", "a"}, {"command", "b"}}), {"", "builtin", "exec_command", "exec: b"}},
      {"read_file", call("read_file", {{"AbsolutePath", "/x/y/z.txt"}}), {"", "builtin", "read_file", "read: .../y/z.txt"}},
      {"read_file fallback", call("read_file", Value::object()), {"", "builtin", "read_file", "read_file"}},
      {"list_directory", call("list_directory", Value::object()), {"", "builtin", "list_directory", "ls"}},
      {"Task has no table entry", call("Task", {{"prompt", "p"}}), {"", "builtin", "Task", "Task"}},
      {"grep_search", call("grep_search", Value::object()), {"", "builtin", "grep_search", "grep_search"}},
      {"MCP from the content", passive("tool_use", R"({"tool":"mcp__db__query","sql":"select 1"})"),
       {"", "mcp", "mcp__db__query", "mcp/db: query"}},
      {"Skill", call("Skill", {{"skill", "pdf"}, {"args", "x"}}), {"", "skill", "pdf", "skill/pdf"}},
      {"Skill without skill", call("Skill", Value::object()), {"", "skill", "Skill", "skill"}},
      {"Agent", call("Agent", {{"subagent_type", "planner"}}), {"subagent_use", "subagent", "planner", "subagent/planner"}},
      {"Agent without type", call("Agent", Value::object()), {"", "unknown", "Agent", "agent"}},
      {"result", passive("tool_result", repeat('r', 90), Value{{"tool_id", "c1"}}), {"", "", "", repeat('r', 80) + "..."}},
      {"error", passive("error", "bad gateway", Value{{"status_code", 502}}), {"", "", "", "bad gateway"}},
      {"other kind", passive("agent_selected", "<system-reminder>r</system-reminder> cursor "), {"", "", "", "cursor"}},
      {"sub-agent, empty summary", passive("assistant_message", "", Value{{"output_tokens", 0}, {"subagent", true}}),
       {"", "", "", "[subagent] ", true}},
  };
  for (const Row& row : rows) test::expectRow(test::parse(row.event), row);
}

TEST(PassthroughParser, EveryKindKeepsModelProviderAndCounts) {
  // As stored: a count written with a fraction is no whole number.
  const std::string md = R"({"input_tokens":12.0,"model":"m1","output_tokens":3,"provider":"p1","tool_id":"c1"})";
  auto stored = [&](std::string_view kind) {
    RawEvent e = passive(kind, "content");
    e.Metadata = md;
    return e;
  };
  for (std::string_view kind : {"user_message", "assistant_message", "tool_use", "tool_result", "error", "other"}) {
    ParsedEvent pe = test::parse(stored(kind));
    EXPECT_EQ(pe.Model, "m1") << kind;
    EXPECT_EQ(pe.Provider, "p1") << kind;
    EXPECT_EQ(pe.TokensIn, -1) << kind;
    EXPECT_EQ(pe.TokensOut, 3) << kind;
  }
  EXPECT_EQ(test::parse(stored("tool_result")).ToolID, "c1");
  ParsedEvent user = test::parse(passive("user_message", "hello there", Value{{"max_tokens", 4096},
                                                                            {"system_prompt_length", 77}}));
  EXPECT_EQ(user.MaxTokens, 4096);
  EXPECT_EQ(user.SystemPromptLen, 77);
  // A reply with nothing but unusable counts.
  ParsedEvent counts = test::parse(passive("assistant_message", "", Value{{"input_tokens", nullptr}, {"output_tokens", "7"}}));
  EXPECT_EQ(counts.Summary, "tool-only response [-1 in / -1 out]");
}

TEST(PassthroughParser, MetadataThatIsNoObject) {
  for (std::string_view md : {"{}", "[1]", "garbage", ""}) {
    RawEvent e = passive("assistant_message", "Done.");
    e.Metadata = std::string(md);
    ParsedEvent pe = test::parse(e);
    EXPECT_FALSE(pe.ParsedMeta.has_value()) << md;
    EXPECT_EQ(pe.Summary, "Done.") << md;
    EXPECT_EQ(encodeParsedEvent(pe).find("parsed_meta"), std::string::npos) << md;
  }
}

}  // namespace
}  // namespace brelvox::eventparser
