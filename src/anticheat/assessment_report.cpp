#include "anticheat/assessment_report.h"

#include <fmt/format.h>

#include "base/file_write.h"
#include "base/json_fields.h"
#include "base/terminal_safe.h"

namespace brelvox::anticheat {

namespace {

std::string safe(std::string_view text) { return terminalSafeText(text, false); }

}  // namespace

std::string anticheatBadge(bool checked) { return checked ? "checked" : "plain"; }

std::string formatAnticheatAssessment(const AnticheatAssessment& a) {
  std::string out = fmt::format("Subject: {}/{}\nStatus: {}\nBadge: {}\n", safe(a.subject.kind), safe(a.subject.id),
                                safe(a.status), anticheatBadge(a.checked));
  if (!a.verdict.empty()) out += fmt::format("Verdict: {}\nConfidence: {}\n", safe(a.verdict), safe(a.confidence));
  if (!a.reason_codes.empty()) {
    std::string reasons;
    for (const auto& code : a.reason_codes) {
      if (!reasons.empty()) reasons += ", ";
      reasons += safe(code);
    }
    out += "Reasons: " + reasons + "\n";
  }
  if (!a.summary.empty()) out += "Summary: " + safe(a.summary) + "\n";
  return out;
}

std::string encodeAnticheatJSON(const AnticheatAssessment& a) { return json::encode_record(a, true); }

Status WriteAnticheatAssessment(int out, const AnticheatAssessment& a) {
  return write_all(out, formatAnticheatAssessment(a));
}

Status WriteAnticheatJSON(int out, const AnticheatAssessment& a) { return write_all(out, encodeAnticheatJSON(a)); }

}  // namespace brelvox::anticheat
