// The report's lines and the ordered verdict rules.

#include "client/agenttools/stage_report.h"

#include <gtest/gtest.h>

namespace brelvox::client::agenttools {
namespace {

struct Captured {
  std::string text;
  StageReporter reporter{[this](std::string_view s) { text += s; }};
};

TEST(KindSummaryTest, SortedPairsOrNone) {
  EXPECT_EQ(kindSummary({}), "(none)");
  EXPECT_EQ(kindSummary({{"user_message", 1}, {"assistant_message", 2}, {"tool_use", 1}}),
            "assistant_message=2 tool_use=1 user_message=1");
  EXPECT_EQ(kindSummary({{"b", 1}, {"B", 3}}), "B=3 b=1");
}

TEST(StageReporterTest, LinesBadgesHintsAndServerText) {
  Captured c;
  c.reporter.okf("manifest", "agent={}", "claude");
  c.reporter.warnf("display", "{} hidden", 2);
  // Server text cannot move the cursor or colour the terminal.
  c.reporter.failf("persist", "server said {}", "\x1b[2Jboom\r\n");
  c.reporter.line("✓", "ok", "verdict", "all good");
  c.reporter.line("✗", "fail", "verdict", "broken");
  c.reporter.diagnose(Diagnosis::diagBinary);
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < reportWidth; ++i) r += "─";
    return r;
  }();
  EXPECT_EQ(c.text,
            "  ✓ manifest    agent=claude\n"
            "  ▲ display     2 hidden\n"
            "  ✗ persist     server said boom  \n" +
                rule + "\n PASS   all good\n" + rule +
                "\n FAIL   broken\n"
                "\n  💡 Diagnosis\n"
                "     binary not found → fix manifest field \"binary\" (and ensure it is in PATH)\n");
}

TEST(StageReporterTest, EventListOnlyWithEventsAndARenderer) {
  Captured c;
  c.reporter.eventList({{.event_kind = "tool_use", .summary = "read"}});
  EXPECT_EQ(c.text, "");
  std::string text;
  StageReporter r([&](std::string_view s) { text += s; },
                  [](const std::vector<DiagEvent>& evs) { return "list of " + std::to_string(evs.size()) + "\n"; });
  r.eventList({});
  r.eventList({{.event_kind = "tool_use"}, {.event_kind = "assistant_message"}});
  EXPECT_EQ(text, "list of 2\n");
}

TEST(FinalVerdictTest, RulesApplyInOrder) {
  const KindCounts full = {{"user_message", 1}, {"assistant_message", 2}, {"tool_use", 1}};
  const CursorCheckEvidence noCursor{};
  const CursorCheckEvidence cursorOK{.Required = true, .StreamEvents = 4, .ParseFailures = 0, .SafeModel = true};
  auto db = [](std::int64_t count, KindCounts kinds = {}, KindCounts types = {}) {
    DiagEventsResponse r;
    r.count = count;
    r.kinds = std::move(kinds);
    r.agent_types = std::move(types);
    return r;
  };
  const KindCounts dbFull = {{"assistant_message", 2}, {"tool_use", 1}, {"user_message", 1}};
  struct Case {
    const char* name;
    VerdictInputs in;
    std::string line;   // the verdict line's text
    std::string error;  // "" for a pass
    std::string hint;   // "" for none
  };
  const std::vector<Case> cases = {
      {"C1 every record rejected, even with traffic",
       {4, true, full, db(4), true, {.Required = true, .StreamEvents = 0, .ParseFailures = 3}},
       "Cursor stream-json records were rejected before normalization",
       "agent-check failed: Cursor stream-json parse failure", ""},
      {"C2 no stream events", {0, false, {}, db(0), true, {.Required = true}},
       "Cursor produced no normalized stream-json events", "agent-check failed: Cursor stream-json events missing", ""},
      {"C3 bridge delivered nothing", {0, true, {}, db(0), true, cursorOK},
       "Cursor stream-json was decoded but the local event bridge received no events",
       "agent-check failed: Cursor event bridge delivery failed", ""},
      {"C4 no remote request", {4, false, full, db(4), true, cursorOK},
       "Cursor stream events were captured, but no remote request reached the proxy",
       "agent-check failed: Cursor bypassed proxy", "bypassed the proxy"},
      {"C5 incomplete turn", {2, true, {{"user_message", 1}, {"assistant_message", 1}}, db(2), true, cursorOK},
       "Cursor normalized turn incomplete (user=true assistant=true tool=false)",
       "agent-check failed: Cursor normalized turn incomplete", ""},
      {"C6 no safe model", {4, true, full, db(4), true, {.Required = true, .StreamEvents = 4, .SafeModel = false}},
       "Cursor assistant event did not contain a safe model identifier",
       "agent-check failed: Cursor model evidence missing", ""},
      {"C7 persistence gap goes to the general text", {4, true, full, db(3, dbFull, {{"cursor", 3}}), true, cursorOK},
       "intercepted 4 but only 3 persisted — orchestrator/server bug",
       "agent-check failed: persistence gap (4 intercepted, 3 in DB)", "missing in DB"},
      {"C8 read-back without tool use", {4, true, full, db(4, {{"assistant_message", 4}}, {{"cursor", 4}}), true, cursorOK},
       "Cursor assistant/tool events were not present in diagnostic readback",
       "agent-check failed: Cursor persistence evidence incomplete", ""},
      {"C9 stored under another agent type", {4, true, full, db(4, dbFull, {{"claude", 4}}), true, cursorOK},
       "persisted Cursor event identity does not match normalized events",
       "agent-check failed: Cursor persistence identity gap", ""},
      {"Cursor passing every rule", {4, true, full, db(4, dbFull, {{"cursor", 4}}), true, cursorOK},
       "intercepted, parsed, and persisted (user=true assistant=true tool=true)", "", ""},
      {"G1 not launchable", {0, true, {}, db(0), false, noCursor}, "no events — agent was not auto-launched (no check_cmd)",
       "agent-check failed: 0 events intercepted (no check_cmd)", "check_cmd"},
      {"G2 proxy reached, no turn", {0, true, {}, db(0), true, noCursor},
       "agent reached the proxy but completed no model turn — likely stalled on auth/onboarding or timed out, not a "
       "routing problem",
       "agent-check failed: proxy contacted but 0 model events", "not a manifest issue: check the agent's login"},
      {"G3 nothing at all", {0, false, {}, db(0), true, noCursor},
       "no events intercepted — agent likely bypassed the proxy or errored before any API call",
       "agent-check failed: 0 events intercepted", "\"base_url_env\""},
      {"G4 passthrough only", {2, true, {{"passthrough", 2}}, db(2), true, noCursor},
       "traffic intercepted but not parsed (passthrough) — path not routed to a format handler",
       "agent-check failed: events not parsed (passthrough)", "\"extra_paths\""},
      {"unknown events beside an assistant message pass",
       {3, true, {{"unknown", 1}, {"assistant_message", 1}, {"tool_use", 1}}, db(3), true, noCursor},
       "intercepted, parsed, and persisted (user=false assistant=true tool=true)", "", ""},
      {"G5 persistence gap", {4, true, full, db(1), true, noCursor},
       "intercepted 4 but only 1 persisted — orchestrator/server bug",
       "agent-check failed: persistence gap (4 intercepted, 1 in DB)", "file a server/orchestrator bug"},
      {"G6 server stored more than delivered", {4, true, full, db(9), true, noCursor},
       "intercepted, parsed, and persisted (user=true assistant=true tool=true)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    auto st = finalVerdict(out.reporter, c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_NE(out.text.find(" PASS   " + c.line + "\n"), std::string::npos) << out.text;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_NE(out.text.find(" FAIL   " + c.line + "\n"), std::string::npos) << out.text;
    }
    EXPECT_EQ(out.text.find("💡 Diagnosis") != std::string::npos, !c.hint.empty()) << out.text;
    if (!c.hint.empty()) {
      EXPECT_NE(out.text.find(c.hint), std::string::npos) << out.text;
    }
  }
}

TEST(FinalVerdictTest, PassWithoutToolUsePrintsTwoPassBlocks) {
  Captured out;
  VerdictInputs in{.proxyTotal = 2,
                   .proxyContacted = true,
                   .proxyKinds = {{"user_message", 1}, {"assistant_message", 1}},
                   .readback = {.count = 2}};
  ASSERT_TRUE(finalVerdict(out.reporter, in));
  EXPECT_NE(out.text.find(" PASS   intercepted, parsed, and persisted (user=true assistant=true tool=false)\n"),
            std::string::npos);
  EXPECT_NE(out.text.find(" PASS   no tool_use observed; turn completed but agent did not call a tool\n"),
            std::string::npos);
}

}  // namespace
}  // namespace brelvox::client::agenttools
