#include "anticheat/assessment.h"

#include <array>

#include "base/json_scan.h"
#include "base/text.h"

namespace brelvox::anticheat {

using json::kOmitEmpty;
using json::RecordOf;

void fields(auto& io, RecordOf<SubjectRef> auto& s) {
  io("kind", s.kind);
  io("id", s.id);
  io("cohort_id", s.cohort_id, kOmitEmpty);
}

void fields(auto& io, RecordOf<AnticheatAssessment> auto& a) {
  io("subject", a.subject);
  io("status", a.status);
  io("verdict", a.verdict, kOmitEmpty);
  io("confidence", a.confidence, kOmitEmpty);
  io("checked", a.checked);
  io("reason_codes", a.reason_codes, kOmitEmpty);
  io("summary", a.summary, kOmitEmpty);
  io("queued_at", a.queued_at);
  io("started_at", a.started_at);
  io("completed_at", a.completed_at);
  io("updated_at", a.updated_at);
}

BRELVOX_JSON_FIELDS_DEFINE(SubjectRef)
BRELVOX_JSON_FIELDS_DEFINE(AnticheatAssessment)

namespace {

constexpr std::array<std::string_view, 13> kKnownReasons = {
    "capture_partial",          "trace_incomplete",         "trace_too_sparse",
    "trace_types_only",         "source_incomplete",        "chronology_conflict",
    "validation_observed",      "event_source_mismatch",    "edit_sequence_coherent",
    "material_files_unexplained", "material_files_accounted_for", "material_features_unexplained",
    "material_features_accounted_for",
};

bool is_verdict(std::string_view v) {
  return v == kVerdictConsistent || v == kVerdictInconclusive || v == kVerdictInconsistent;
}

bool is_confidence(std::string_view c) {
  return c == kConfidenceLow || c == kConfidenceMedium || c == kConfidenceHigh;
}

// Code points, as a summary's limit counts them; an invalid byte counts as one.
std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(decode_rune(s).size);
  return n;
}

Error decode_error(const Error& cause) { return wrap(cause, "decode agent anticheat response"); }

}  // namespace

bool knownAnticheatReason(std::string_view code) {
  for (std::string_view known : kKnownReasons) {
    if (code == known) return true;
  }
  return false;
}

bool AnticheatAssessment::Terminal() const { return status == kStatusCompleted || status == kStatusError; }

Status validateAnticheatAssessment(const SubjectRef& requested, const AnticheatAssessment& record) {
  // A cohort is the server's grouping, never part of what the client asked
  // for: an answer naming one is about something else.
  if (record.subject.kind != requested.kind || record.subject.id != requested.id ||
      !record.subject.cohort_id.empty()) {
    return failf("subject mismatch");
  }
  if (record.queued_at.is_zero() || record.updated_at.is_zero() || rune_count(record.summary) > MaxSummaryRunes) {
    return failf("invalid lifecycle metadata");
  }
  for (const auto& code : record.reason_codes) {
    if (!knownAnticheatReason(code)) return failf("unknown reason code");
  }
  if (record.status == kStatusError) {
    if (!record.completed_at || record.checked) return failf("error assessment is invalid");
    return {};
  }
  if (record.status == kStatusPending || record.status == kStatusRunning) {
    if (!record.verdict.empty() || !record.confidence.empty() || record.checked || record.completed_at) {
      return failf("active assessment contains terminal state");
    }
    return {};
  }
  if (record.status == kStatusCompleted) {
    if (!record.completed_at || !is_verdict(record.verdict) || !is_confidence(record.confidence) ||
        trim_space(record.summary).empty()) {
      return failf("completed assessment is incomplete");
    }
    if (record.checked && (record.verdict != kVerdictConsistent || record.confidence != kConfidenceHigh)) {
      return failf("checked assessment is inconsistent");
    }
    return {};
  }
  return failf("unknown status");
}

Result<AnticheatAssessment> decodeAnticheatAssessment(std::string_view body, const SubjectRef& requested) {
  if (body.size() > kMaxAssessmentBodyBytes) return fail(decode_error(Error("response is too large")));
  // The first value alone is read into the record; whatever follows it must
  // be white space, not a second document a server or a proxy slipped in.
  const std::size_t start = json::skip_ws(body, 0);
  std::size_t end = json::value_end(body, start);
  // A value that does not end (or does not begin) is left to the parser to
  // describe.
  if (end == std::string_view::npos || end == start) end = body.size();
  auto value = json::parse(body.substr(0, end), kMaxAssessmentBodyBytes);
  if (!value) return fail(decode_error(value.error()));
  auto record = json::read_fields<AnticheatAssessment>(*value, "", json::Mode::Lenient);
  if (!record) return fail(decode_error(record.error()));
  const std::size_t rest = json::skip_ws(body, end);
  if (rest < body.size()) {
    auto second = json::parse_first(body.substr(rest), kMaxAssessmentBodyBytes);
    if (!second) return fail(decode_error(second.error()));
    return fail(decode_error(Error("multiple JSON values are not allowed")));
  }
  if (auto st = validateAnticheatAssessment(requested, *record); !st) {
    return fail(wrap(st.error(), "invalid agent anticheat response"));
  }
  return std::move(*record);
}

}  // namespace brelvox::anticheat
