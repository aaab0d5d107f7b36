// The shared helpers of the classifiers: cutting and shortening texts,
// metadata and argument reading, MCP names, catalogs, summary tables and
// the steps every classifier ends with.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json_fields.h"
#include "eventparser/event_fixtures.h"
#include "eventparser/mcp_tool_name.h"
#include "eventparser/metadata.h"
#include "eventparser/parser_steps.h"
#include "eventparser/patterns.h"
#include "eventparser/summary_text.h"
#include "eventparser/tool_arguments.h"
#include "eventparser/tool_catalog.h"
#include "eventparser/tool_summary.h"

namespace brelvox::eventparser {
namespace {

using test::tables;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Truncate, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 80, ""},
      {repeat("a", 80), 80, repeat("a", 80)},
      {repeat("a", 100), 80, repeat("a", 80) + "..."},
      {repeat("é", 80), 80, repeat("é", 80)},
      {repeat("é", 81), 80, repeat("é", 80) + "..."},
      {"日本語のテキスト", 3, "日本語..."},
      // Invalid bytes count one each and come out as U+FFFD when cut.
      {"\xff\xfe\xfd", 3, "\xff\xfe\xfd"},
      {"\xff\xfe\xfd", 2, "\xEF\xBF\xBD\xEF\xBF\xBD..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.max), c.want) << c.in << " / " << c.max;
  EXPECT_EQ(truncate(repeat("x", 100), 80).size(), 83u);
}

TEST(ShortenPath, ParentAndBase) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/home/u/proj/src/app.c", ".../src/app.c"},
      {"/repo/internal/web/app.c", ".../web/app.c"},
      {"src/app.c", ".../src/app.c"},
      {"app.c", "app.c"},
      {"/app.c", "app.c"},
      {"./app.c", "app.c"},
      {"../x/app.c", ".../x/app.c"},
      {"a//b///c.go", ".../b/c.go"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortenPath(c.in), c.want) << c.in;
}

TEST(MCPToolName, BothForms) {
  struct Case {
    std::string_view name, server, tool, summary;
  } cases[] = {
      {"mcp__github__create_issue", "github", "create_issue", "mcp/github: create_issue"},
      {"mcp__db__run__query", "db", "run__query", "mcp/db: run__query"},
      {"mcp__memory", "memory", "", "mcp/memory"},
      {"mcp/files/read/all", "files", "read/all", "mcp/files: read/all"},
      {"mcp/files", "files", "", "mcp/files"},
      {"mcp/", "", "", "mcp/"},
      {"mcp__", "", "", "mcp/"},
      {"plain", "", "", "plain"},
  };
  for (const auto& c : cases) {
    MCPToolName got = parseMCPToolName(c.name);
    EXPECT_EQ(got.server, c.server) << c.name;
    EXPECT_EQ(got.tool, c.tool) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
  }
  EXPECT_TRUE(isMCPToolName("mcp__x"));
  EXPECT_TRUE(isMCPToolName("mcp/x"));
  EXPECT_FALSE(isMCPToolName("MCP__x"));
  EXPECT_FALSE(isMCPToolName("mcp_x"));
}

TEST(ParseMeta, WhatCountsAsNoMetadata) {
  for (std::string_view raw : {"", "{}", "{ }", "[1,2]", "\"text\"", "12", "null", "not json", "{\"a\":", "{\"a\":1]",
                               "{\"a\" 1}"}) {
    EXPECT_FALSE(parseMeta(raw).has_value()) << raw;
  }
  // A value the scan can step over but that is not JSON.
  using namespace std::string_view_literals;
  EXPECT_FALSE(parseMeta("{\"input_tokens\":99\0\0999,\"b\":1}"sv).has_value());
  auto m = parseMeta(" {\"model\":\"a\",\"model\":\"b\"} and then some text");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(metaString(m, "model"), "b");  // the last of a repeated name
  EXPECT_EQ(metaString(m, "MODEL"), "");   // names match exactly
}

TEST(ParseMeta, NumbersKeepTheirDigits) {
  auto m = parseMeta(R"({"b":1.50,"a":[1, 2.0e3],"c":{"z":1,"y":"\u00e9<"},"b":123456789012345678901234567890})");
  ASSERT_TRUE(m.has_value());
  json::Writer w;
  m->write(w);
  EXPECT_EQ(w.take(), R"({"a":[1,2.0e3],"b":123456789012345678901234567890,"c":{"z":1,"y":"\u00e9\u003c"}})");
}

TEST(MetaAccessors, TypesAndRanges) {
  auto m = parseMeta(R"({"null":null,"frac":12.0,"whole":12,"text":"12","yes":true,"exp":1e2,
    "max":9223372036854775807,"over":9223372036854775808,"min":-9223372036854775808,
    "under":-99999999999999999999,"neg":-5,"obj":{},"list":[],"zero":0,"negzero":-0})");
  ASSERT_TRUE(m.has_value());
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view key;
    std::int64_t as_int, as_int64;
  } cases[] = {
      {"absent", 0, 0}, {"null", 0, -1},    {"frac", 0, -1},     {"whole", 12, 12},   {"text", 0, -1},
      {"yes", 0, -1},   {"exp", 0, -1},     {"max", kMax, kMax}, {"over", kMax, -1},  {"min", kMin, kMin},
      {"under", kMin, -1}, {"neg", -5, -5}, {"obj", 0, -1},      {"list", 0, -1},     {"zero", 0, 0},
      {"negzero", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metaInt(m, c.key), c.as_int) << c.key;
    EXPECT_EQ(metaInt64(m, c.key), c.as_int64) << c.key;
  }
  EXPECT_EQ(metaString(m, "text"), "12");
  EXPECT_EQ(metaString(m, "whole"), "");
  EXPECT_TRUE(metaBool(m, "yes"));
  EXPECT_FALSE(metaBool(m, "text"));
  EXPECT_FALSE(metaBool(m, "absent"));
  // Without metadata every key is absent.
  EXPECT_EQ(metaInt64(std::nullopt, "x"), 0);
  EXPECT_EQ(metaString(std::nullopt, "x"), "");
}

TEST(JsonString, OneObjectOnly) {
  struct Case {
    std::string_view content, want;
  } cases[] = {
      {"", ""},
      {R"({"k":"v"})", "v"},
      {" \n{\"k\":\"v\"}\t", "v"},
      {R"({"k":"v"} {})", ""},
      {R"({"k":1})", ""},
      {R"({"k":null})", ""},
      {R"({"K":"v"})", ""},
      {R"(["k"])", ""},
      {R"({"k":"a","k":"b"})", "b"},
      {"{\"k\":\"caf\xc3\xa9\"}", "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.content, "k"), c.want) << c.content;
}

TEST(ToolCatalog, ListFaultsStopStartUp) {
  auto empty = newToolCatalog("x", nullptr, {"a", ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "eventparser: empty tool in x catalog");
  auto blank = newToolCatalog("x", trimLowerToolName, {"  "});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "eventparser: empty tool in x catalog");
  auto repeated = newToolCatalog("codex", trimLowerToolName, {"Shell", " shell "});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().text(), "eventparser: duplicate tool  shell  in codex catalog");
  EXPECT_TRUE(newToolCatalog("claude", nullptr, {"Shell", "shell"}).has_value());
}

TEST(ToolCatalog, ClassifyNormalisesFirst) {
  const ClassifierTables& t = tables();
  struct Case {
    const ToolCatalog* catalog;
    std::string_view name, want;
  } cases[] = {
      {&t.claudeToolCatalog, "Bash", "builtin"},
      {&t.claudeToolCatalog, "bash", "unknown"},
      {&t.claudeToolCatalog, " Bash", "unknown"},
      {&t.claudeToolCatalog, "mcp__github__x", "mcp"},
      {&t.claudeToolCatalog, "", "unknown"},
      {&t.codexToolCatalog, "Shell", "builtin"},
      {&t.codexToolCatalog, " EXEC_COMMAND\t", "builtin"},
      {&t.codexToolCatalog, "MCP__db__q", "mcp"},
      {&t.codexToolCatalog, "   ", "unknown"},
      {&t.codexToolCatalog, "glob", "unknown"},
      {&t.openCodeToolCatalog, "Edit_File", "builtin"},
      {&t.antigravityToolCatalog, " grep_search ", "builtin"},
      {&t.antigravityToolCatalog, "GREP_SEARCH", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.catalog->classify(c.name), c.want) << c.catalog->name() << " " << c.name;
}

TEST(ToolCatalog, UnionOfTheFour) {
  const ClassifierTables& t = tables();
  EXPECT_EQ(t.claudeToolCatalog.builtins().size(), 20u);
  EXPECT_EQ(t.codexToolCatalog.builtins().size(), 5u);
  EXPECT_EQ(t.openCodeToolCatalog.builtins().size(), 9u);
  EXPECT_EQ(t.antigravityToolCatalog.builtins().size(), 18u);
  EXPECT_EQ(t.allBuiltinTools.size(), 47u);
  for (std::string_view in : {"Skill", "exec_command", "edit_file", "manage_task", "read_file"}) {
    EXPECT_TRUE(t.allBuiltinTools.contains(in)) << in;
  }
  EXPECT_FALSE(t.allBuiltinTools.contains("Shell"));
  EXPECT_EQ(t.registeredToolCatalogs[0], &t.claudeToolCatalog);
  EXPECT_EQ(t.registeredToolCatalogs[3], &t.antigravityToolCatalog);
}

TEST(ToolSummaryTables, MergesKeepTheLaterEntry) {
  const ClassifierTables& t = tables();
  EXPECT_EQ(t.claudeToolSummarySpecs.size(), 8u);
  EXPECT_EQ(t.codexToolSummarySpecs.size(), 5u);
  EXPECT_EQ(t.antigravityToolSummarySpecs.size(), 6u);
  EXPECT_EQ(t.openCodeToolSummarySpecs.size(), 10u);
  EXPECT_EQ(t.passthroughToolSummarySpecs.size(), 23u);

  const auto& opencode = t.openCodeToolSummarySpecs;
  EXPECT_EQ(opencode.at("exec_command").keys, (std::vector<std::string>{"cmd", "command"}));
  EXPECT_EQ(opencode.at("shell").keys, (std::vector<std::string>{"command", "cmd"}));
  EXPECT_EQ(opencode.at("write_file").fallback, "write_file");
  EXPECT_EQ(opencode.at("read_file").fallback, "read");
  EXPECT_EQ(opencode.at("list_directory").prefix, "ls: ");

  const auto& passthrough = t.passthroughToolSummarySpecs;
  EXPECT_EQ(passthrough.at("read_file").keys, (std::vector<std::string>{"path", "AbsolutePath"}));
  EXPECT_EQ(passthrough.at("exec_command").keys, (std::vector<std::string>{"command", "cmd"}));
  EXPECT_EQ(passthrough.at("bash").fallback, "bash");
  EXPECT_EQ(passthrough.at("Bash").prefix, "bash: ");
  EXPECT_EQ(passthrough.at("list_directory").fallback, "ls");
}

TEST(SummarizeTool, KeysInOrderThenFallback) {
  const auto& claude = tables().claudeToolSummarySpecs;
  using json::Value;
  struct Case {
    std::string_view tool;
    Value args;
    std::string want;
  } cases[] = {
      {"Bash", Value{{"command", "make test"}, {"description", "Run tests"}}, "bash: make test"},
      {"Bash", Value{{"command", ""}, {"description", "Run tests"}}, "bash: Run tests"},
      {"Bash", Value{{"command", Value::array({"ls"})}}, "bash"},
      {"Bash", Value::object(), "bash"},
      {"Bash", Value{{"command", repeat("x", 61)}}, "bash: " + repeat("x", 60) + "..."},
      {"Read", Value{{"file_path", "/repo/internal/web/app.c"}}, "read: .../web/app.c"},
      {"Write", Value{{"file_path", repeat("d/", 40) + "f.txt"}}, "write: .../d/f.txt"},
      {"Glob", Value{{"path", "/x"}}, "glob"},
      {"WebSearch", Value{{"query", "re2 syntax"}}, "search: re2 syntax"},
  };
  for (const auto& c : cases) {
    const std::string content = test::args(c.args);
    ToolSummary s = summarizeTool(claude, c.tool, ToolArguments(content));
    EXPECT_TRUE(s.found) << c.tool;
    EXPECT_EQ(s.text, c.want) << c.tool << " " << content;
  }
  ToolSummary none = summarizeTool(claude, "bash", ToolArguments("{}"));
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.text, "");
  // Content that is not an object gives no arguments.
  EXPECT_EQ(summarizeTool(claude, "Bash", ToolArguments("not json")).text, "bash");
}

TEST(SystemReminders, SplitOffTheContent) {
  const Patterns& p = tables().patterns;
  ParsedEvent two;
  two.Raw.Content = "<system-reminder>\n first \n</system-reminder>Fix it <system-reminder>second</system-reminder>\n";
  splitSystemReminders(two, p);
  EXPECT_EQ(two.SystemPrompt, "first\n\nsecond");
  EXPECT_EQ(two.CleanContent, "Fix it");

  ParsedEvent none;
  none.Raw.Content = "  plain text \n";
  none.SystemPrompt = "kept";
  splitSystemReminders(none, p);
  EXPECT_EQ(none.CleanContent, "  plain text \n");  // not trimmed
  EXPECT_EQ(none.SystemPrompt, "kept");

  ParsedEvent multiline;
  multiline.Raw.Content = "<system-reminder>line one\nline two</system-reminder>";
  splitSystemReminders(multiline, p);
  EXPECT_EQ(multiline.SystemPrompt, "line one\nline two");
  EXPECT_EQ(multiline.CleanContent, "");

  ParsedEvent unclosed;
  unclosed.Raw.Content = "<system-reminder>never closed";
  splitSystemReminders(unclosed, p);
  EXPECT_EQ(unclosed.CleanContent, "<system-reminder>never closed");
  EXPECT_EQ(unclosed.SystemPrompt, "");
}

TEST(Patterns, BlockGroupsEqualTheEngineCaptures) {
  const Patterns& p = tables().patterns;
  for (std::string_view text : {
           "<system-reminder>a</system-reminder>",
           "<system-reminder> \t\n\f\r a b \n</system-reminder>",
           "<system-reminder>\va\v</system-reminder>",
           "<system-reminder>   </system-reminder>",
           "<system-reminder></system-reminder>",
           "x<system-reminder>one</system-reminder>y<system-reminder>two\n</system-reminder>z",
           "<system-reminder><system-reminder>in</system-reminder></system-reminder>",
           "<system-reminder>open only",
           "</system-reminder><system-reminder>a</system-reminder>",
       }) {
    auto engine = findAll(p.systemReminderRe, text);
    auto blocks = findAllBlocks(p.systemReminderRe, text, "<system-reminder>", "</system-reminder>");
    ASSERT_EQ(blocks.size(), engine.size()) << text;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].whole, engine[i].whole) << text;
      EXPECT_EQ(blocks[i].group, engine[i].group) << text;
    }
    EXPECT_EQ(removeMatches(text, blocks), removeAll(p.systemReminderRe, text)) << text;
  }
  auto first = findAllBlocks(p.userRequestRe, "<USER_REQUEST> a </USER_REQUEST><USER_REQUEST>b</USER_REQUEST>",
                             "<USER_REQUEST>", "</USER_REQUEST>");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].group, "a");
}

TEST(SkillTags, LastNamedCommandWins) {
  const Patterns& p = tables().patterns;
  struct Case {
    std::string_view content, want;
  } cases[] = {
      {"<command-name>/review</command-name>", "review"},
      {"<command-name> /clear </command-name>", ""},
      {"<command-name>/a</command-name> then <command-name>/clear</command-name>", "a"},
      {"<command-name>/a</command-name> then <command-name>/b</command-name>", "b"},
      {"<command-message>pdf is running</command-message>", "pdf is running"},
      {"<command-name>/clear</command-name><command-message>deploy</command-message>", "deploy"},
      {"<command-name>//x</command-name>", "/x"},
      {"<command-name></command-name>", ""},
      {"no tags at all", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectSkillTag(c.content, p), c.want) << c.content;
  EXPECT_EQ(normalizeSkillName("  /deploy "), "deploy");
  EXPECT_EQ(normalizeSkillName("/"), "");
  EXPECT_EQ(normalizeSkillName("Clear"), "Clear");
}

TEST(AssistantUsage, SummaryFromTextAndCounts) {
  struct Case {
    std::string_view content;
    std::int64_t in, out;
    std::string_view summary;
    bool automated;
  } cases[] = {
      {"  \n", 0, 0, "", true},
      {"", 0, 7, "tool-only response [0 in / 7 out]", false},
      {"", -1, -1, "tool-only response [-1 in / -1 out]", false},
      {"Done.", 0, 0, "Done.", false},
      {"Done.", 12, 3, "Done. [12 in / 3 out]", false},
      {"Done.", 12, -1, "Done. [12 in / -1 out]", false},
      {"Done.", -1, -1, "Done.", false},
  };
  for (const auto& c : cases) {
    ParsedEvent pe;
    pe.TokensIn = c.in;
    pe.TokensOut = c.out;
    summarizeAssistantUsage(pe, c.content, c.content);
    EXPECT_EQ(pe.Summary, c.summary) << c.content << " " << c.in << "/" << c.out;
    EXPECT_EQ(pe.IsAutomated, c.automated) << c.content << " " << c.in << "/" << c.out;
  }
  ParsedEvent long_reply;
  const std::string text = repeat("w", 70);
  summarizeAssistantUsage(long_reply, text, text);
  EXPECT_EQ(long_reply.Summary, repeat("w", 60) + "...");
}

TEST(SubagentMarking, AutomatedAndMarkedOnce) {
  auto marked = [](std::string summary, std::string content, std::string_view metadata) {
    ParsedEvent pe;
    pe.Raw.Content = std::move(content);
    pe.ParsedMeta = parseMeta(metadata);
    pe.Summary = std::move(summary);
    finalizeSubagentEvent(pe);
    return pe;
  };
  ParsedEvent empty = marked("", repeat("c", 70), R"({"subagent":true})");
  EXPECT_TRUE(empty.IsAutomated);
  EXPECT_EQ(empty.Summary, "[subagent] " + repeat("c", 60) + "...");
  EXPECT_EQ(marked("[subagent] done", "x", R"({"subagent":true})").Summary, "[subagent] done");
  EXPECT_EQ(marked("done", "x", R"({"subagent":true})").Summary, "[subagent] done");
  ParsedEvent main = marked("done", "x", R"({"subagent":"true"})");
  EXPECT_FALSE(main.IsAutomated);
  EXPECT_EQ(main.Summary, "done");
}

TEST(EventJson, RawEventReadsAndParsedEventWritesItsKeys) {
  auto raw = json::decode_record<RawEvent>(
      R"({"id":41,"match_id":"m-9","player_id":5,"player_name":"ana","event_kind":"user_message",
          "content":"<system-reminder>ctx</system-reminder>Fix the bug","metadata":"{\"model\":\"m1\",\"max_tokens\":100}",
          "agent_type":"claude","timestamp":"2026-12-01T10:00:00.5Z","created_at":"2026-12-01T10:00:01Z"})",
      json::Mode::Lenient);
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  EXPECT_EQ(raw->ID, 41);
  EXPECT_EQ(raw->Timestamp.nanos, 500000000);

  ParsedEvent pe = test::parse(*raw);
  EXPECT_EQ(encodeParsedEvent(pe),
            R"({"id":41,"match_id":"m-9","player_id":5,"player_name":"ana","event_kind":"user_message",)"
            R"("content":"\u003csystem-reminder\u003ectx\u003c/system-reminder\u003eFix the bug",)"
            R"("metadata":"{\"model\":\"m1\",\"max_tokens\":100}","agent_type":"claude",)"
            R"("timestamp":"2026-12-01T10:00:00.5Z","created_at":"2026-12-01T10:00:01Z",)"
            R"("summary":"Fix the bug","model":"m1","max_tokens":100,"clean_content":"Fix the bug",)"
            R"("system_prompt":"ctx","parsed_meta":{"max_tokens":100,"model":"m1"}})");

  RawEvent bare;
  bare.EventKind = "tool_result";
  EXPECT_EQ(json::encode_record(bare),
            R"({"id":0,"event_kind":"tool_result","content":"","metadata":"","agent_type":"",)"
            R"("timestamp":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace brelvox::eventparser
