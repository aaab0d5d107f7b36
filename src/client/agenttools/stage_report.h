#pragma once
// agent-check's console report: one line per step with a glyph and a stage
// name, the event list of the read-back, the verdict with its PASS or FAIL
// badge and, on failure, a hint naming the manifest field to fix.
//
// Every message passes the terminal-safe filter on its way out, since many
// carry server or agent text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "client/agenttools/agent_check_result.h"
#include "client/agenttools/diag_api.h"

namespace brelvox::client::agenttools {

inline constexpr int reportWidth = 56;

// Where the report goes.
using ReportWriter = std::function<void(std::string_view)>;
// The read-back's events as a titled list (the caller owns the look).
using EventListRenderer = std::function<std::string(const std::vector<DiagEvent>&)>;

enum class Diagnosis {
  diagBinary,
  diagHostsEnv,
  diagReachedNoTurn,
  diagFormatPaths,
  diagServerBug,
  diagNoCheckCmd,
};
std::string_view diagnosisHint(Diagnosis d);

class StageReporter {
 public:
  explicit StageReporter(ReportWriter w, EventListRenderer events = {})
      : w_(std::move(w)), events_(std::move(events)) {}

  void headf(std::string_view title);
  // style: "ok", "warn", "fail"; any other leaves the glyph plain. On stage
  // "verdict" the glyph is replaced by a FAIL badge ("✗") or a PASS badge.
  void line(std::string_view glyph, std::string_view style, std::string_view stage, std::string_view message);
  template <class... Args>
  void okf(std::string_view stage, fmt::format_string<Args...> f, Args&&... args) {
    line("✓", "ok", stage, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warnf(std::string_view stage, fmt::format_string<Args...> f, Args&&... args) {
    line("▲", "warn", stage, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void failf(std::string_view stage, fmt::format_string<Args...> f, Args&&... args) {
    line("✗", "fail", stage, fmt::format(f, std::forward<Args>(args)...));
  }
  void eventList(const std::vector<DiagEvent>& events);
  void diagnose(Diagnosis d);
  // Text of our own, written as it is.
  void raw(std::string_view text) { w_(text); }

 private:
  void rule();
  ReportWriter w_;
  EventListRenderer events_;
};

// "name=count" pairs in byte order of the names, or "(none)".
std::string kindSummary(const KindCounts& counts);

struct CursorCheckEvidence {
  bool Required = false;
  std::int64_t StreamEvents = 0;
  std::int64_t ParseFailures = 0;
  bool SafeModel = false;
};

struct VerdictInputs {
  std::int64_t proxyTotal = 0;
  bool proxyContacted = false;
  KindCounts proxyKinds{};
  DiagEventsResponse readback{};
  bool launchable = true;
  CursorCheckEvidence cursor{};
};

// Prints the verdict; no error for a pass, else the verdict's error.
Status finalVerdict(StageReporter& r, const VerdictInputs& in);

}  // namespace brelvox::client::agenttools
