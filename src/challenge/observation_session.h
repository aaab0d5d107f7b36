#pragma once
// Observation sessions: the server's record into which the observation proxy
// streams a workspace's AI events, the session manifest that remembers it
// between runs (".brelvox-challenge-session.json"), the session calls, the
// check of the WebSocket URL the server hands out, and the two preparations:
// the proxy's (resume or create) and the submission's (which evidence to
// attach, falling back to none on every expected absence).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/time.h"
#include "challenge/api_client.h"
#include "challenge/records.h"
#include "challenge/workspace.h"
#include "runmeta/observed_usage.h"

namespace brelvox::challenge {

inline constexpr std::string_view kSessionManifestName = ".brelvox-challenge-session.json";
inline constexpr std::int64_t SessionManifestSchemaVersion = 1;

// Written with two-space indentation and a final line feed, mode 0600.
struct ChallengeSessionManifest {
  std::int64_t schema_version = 0;
  std::string server_url;
  std::string challenge_id;
  std::int64_t version = 0;
  std::string task_checksum;
  std::string session_id;
  ObservationSessionStatus status;
  CaptureCompleteness capture_completeness;
  Time updated_at;  // UTC
  friend bool operator==(const ChallengeSessionManifest&, const ChallengeSessionManifest&) = default;
};

struct ChallengeObservationPolicy {
  std::int64_t inactivity_ttl_seconds = 0;
  std::int64_t max_message_bytes = 0;
  std::int64_t messages_per_second = 0;
  std::int64_t burst = 0;
  std::int64_t max_events = 0;
  std::int64_t max_stored_bytes = 0;
  std::int64_t raw_retention_days = 0;
  friend bool operator==(const ChallengeObservationPolicy&, const ChallengeObservationPolicy&) = default;
};

// The answer of create and read (unknown members ignored).
struct ChallengeObservationSessionView {
  std::optional<ChallengeObservationSession> session;
  std::string ws_url;
  std::string qualification_status;
  bool qualifies = false;
  ChallengeObservationPolicy policy;
  friend bool operator==(const ChallengeObservationSessionView&, const ChallengeObservationSessionView&) = default;
};

// The answer of the submission preflight (unknown members ignored).
struct ChallengeSubmissionObservation {
  std::string session_id;
  std::string status;
  std::string qualification_status;
  bool qualifies = false;
  std::string capture_completeness;
  std::int64_t event_cutoff = 0;
  std::int64_t event_count = 0;
  std::int64_t qualifying_assistant_events = 0;
  runmeta::ObservedUsage observed;
  friend bool operator==(const ChallengeSubmissionObservation&, const ChallengeSubmissionObservation&) = default;
};

struct PreparedObservationSession {
  ChallengeObservationSessionView View;  // ws_url normalised
  ChallengeSessionManifest Manifest;     // as just written
  bool Resumed = false;
};

inline constexpr std::string_view QualificationNotAvailable = "not_available";

struct PreparedSubmissionObservation {
  std::string SessionID;  // empty: none attached
  std::string QualificationStatus;  // "qualified", "not_qualified" or "not_available"
  std::string CaptureCompleteness;  // "complete" or "partial"
  bool Qualifies = false;
  bool Attached = false;
  std::vector<std::string> DeclaredModels;  // only for a session attached before
  std::string ReasonCode;                   // why none is attached
  friend bool operator==(const PreparedSubmissionObservation&, const PreparedSubmissionObservation&) = default;
};

BRELVOX_JSON_FIELDS_DECLARE(ChallengeSessionManifest);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeObservationPolicy);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeObservationSessionView);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeSubmissionObservation);
BRELVOX_JSON_FIELDS_DECLARE(PreparedSubmissionObservation);

// ---- The manifest ----

// Validates, then replaces the manifest of `directory` ("" is ".") through a
// temporary file (0600, flushed, renamed). A manifest path that is not a
// regular file of this user, and a missing directory, are refused.
Status WriteChallengeSessionManifest(std::string_view directory, const ChallengeSessionManifest& manifest);

// Reads the manifest without following a link at its name: unknown keys,
// a second value and anything but white space after the object refused,
// then validated. A missing file fails with its system error kept
// (as<SysErrno>), so callers tell absence from other faults.
Result<ChallengeSessionManifest> LoadChallengeSessionManifest(std::string_view directory);

// The rules every written and read manifest keeps; the first broken one.
Status validateChallengeSessionManifest(const ChallengeSessionManifest* manifest);

// From a session view: the given (client's) server URL, the session's
// identity and state, updated now.
ChallengeSessionManifest challengeSessionManifestFromView(std::string_view server_url,
                                                          const ChallengeObservationSessionView& view);
bool challengeSessionManifestMatchesWorkspace(const ChallengeSessionManifest& manifest,
                                              const ChallengeWorkspace& workspace);

// ---- Checks ----

// The server's WebSocket URL for a session, normalised: ws or wss on the
// server's own host and port (as spelled in the server URL), no credentials,
// query or fragment, path "/ws/challenge-sessions/<id>". The scheme becomes
// wss for an https server and ws for a plain http one, which must be a
// loopback host: the observation ticket travels in this URL's query.
Result<std::string> validateChallengeObservationWSURL(std::string_view server_url, std::string_view ws_url,
                                                      std::string_view session_id);

Status validateObservationWorkspace(const ChallengeClient& client, const ChallengeWorkspace* workspace);
// On success the view's ws_url is replaced by its normalised form.
Status validateObservationSessionView(const ChallengeClient& client, const ChallengeWorkspace& workspace,
                                      ChallengeObservationSessionView* view);

}  // namespace brelvox::challenge
