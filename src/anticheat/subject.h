#pragma once
// What a trace consistency assessment is about: a submission named by its
// kind and id, and the rules a subject must pass before it names a request
// path or is compared with a server's answer.
//
// The assessment itself is computed on the server; this package only holds
// the shared vocabulary and the client that asks for and reads assessments.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logging.h"

namespace brelvox::anticheat {

// Component loggers of the package: "anticheat" and "anticheat.worker".
const logging::Logger& log();
const logging::Logger& workerLog();

inline constexpr std::string_view kSubjectChallengeSubmission = "challenge_submission";
inline constexpr std::string_view kSubjectMatchSubmission = "match_submission";

// Bytes of an id or a cohort id.
inline constexpr std::size_t maxSubjectIDBytes = 128;

struct SubjectRef {
  std::string kind;
  std::string id;
  std::string cohort_id;  // left out of JSON when empty
  friend bool operator==(const SubjectRef&, const SubjectRef&) = default;
};

// The kind is one of the two known; the id (required) and the cohort id
// (optional) are at most 128 bytes without NUL, CR, LF, tab, space or "/",
// so either can stand as one path segment and one log value. The id is
// checked first: it is the one a request names.
Status ValidateSubject(const SubjectRef& subject);

}  // namespace brelvox::anticheat
