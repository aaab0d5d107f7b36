#include "anticheat/subject.h"

namespace brelvox::anticheat {

namespace {

bool bounded_identifier(std::string_view v, bool required) {
  if (v.empty()) return !required;
  if (v.size() > maxSubjectIDBytes) return false;
  return v.find_first_of(std::string_view("\0\r\n\t /", 6)) == std::string_view::npos;
}

}  // namespace

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("anticheat");
  return logger;
}

const logging::Logger& workerLog() {
  static const logging::Logger logger = logging::For("anticheat.worker");
  return logger;
}

Status ValidateSubject(const SubjectRef& subject) {
  if (subject.kind != kSubjectChallengeSubmission && subject.kind != kSubjectMatchSubmission) {
    return failf("unsupported subject kind");
  }
  if (!bounded_identifier(subject.id, true)) return failf("id must be a bounded identifier");
  if (!bounded_identifier(subject.cohort_id, false)) return failf("cohort_id must be a bounded identifier");
  return {};
}

}  // namespace brelvox::anticheat
