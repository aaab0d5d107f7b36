#pragma once
// The assessment record as the server sends it, the checks every answer must
// pass before it is shown, and the reading of an answer body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anticheat/subject.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "base/time.h"

namespace brelvox::anticheat {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusError = "error";

inline constexpr std::string_view kVerdictConsistent = "consistent";
inline constexpr std::string_view kVerdictInconclusive = "inconclusive";
inline constexpr std::string_view kVerdictInconsistent = "inconsistent";

inline constexpr std::string_view kConfidenceLow = "low";
inline constexpr std::string_view kConfidenceMedium = "medium";
inline constexpr std::string_view kConfidenceHigh = "high";

// Characters (code points) of a summary.
inline constexpr std::size_t MaxSummaryRunes = 500;
// An answer body above this is refused unread.
inline constexpr std::size_t kMaxAssessmentBodyBytes = 65536;

// One of the 13 reason codes the server may give.
bool knownAnticheatReason(std::string_view code);

struct AnticheatAssessment {
  SubjectRef subject;
  std::string status;
  std::string verdict;     // empty until completed
  std::string confidence;  // empty until completed
  bool checked = false;    // the badge: "checked" or "plain"
  std::vector<std::string> reason_codes;
  std::string summary;
  Time queued_at;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  Time updated_at;

  // "completed" or "error": nothing more will change.
  bool Terminal() const;
  friend bool operator==(const AnticheatAssessment&, const AnticheatAssessment&) = default;
};
BRELVOX_JSON_FIELDS_DECLARE(SubjectRef);
BRELVOX_JSON_FIELDS_DECLARE(AnticheatAssessment);

// The record is the requested subject's (same kind and id, no cohort) and
// its state is one a server may hold; the first rule broken is the error
// ("subject mismatch", "invalid lifecycle metadata", "unknown reason code",
// "error assessment is invalid", "active assessment contains terminal
// state", "completed assessment is incomplete", "checked assessment is
// inconsistent", "unknown status"). started_at is not looked at.
Status validateAnticheatAssessment(const SubjectRef& requested, const AnticheatAssessment& record);

// An answer body: at most 65,536 bytes holding exactly one JSON value (white
// space may follow it), read leniently into the record, which must then pass
// validateAnticheatAssessment. Failures: "decode agent anticheat response:
// ..." (too large, not JSON, a second value) or "invalid agent anticheat
// response: ...".
Result<AnticheatAssessment> decodeAnticheatAssessment(std::string_view body, const SubjectRef& requested);

}  // namespace brelvox::anticheat
