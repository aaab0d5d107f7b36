#include "challenge/records.h"

#include <re2/re2.h>

#include "base/text.h"

namespace brelvox::challenge {

using json::kOmitEmpty;
using json::RecordOf;

const logging::Logger& challengeLog() {
  static const logging::Logger logger = logging::For("challenge");
  return logger;
}

const logging::Logger& workerLog() {
  static const logging::Logger logger = logging::For("challenge.worker");
  return logger;
}

bool ChallengeSubmissionEvidence::Qualifies() const {
  return qualifying_assistant_events > 0 && !observed.primary_model.empty() && !observed.models.empty();
}

ChallengeObservationIdentity ChallengeObservationSession::Identity() const {
  return {user_id, challenge_id, challenge_version_id, version, task_checksum};
}

ArchiveLimits DefaultArchiveLimits() {
  return {
      .max_compressed_bytes = 32 << 20,
      .max_expanded_bytes = 50 << 20,
      .max_file_bytes = 10 << 20,
      .max_files = 500,
      .max_path_depth = 32,
      .max_expansion_ratio = 100,
  };
}

Error fieldError(std::string field, std::string reason) {
  FieldError fe{std::move(field), std::move(reason)};
  std::string text = fe.text();
  return Error::with_detail(std::move(text), std::move(fe));
}

Error observationError(ObservationErrorCode code, bool retryable, const Error& cause) {
  std::string text = code.empty() ? std::string("challenge observation error") : code;
  return Error::with_detail(std::move(text), ObservationError{std::move(code), retryable}).caused_by(cause);
}

namespace {

const RE2& observationIdentifierPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:@+\\-]{0,127}$");
  return re;
}

const RE2& slugPattern() {
  static const RE2 re("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re;
}

const RE2& providerIdentityPattern() {
  static const RE2 re("^[a-z][a-z0-9_]*$");
  return re;
}

}  // namespace

bool validObservationIdentifier(std::string_view value, bool allowEmpty) {
  const std::string_view trimmed = trim_space(value);
  if (trimmed.empty()) return allowEmpty;
  return RE2::FullMatch(trimmed, observationIdentifierPattern());
}

bool validSlug(std::string_view slug) { return RE2::FullMatch(slug, slugPattern()); }

bool validProviderIdentity(std::string_view value) { return RE2::FullMatch(value, providerIdentityPattern()); }

// ---- JSON ----
// The members of each record, in key order; the flag marks those left out
// when empty. Not-serialised members are simply not listed.

void fields(auto& io, RecordOf<Challenge> auto& c) {
  io("id", c.id);
  io("slug", c.slug);
  io("name", c.name);
  io("description", c.description);
  io("organizer_id", c.organizer_id);
  io("visibility", c.visibility);
  io("status", c.status);
  io("current_version", c.current_version);
  io("opens_at", c.opens_at, kOmitEmpty);
  io("closes_at", c.closes_at, kOmitEmpty);
  io("created_at", c.created_at);
  io("updated_at", c.updated_at);
}

void fields(auto& io, RecordOf<ChallengeObservedUsageView> auto& o) {
  io("primary_model", o.primary_model, kOmitEmpty);
  io("models", o.models, kOmitEmpty);
  io("effective_effort", o.effective_effort, kOmitEmpty);
  io("tokens", o.tokens);
  io("total_tokens", o.total_tokens);
  io("tool_calls", o.tool_calls, kOmitEmpty);
  io("skill_calls", o.skill_calls, kOmitEmpty);
  io("mcp_calls", o.mcp_calls, kOmitEmpty);
  io("tool_call_total", o.tool_call_total);
  io("skill_call_total", o.skill_call_total);
  io("mcp_call_total", o.mcp_call_total);
  io("sessions", o.sessions);
  io("reconnects", o.reconnects);
  io("wall_clock_ms", o.wall_clock_ms);
  io("active_ms", o.active_ms);
}

void fields(auto& io, RecordOf<ChallengeEvidenceDiagnosticView> auto& d) {
  io("declared_models", d.declared_models, kOmitEmpty);
  io("observed_models", d.observed_models, kOmitEmpty);
  io("model_mismatch", d.model_mismatch);
}

void fields(auto& io, RecordOf<ChallengeImplementationEvidenceView> auto& e) {
  io("schema_version", e.schema_version);
  io("source", e.source);
  io("status", e.status);
  io("qualifies", e.qualifies);
  io("badge", e.badge, kOmitEmpty);
  io("capture_completeness", e.capture_completeness, kOmitEmpty);
  io("primary_model", e.primary_model, kOmitEmpty);
  io("models", e.models, kOmitEmpty);
  io("observed", e.observed, kOmitEmpty);
  io("diagnostic", e.diagnostic, kOmitEmpty);
  io("integrity_checked", e.integrity_checked);
}

void fields(auto& io, RecordOf<ChallengeSubmissionEvidence> auto& e) {
  io("schema_version", e.schema_version);
  io("submission_id", e.submission_id, kOmitEmpty);
  io("observation_session_id", e.observation_session_id);
  io("user_id", e.user_id);
  io("challenge_id", e.challenge_id);
  io("challenge_version_id", e.challenge_version_id);
  io("version", e.version);
  io("task_checksum", e.task_checksum);
  io("event_cutoff", e.event_cutoff);
  io("event_count", e.event_count);
  io("qualifying_assistant_events", e.qualifying_assistant_events);
  io("capture_completeness", e.capture_completeness);
  io("observed", e.observed);
  io("finalized_at", e.finalized_at);
}

void fields(auto& io, RecordOf<ChallengeSubmission> auto& s) {
  io("id", s.id);
  io("challenge_id", s.challenge_id);
  io("challenge_version_id", s.challenge_version_id);
  io("version", s.version);
  io("user_id", s.user_id);
  io("attempt", s.attempt);
  io("solve_mode", s.solve_mode);
  io("artifact_checksum", s.artifact_checksum);
  io("artifact_visibility", s.artifact_visibility);
  io("declared", s.declared);
  io("note", s.note, kOmitEmpty);
  io("status", s.status);
  io("queued_at", s.queued_at);
  io("submitted_at", s.submitted_at);
  io("infrastructure_tries", s.infrastructure_tries);
  io("quota_exempt", s.quota_exempt);
  io("error_code", s.error_code, kOmitEmpty);
  io("error_message", s.error_message, kOmitEmpty);
  io("carried_from_submission_id", s.carried_from_submission_id, kOmitEmpty);
  io("implementation_evidence", s.implementation_evidence, kOmitEmpty);
}

void fields(auto& io, RecordOf<ScoreBreakdown> auto& s) {
  io("functional", s.functional);
  io("performance", s.performance);
  io("code_review", s.code_review);
  io("total", s.total);
}

void fields(auto& io, RecordOf<EvaluationUsage> auto& u) {
  io("provider", u.provider);
  io("model", u.model);
  io("tokens", u.tokens);
  io("usage_known", u.usage_known);
  io("estimated_cost_usd", u.estimated_cost);
  io("cost_known", u.cost_known);
}

void fields(auto& io, RecordOf<ChallengeResult> auto& r) {
  io("submission_id", r.submission_id);
  io("score", r.score);
  io("review", r.review, kOmitEmpty);
  io("test_detail", r.test_detail_json);
  io("review_detail", r.review_detail_json);
  io("provenance", r.provenance);
  io("evaluation_usage", r.evaluation_usage);
  io("cache_hit", r.cache_hit);
  io("cache_source", r.cache_source, kOmitEmpty);
  io("created_at", r.created_at);
}

void fields(auto& io, RecordOf<ChallengeObservationQuota> auto& q) {
  io("max_message_bytes", q.max_message_bytes);
  io("max_events", q.max_events);
  io("max_stored_bytes", q.max_stored_bytes);
}

void fields(auto& io, RecordOf<ChallengeObservationIdentity> auto& i) {
  io("user_id", i.user_id);
  io("challenge_id", i.challenge_id);
  io("challenge_version_id", i.challenge_version_id);
  io("version", i.version);
  io("task_checksum", i.task_checksum);
}

void fields(auto& io, RecordOf<ChallengeObservationSession> auto& s) {
  io("schema_version", s.schema_version);
  io("id", s.id);
  io("user_id", s.user_id);
  io("challenge_id", s.challenge_id);
  io("challenge_version_id", s.challenge_version_id);
  io("version", s.version);
  io("task_checksum", s.task_checksum);
  io("status", s.status);
  io("capture_completeness", s.capture_completeness);
  io("quota", s.quota);
  io("event_count", s.event_count);
  io("stored_bytes", s.stored_bytes);
  io("last_sequence", s.last_sequence);
  io("cutoff_sequence", s.cutoff_sequence);
  io("connection_count", s.connection_count);
  io("reconnect_count", s.reconnect_count);
  io("attached_submission_id", s.attached_submission_id, kOmitEmpty);
  io("created_at", s.created_at);
  io("last_activity_at", s.last_activity_at);
  io("expires_at", s.expires_at);
  io("sealed_at", s.sealed_at, kOmitEmpty);
  io("attached_at", s.attached_at, kOmitEmpty);
}

void fields(auto& io, RecordOf<ArchiveLimits> auto& l) {
  io("max_compressed_bytes", l.max_compressed_bytes);
  io("max_expanded_bytes", l.max_expanded_bytes);
  io("max_file_bytes", l.max_file_bytes);
  io("max_files", l.max_files);
  io("max_path_depth", l.max_path_depth);
  io("max_expansion_ratio", l.max_expansion_ratio);
}

BRELVOX_JSON_FIELDS_DEFINE(Challenge)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeSubmission)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeResult)
BRELVOX_JSON_FIELDS_DEFINE(ScoreBreakdown)
BRELVOX_JSON_FIELDS_DEFINE(EvaluationUsage)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeImplementationEvidenceView)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeObservedUsageView)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeEvidenceDiagnosticView)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeObservationSession)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeObservationQuota)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeObservationIdentity)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeSubmissionEvidence)
BRELVOX_JSON_FIELDS_DEFINE(ArchiveLimits)

}  // namespace brelvox::challenge
