#include "client/agenttools/stage_report.h"

#include "base/terminal_safe.h"
#include "client/console_text.h"

namespace brelvox::client::agenttools {
namespace {

std::int64_t countOf(const KindCounts& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::string_view diagnosisHint(Diagnosis d) {
  switch (d) {
    case Diagnosis::diagBinary:
      return "binary not found → fix manifest field \"binary\" (and ensure it is in PATH)";
    case Diagnosis::diagHostsEnv:
      return "0 events: agent bypassed the proxy → fix manifest fields \"hosts\" / \"base_url_env\" / "
             "\"local_proxy_ports\"";
    case Diagnosis::diagReachedNoTurn:
      return "proxy was reached (bootstrap/auth calls seen) but no model turn → not a manifest issue: check the "
             "agent's login/auth/tier, finish first-run onboarding interactively, or raise --timeout";
    case Diagnosis::diagFormatPaths:
      return "intercepted but unparsed → fix manifest fields \"format\" / \"extra_paths\"";
    case Diagnosis::diagServerBug:
      return "caught by proxy but missing in DB → not a manifest issue; file a server/orchestrator bug";
    case Diagnosis::diagNoCheckCmd:
      return "add a \"check_cmd\" to the manifest (non-interactive run, {prompt} substituted) so agent-check can "
             "launch it — or run the printed command manually";
  }
  return {};
}

void StageReporter::rule() {
  std::string r;
  for (int i = 0; i < reportWidth; ++i) r += "─";
  w_(styleRule.render(r) + "\n");
}

void StageReporter::headf(std::string_view title) {
  std::string out;
  uiHeader(out, terminalSafeText(title, false));
  w_(out);
}

void StageReporter::line(std::string_view glyph, std::string_view style, std::string_view stage,
                         std::string_view message) {
  const std::string msg = terminalSafeText(message, false);
  if (stage == "verdict") {
    rule();
    const bool failed = glyph == "✗";
    std::string badge = failed ? styleVerdictFail.render("FAIL") : styleVerdictOK.render("PASS");
    w_(badge + "  " + msg + "\n");
    return;
  }
  std::string g(glyph);
  if (style == "ok") g = styleOK.render(glyph);
  if (style == "warn") g = styleWarn.render(glyph);
  if (style == "fail") g = styleFail.render(glyph);
  w_("  " + g + " " + styleStage.render(stage) + " " + msg + "\n");
}

void StageReporter::eventList(const std::vector<DiagEvent>& events) {
  if (events.empty() || !events_) return;
  w_(events_(events));
}

void StageReporter::diagnose(Diagnosis d) {
  w_("\n" + styleDiagHead.render("  💡 Diagnosis") + "\n");
  w_("     " + styleDiag.render(diagnosisHint(d)) + "\n");
}

std::string kindSummary(const KindCounts& counts) {
  if (counts.empty()) return "(none)";
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", name, n);
  }
  return out;
}

Status finalVerdict(StageReporter& r, const VerdictInputs& in) {
  const bool has_user = countOf(in.proxyKinds, "user_message") > 0;
  const bool has_assistant = countOf(in.proxyKinds, "assistant_message") > 0;
  const bool has_tool = countOf(in.proxyKinds, "tool_use") > 0;
  const bool passthrough = countOf(in.proxyKinds, "passthrough") > 0 || countOf(in.proxyKinds, "unknown") > 0;
  const std::int64_t total = in.proxyTotal;
  const DiagEventsResponse& db = in.readback;

  auto failed = [&](std::string_view line, std::string error) -> Status {
    r.line("✗", "fail", "verdict", line);
    return fail(Error(std::move(error)));
  };
  auto failedWithHint = [&](std::string_view line, Diagnosis d, std::string error) -> Status {
    r.line("✗", "fail", "verdict", line);
    r.diagnose(d);
    return fail(Error(std::move(error)));
  };
  auto persistenceGap = [&]() -> Status {
    return failedWithHint(
        fmt::format("intercepted {} but only {} persisted — orchestrator/server bug", total, db.count),
        Diagnosis::diagServerBug,
        fmt::format("agent-check failed: persistence gap ({} intercepted, {} in DB)", total, db.count));
  };

  if (in.cursor.Required) {
    const auto& c = in.cursor;
    if (c.StreamEvents == 0 && c.ParseFailures > 0) {
      return failed("Cursor stream-json records were rejected before normalization",
                    "agent-check failed: Cursor stream-json parse failure");
    }
    if (c.StreamEvents == 0) {
      return failed("Cursor produced no normalized stream-json events",
                    "agent-check failed: Cursor stream-json events missing");
    }
    if (total == 0) {
      return failed("Cursor stream-json was decoded but the local event bridge received no events",
                    "agent-check failed: Cursor event bridge delivery failed");
    }
    if (!in.proxyContacted) {
      return failedWithHint("Cursor stream events were captured, but no remote request reached the proxy",
                            Diagnosis::diagHostsEnv, "agent-check failed: Cursor bypassed proxy");
    }
    if (!(has_user && has_assistant && has_tool)) {
      return failed(fmt::format("Cursor normalized turn incomplete (user={} assistant={} tool={})", has_user,
                                has_assistant, has_tool),
                    "agent-check failed: Cursor normalized turn incomplete");
    }
    if (!c.SafeModel) {
      return failed("Cursor assistant event did not contain a safe model identifier",
                    "agent-check failed: Cursor model evidence missing");
    }
    if (db.count < total) return persistenceGap();
    if (countOf(db.kinds, "assistant_message") == 0 || countOf(db.kinds, "tool_use") == 0) {
      return failed("Cursor assistant/tool events were not present in diagnostic readback",
                    "agent-check failed: Cursor persistence evidence incomplete");
    }
    if (countOf(db.agent_types, "cursor") < total) {
      return failed("persisted Cursor event identity does not match normalized events",
                    "agent-check failed: Cursor persistence identity gap");
    }
  }

  if (total == 0 && !in.launchable) {
    return failedWithHint("no events — agent was not auto-launched (no check_cmd)", Diagnosis::diagNoCheckCmd,
                          "agent-check failed: 0 events intercepted (no check_cmd)");
  }
  if (total == 0 && in.proxyContacted) {
    return failedWithHint(
        "agent reached the proxy but completed no model turn — likely stalled on auth/onboarding or timed out, not "
        "a routing problem",
        Diagnosis::diagReachedNoTurn, "agent-check failed: proxy contacted but 0 model events");
  }
  if (total == 0) {
    return failedWithHint("no events intercepted — agent likely bypassed the proxy or errored before any API call",
                          Diagnosis::diagHostsEnv, "agent-check failed: 0 events intercepted");
  }
  if (passthrough && !has_assistant) {
    return failedWithHint("traffic intercepted but not parsed (passthrough) — path not routed to a format handler",
                          Diagnosis::diagFormatPaths, "agent-check failed: events not parsed (passthrough)");
  }
  if (db.count < total) return persistenceGap();
  r.okf("verdict", "intercepted, parsed, and persisted (user={} assistant={} tool={})", has_user, has_assistant,
        has_tool);
  if (!has_tool) r.warnf("verdict", "no tool_use observed; turn completed but agent did not call a tool");
  return {};
}

}  // namespace brelvox::client::agenttools
