#pragma once
// The shared vocabulary of Open Challenges: the records the challenge API sends
// and receives, their enumerations, the archive limits, and the identifier
// rules of observation data.
//
// JSON: keys in declaration order; members marked "omitted when empty" are
// left out when "", 0, false, an empty list or absent; members marked "not
// serialised" are never read or written. An absent time reads as the zero
// Time. Readers ignore unknown members.
//
// Enumerations are texts: a value outside the known list is carried through
// unchanged.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/time.h"
#include "logging/logging.h"
#include "runmeta/declared_environment.h"
#include "runmeta/observed_usage.h"
#include "runmeta/provenance.h"

namespace brelvox::challenge {

// "challenge": note, guidance and limit refusals and every archive event.
const logging::Logger& challengeLog();
// "challenge.worker": no client operation writes to it.
const logging::Logger& workerLog();

// ---- Enumerations ----

using SolveMode = std::string;
inline constexpr std::string_view SolveModeManual = "manual";
inline constexpr std::string_view SolveModeAIAssisted = "ai_assisted";
inline constexpr std::string_view SolveModeAutonomous = "autonomous";

using ArtifactVisibility = std::string;
inline constexpr std::string_view ArtifactVisibilityPrivate = "private";
inline constexpr std::string_view ArtifactVisibilityPublic = "public";

using SubmissionStatus = std::string;
inline constexpr std::string_view SubmissionQueued = "queued";
inline constexpr std::string_view SubmissionEvaluating = "evaluating";
inline constexpr std::string_view SubmissionEvaluated = "evaluated";
inline constexpr std::string_view SubmissionFailed = "failed";
inline constexpr std::string_view SubmissionRejected = "rejected";
inline constexpr std::string_view SubmissionCanceled = "canceled";

using ObservationSessionStatus = std::string;
inline constexpr std::string_view ObservationOpen = "open";
inline constexpr std::string_view ObservationSealing = "sealing";
inline constexpr std::string_view ObservationSealed = "sealed";
inline constexpr std::string_view ObservationAttached = "attached";
inline constexpr std::string_view ObservationExpired = "expired";

using CaptureCompleteness = std::string;
inline constexpr std::string_view CaptureComplete = "complete";
inline constexpr std::string_view CapturePartial = "partial";
// Exactly "complete" (letter case counts).
inline bool IsComplete(std::string_view c) { return c == CaptureComplete; }

using ImplementationEvidenceStatus = std::string;
inline constexpr std::string_view EvidenceObserved = "observed";
inline constexpr std::string_view EvidenceDeclaredOnly = "declared_only";
inline constexpr std::string_view EvidenceNotQualified = "not_qualified";
inline constexpr std::string_view EvidenceNotApplicable = "not_applicable";

// Set by the server, not interpreted here.
using ImplementationEvidenceSource = std::string;
using ChallengeStatus = std::string;
using Visibility = std::string;

using ObservationErrorCode = std::string;
inline constexpr std::string_view ObservationInvalidEvidence = "observation_invalid_evidence";
inline constexpr std::string_view ObservationManualModeConflict = "observation_manual_mode_conflict";

// ---- Named constants ----

inline constexpr int ManifestSchemaVersion = 1;
inline constexpr int ObservationSessionSchemaVersion = 1;
inline constexpr int SubmissionEvidenceSchemaVersion = 1;
inline constexpr std::size_t MaxSubmissionNoteBytes = 2000;
inline constexpr std::size_t MaxAIReviewGuidanceItems = 10;
inline constexpr std::size_t MaxAIReviewGuidanceBytes = 4096;

inline constexpr int ChallengeEvaluatorSchemaVersion = 10;
inline constexpr int ScoringProfileVersion = 1;
inline constexpr int DeterministicEvaluationAggregateVersion = 1;
inline constexpr int EvaluatorIdentitySchemaVersion = 6;
inline constexpr int EvaluatorIdentitySchemaV5 = 5;
inline constexpr int EvaluatorSemanticsVersion = 1;

// The modification time of every member of an archive the client writes.
inline const Time archiveEpoch = Time::from_unix(0);

// ---- Records ----

struct Challenge {
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::int64_t organizer_id = 0;
  Visibility visibility;
  ChallengeStatus status;
  std::int64_t current_version = 0;
  std::optional<Time> opens_at;   // omitted when absent
  std::optional<Time> closes_at;  // omitted when absent
  Time created_at;
  Time updated_at;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct ChallengeObservedUsageView {
  std::string primary_model;              // omitted when empty
  std::vector<std::string> models;        // omitted when empty
  std::string effective_effort;           // omitted when empty
  runmeta::TokenUsage tokens;
  std::int64_t total_tokens = 0;
  std::vector<runmeta::InvocationCount> tool_calls;   // omitted when empty
  std::vector<runmeta::InvocationCount> skill_calls;  // omitted when empty
  std::vector<runmeta::InvocationCount> mcp_calls;    // omitted when empty
  std::int64_t tool_call_total = 0;
  std::int64_t skill_call_total = 0;
  std::int64_t mcp_call_total = 0;
  std::int64_t sessions = 0;
  std::int64_t reconnects = 0;
  std::int64_t wall_clock_ms = 0;
  std::int64_t active_ms = 0;
  friend bool operator==(const ChallengeObservedUsageView&, const ChallengeObservedUsageView&) = default;
};

struct ChallengeEvidenceDiagnosticView {
  std::vector<std::string> declared_models;  // omitted when empty
  std::vector<std::string> observed_models;  // omitted when empty
  bool model_mismatch = false;
  friend bool operator==(const ChallengeEvidenceDiagnosticView&, const ChallengeEvidenceDiagnosticView&) = default;
};

struct ChallengeImplementationEvidenceView {
  std::int64_t schema_version = 0;
  ImplementationEvidenceSource source;
  ImplementationEvidenceStatus status;
  bool qualifies = false;
  std::string badge;                                     // omitted when empty
  CaptureCompleteness capture_completeness;              // omitted when empty
  std::string primary_model;                             // omitted when empty
  std::vector<std::string> models;                       // omitted when empty
  std::optional<ChallengeObservedUsageView> observed;    // omitted when absent
  std::optional<ChallengeEvidenceDiagnosticView> diagnostic;  // omitted when absent
  bool integrity_checked = false;
  friend bool operator==(const ChallengeImplementationEvidenceView&,
                         const ChallengeImplementationEvidenceView&) = default;
};

struct ChallengeSubmissionEvidence {
  std::int64_t schema_version = 0;
  std::string submission_id;  // omitted when empty
  std::string observation_session_id;
  std::int64_t user_id = 0;
  std::string challenge_id;
  std::int64_t challenge_version_id = 0;
  std::int64_t version = 0;
  std::string task_checksum;
  std::int64_t event_cutoff = 0;
  std::int64_t event_count = 0;
  std::int64_t qualifying_assistant_events = 0;
  CaptureCompleteness capture_completeness;
  runmeta::ObservedUsage observed;
  Time finalized_at;

  // Qualifying assistant events, a primary model and at least one model.
  bool Qualifies() const;
  friend bool operator==(const ChallengeSubmissionEvidence&, const ChallengeSubmissionEvidence&) = default;
};

struct ChallengeSubmission {
  std::string id;
  std::string challenge_id;
  std::int64_t challenge_version_id = 0;
  std::int64_t version = 0;
  std::int64_t user_id = 0;
  std::int64_t attempt = 0;
  SolveMode solve_mode;
  std::string artifact_checksum;
  ArtifactVisibility artifact_visibility;
  runmeta::DeclaredEnvironment declared;
  std::string note;  // omitted when empty
  SubmissionStatus status;
  Time queued_at;
  Time submitted_at;
  std::string lease_owner;          // not serialised
  std::optional<Time> lease_until;  // not serialised
  std::int64_t infrastructure_tries = 0;
  bool quota_exempt = false;
  std::string error_code;                  // omitted when empty
  std::string error_message;               // omitted when empty
  std::string carried_from_submission_id;  // omitted when empty
  std::optional<ChallengeImplementationEvidenceView> implementation_evidence;  // omitted when absent
  bool integrity_checked = false;                          // not serialised
  std::optional<ChallengeSubmissionEvidence> evidence;     // not serialised
  bool evidence_invalid = false;                           // not serialised
  friend bool operator==(const ChallengeSubmission&, const ChallengeSubmission&) = default;
};

struct ScoreBreakdown {
  double functional = 0;
  double performance = 0;
  double code_review = 0;
  double total = 0;
  friend bool operator==(const ScoreBreakdown&, const ScoreBreakdown&) = default;
};

struct EvaluationUsage {
  std::string provider;
  std::string model;
  runmeta::TokenUsage tokens;
  bool usage_known = false;
  double estimated_cost = 0;  // "estimated_cost_usd", US dollars
  bool cost_known = false;
  friend bool operator==(const EvaluationUsage&, const EvaluationUsage&) = default;
};

struct ChallengeResult {
  std::string submission_id;
  ScoreBreakdown score;
  // The server's published view of the AI review, carried as received
  // (omitted when absent).
  std::optional<json::Value> review;
  std::string test_detail_json;    // "test_detail": a JSON document as text
  std::string review_detail_json;  // "review_detail": a JSON document as text
  runmeta::EvaluationProvenance provenance;
  EvaluationUsage evaluation_usage;
  bool cache_hit = false;
  std::string cache_source;       // omitted when empty
  std::string cache_fingerprint;  // not serialised
  Time created_at;
  friend bool operator==(const ChallengeResult&, const ChallengeResult&) = default;
};

struct ChallengeObservationQuota {
  std::int64_t max_message_bytes = 0;
  std::int64_t max_events = 0;
  std::int64_t max_stored_bytes = 0;
  friend bool operator==(const ChallengeObservationQuota&, const ChallengeObservationQuota&) = default;
};

struct ChallengeObservationIdentity {
  std::int64_t user_id = 0;
  std::string challenge_id;
  std::int64_t challenge_version_id = 0;
  std::int64_t version = 0;
  std::string task_checksum;
  friend bool operator==(const ChallengeObservationIdentity&, const ChallengeObservationIdentity&) = default;
};

struct ChallengeObservationSession {
  std::int64_t schema_version = 0;
  std::string id;
  std::int64_t user_id = 0;
  std::string challenge_id;
  std::int64_t challenge_version_id = 0;
  std::int64_t version = 0;
  std::string task_checksum;
  ObservationSessionStatus status;
  CaptureCompleteness capture_completeness;
  ChallengeObservationQuota quota;
  std::int64_t event_count = 0;
  std::int64_t stored_bytes = 0;
  std::int64_t last_sequence = 0;
  std::int64_t cutoff_sequence = 0;
  std::int64_t connection_count = 0;
  std::int64_t reconnect_count = 0;
  std::string attached_submission_id;  // omitted when empty
  Time created_at;
  Time last_activity_at;
  Time expires_at;
  std::optional<Time> sealed_at;    // omitted when absent
  std::optional<Time> attached_at;  // omitted when absent

  ChallengeObservationIdentity Identity() const;
  friend bool operator==(const ChallengeObservationSession&, const ChallengeObservationSession&) = default;
};

struct ArchiveLimits {
  std::int64_t max_compressed_bytes = 0;
  std::int64_t max_expanded_bytes = 0;
  std::int64_t max_file_bytes = 0;
  std::int64_t max_files = 0;
  std::int64_t max_path_depth = 0;
  std::int64_t max_expansion_ratio = 0;
  friend bool operator==(const ArchiveLimits&, const ArchiveLimits&) = default;
};

// 32 MiB compressed, 50 MiB expanded, 10 MiB a file, 500 files, depth 32,
// ratio 100.
ArchiveLimits DefaultArchiveLimits();

// ---- Errors ----

// "field: reason".
struct FieldError {
  std::string field;
  std::string reason;
  std::string text() const { return field + ": " + reason; }
};
// An Error carrying the FieldError as its detail (found with as<FieldError>()).
Error fieldError(std::string field, std::string reason);

inline const Sentinel ErrObservationInvalidEvidence{"challenge observation evidence is invalid"};
inline const Sentinel ErrObservationManualMode{"manual solve mode cannot use qualifying observation evidence"};

// Its text is the code alone; the cause stays reachable through is()/as().
struct ObservationError {
  ObservationErrorCode code;
  bool retryable = false;
};
Error observationError(ObservationErrorCode code, bool retryable, const Error& cause);

// ---- Identifier rules ----

// Trimmed, then 1 to 128 characters: an ASCII letter or digit, then ASCII
// letters, digits or . _ : @ + -. Empty (after trimming) passes only when
// allowEmpty is set. The trimmed form is only tested, never stored.
bool validObservationIdentifier(std::string_view value, bool allowEmpty);
// Groups of lower-case ASCII letters and digits joined by single hyphens.
bool validSlug(std::string_view slug);
// A lower-case letter, then lower-case letters, digits or underscores.
bool validProviderIdentity(std::string_view value);

// ---- JSON ----

template <class R>
concept ChallengeRecord =
    std::same_as<R, Challenge> || std::same_as<R, ChallengeSubmission> || std::same_as<R, ChallengeResult> ||
    std::same_as<R, ScoreBreakdown> || std::same_as<R, EvaluationUsage> ||
    std::same_as<R, ChallengeImplementationEvidenceView> || std::same_as<R, ChallengeObservedUsageView> ||
    std::same_as<R, ChallengeEvidenceDiagnosticView> || std::same_as<R, ChallengeObservationSession> ||
    std::same_as<R, ChallengeObservationQuota> || std::same_as<R, ChallengeObservationIdentity> ||
    std::same_as<R, ChallengeSubmissionEvidence> || std::same_as<R, ArchiveLimits>;

BRELVOX_JSON_FIELDS_DECLARE(Challenge);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeSubmission);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeResult);
BRELVOX_JSON_FIELDS_DECLARE(ScoreBreakdown);
BRELVOX_JSON_FIELDS_DECLARE(EvaluationUsage);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeImplementationEvidenceView);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeObservedUsageView);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeEvidenceDiagnosticView);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeObservationSession);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeObservationQuota);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeObservationIdentity);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeSubmissionEvidence);
BRELVOX_JSON_FIELDS_DECLARE(ArchiveLimits);

// The record as compact JSON, and back (lenient: unknown members ignored).
template <ChallengeRecord R>
std::string EncodeJSON(const R& rec) {
  return json::encode_record(rec);
}
template <ChallengeRecord R>
Result<R> DecodeJSON(std::string_view text) {
  return json::decode_record<R>(text, json::Mode::Lenient);
}

}  // namespace brelvox::challenge
