#pragma once
// The envelope of every message on the master server's WebSocket: a `type`
// naming the message and at most one member record per kind.
//
// Writing: compact JSON, members in the order declared below; members marked
// "omitted when empty" are left out when empty (empty text, 0, false, empty
// list or object, absent record); other lists and objects are written as null
// when absent. Objects of texts and of JSON values are written with their keys
// in ascending byte order (nested objects too).
//
// Reading: one JSON value per frame; member names matched exactly, else
// ASCII case-insensitively; null counts as absent; unknown members are
// ignored; a known member of the wrong JSON type anywhere (a fraction or an
// out-of-range number for an integer, a time that is not RFC 3339) makes the
// whole frame invalid.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "protocol/submission_file.h"
#include "runmeta/declared_environment.h"
#include "runmeta/intervention.h"

namespace brelvox::protocol {

// Message types.
inline constexpr std::string_view kTypeFilePush = "file_push";
inline constexpr std::string_view kTypeCommand = "command";
inline constexpr std::string_view kTypeMatchInfo = "match_info";
inline constexpr std::string_view kTypeMatchStatus = "match_status";
inline constexpr std::string_view kTypeChallengeSessionInfo = "challenge_session_info";
inline constexpr std::string_view kTypeChallengeEventAck = "challenge_event_ack";
inline constexpr std::string_view kTypeChallengeSessionStatus = "challenge_session_status";
inline constexpr std::string_view kTypeClientHello = "client_hello";
inline constexpr std::string_view kTypeAIEvent = "ai_event";
inline constexpr std::string_view kTypeStatus = "status";
inline constexpr std::string_view kTypeSubmission = "submission";
inline constexpr std::string_view kTypeIntervention = "intervention";
inline constexpr std::string_view kTypeChallengeCaptureStatus = "challenge_capture_status";

using TextObject = std::map<std::string, std::string>;

// A task file for the workspace.
struct FilePushMsg {
  std::string filename{};
  std::string content{};  // standard Base64
  std::string save_to{};  // empty: the file name; ending in "/": the file name appended
  bool operator==(const FilePushMsg&) const = default;
};

// An order of the server.
struct CommandMsg {
  std::string action{};      // "start_timer", "collect_results", "kick", "leave"
  std::string started_at{};  // RFC 3339 text; omitted when empty
  bool operator==(const CommandMsg&) const = default;
};

struct WaveInfoMsg {
  std::string mode{};
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::string status{};
  std::string title{};        // omitted when empty
  std::string filename{};     // omitted when empty
  std::string task_path{};    // omitted when empty
  std::string released_at{};  // RFC 3339 text; omitted when empty
  std::string next_at{};      // RFC 3339 text; omitted when empty
  bool operator==(const WaveInfoMsg&) const = default;
};

// Carried, not interpreted.
struct ScenarioInfoMsg {
  bool enabled = false;
  std::string boundary{};
  std::string lifecycle_state{};
  std::string current_phase_id{};  // omitted when empty
  std::int64_t phase_count = 0;  // omitted when empty
  bool operator==(const ScenarioInfoMsg&) const = default;
};

// Carried, not interpreted.
struct LivingEventInfoMsg {
  std::string event_id{};
  std::string kind{};
  std::string title{};  // omitted when empty
  std::int64_t planned_offset_seconds = 0;
  std::string released_at{};     // omitted when empty
  json::Value public_payload{};  // object or null; omitted when empty
  bool public_visible = false;
  bool replay_visible = false;
  bool operator==(const LivingEventInfoMsg&) const = default;
};

// The match's state, sent after the client hello.
struct MatchInfoMsg {
  std::string match_id{};
  std::string api_key{};  // neither read nor kept by this client
  std::optional<TextObject> config{};  // null when absent
  std::int64_t max_players = 0;
  std::int64_t connected_players = 0;
  bool started = false;
  std::string started_at{};  // omitted when empty
  bool collected = false;
  std::string eval_status{};
  std::optional<WaveInfoMsg> wave{};          // omitted when absent
  std::optional<ScenarioInfoMsg> scenario{};  // omitted when absent
  bool operator==(const MatchInfoMsg&) const = default;
};

// A change of the match's state.
struct MatchStatusMsg {
  std::string status_type{};  // "eval_status", "wave_status", "match_status"
  std::string value{};
  std::optional<WaveInfoMsg> wave{};
  std::optional<LivingEventInfoMsg> living_event{};
  std::optional<ScenarioInfoMsg> scenario{};
  bool operator==(const MatchStatusMsg&) const = default;
};

// Both directions. From the server, a status beginning with "error:" reports
// a server error (see statusErrorReason).
struct StatusMsg {
  std::string status{};
  Time timestamp{};
  bool operator==(const StatusMsg&) const = default;
};

// The client announces itself.
struct ClientHelloMsg {
  std::string agent_type{};
  bool agent_selection_pending = false;                      // omitted when false
  std::string manifest_source{};                               // omitted when empty
  std::optional<runmeta::DeclaredEnvironment> run_metadata{};  // omitted when absent
  bool operator==(const ClientHelloMsg&) const = default;
};

// One observation of the agent's AI activity.
struct AIEventMsg {
  std::string event_id{};  // omitted when empty
  std::string event_kind{};
  std::string content{};
  json::Value metadata{};  // object or null; omitted when empty
  std::string agent_type{};
  Time timestamp{};
  bool operator==(const AIEventMsg&) const = default;
};

struct SubmissionMsg {
  std::vector<SubmissionFile> files{};  // an empty list is written as null
  Time timestamp{};
  bool operator==(const SubmissionMsg&) const = default;
};

// A manual intervention reported by the player.
struct InterventionMsg {
  std::string event_id{};  // 32 lower-case hex digits
  runmeta::InterventionKind kind{};  // "stop", "resume", "continue"
  Time timestamp{};        // UTC
  bool operator==(const InterventionMsg&) const = default;
};

struct ChallengeCaptureStatusMsg {
  std::string session_id{};
  std::string capture_completeness{};  // "complete" or "partial"
  std::int64_t dropped_events = 0;   // omitted when empty
  std::int64_t pending_events = 0;   // omitted when empty
  std::string reason_code{};           // omitted when empty
  Time timestamp{};
  bool operator==(const ChallengeCaptureStatusMsg&) const = default;
};

struct ChallengeSessionInfoMsg {
  std::string session_id{};
  std::string challenge_id{};
  std::int64_t version = 0;
  std::string task_checksum{};
  std::string status{};  // "open" for a usable session
  std::string capture_completeness{};
  Time expires_at{};
  std::int64_t event_count = 0;
  std::int64_t stored_bytes = 0;
  std::int64_t last_sequence = 0;
  std::int64_t connection_count = 0;
  std::int64_t reconnect_count = 0;
  std::int64_t max_message_bytes = 0;
  std::int64_t max_events = 0;
  std::int64_t max_stored_bytes = 0;
  std::string qualification_status{};
  bool qualifies = false;
  bool operator==(const ChallengeSessionInfoMsg&) const = default;
};

struct ChallengeEventAckMsg {
  std::string event_id{};
  std::int64_t sequence = 0;
  bool persisted = false;
  bool duplicate = false;  // omitted when false
  Time received_at{};
  bool operator==(const ChallengeEventAckMsg&) const = default;
};

struct ChallengeSessionStatusMsg {
  std::string session_id{};
  std::string status{};
  std::string capture_completeness{};
  std::int64_t event_count = 0;
  std::int64_t cutoff_sequence = 0;   // omitted when empty
  std::string qualification_status{};  // omitted when empty
  bool qualifies = false;
  std::string reason_code{};  // omitted when empty
  bool operator==(const ChallengeSessionStatusMsg&) const = default;
};

// The envelope. A sender fills `type` and exactly the member of that name; a
// decoded envelope holds whatever members the frame held.
struct Message {
  std::string type{};
  std::optional<FilePushMsg> file_push{};
  std::optional<CommandMsg> command{};
  std::optional<MatchInfoMsg> match_info{};
  std::optional<MatchStatusMsg> match_status{};
  std::optional<ChallengeSessionInfoMsg> challenge_session_info{};
  std::optional<ChallengeEventAckMsg> challenge_event_ack{};
  std::optional<ChallengeSessionStatusMsg> challenge_session_status{};
  std::optional<ClientHelloMsg> client_hello{};
  std::optional<AIEventMsg> ai_event{};
  std::optional<StatusMsg> status{};
  std::optional<SubmissionMsg> submission{};
  std::optional<InterventionMsg> intervention{};
  std::optional<ChallengeCaptureStatusMsg> challenge_capture_status{};
  bool operator==(const Message&) const = default;
};

// The envelope as one compact JSON object.
std::string EncodeMessage(const Message& msg);
void WriteMessage(json::Writer& w, const Message& msg);

// One frame's payload. Errors name the offending member ("match_info.started:
// expected boolean"); callers log only that the frame was rejected.
Result<Message> DecodeMessage(std::string_view frame, std::size_t max_bytes = json::kDefaultMaxBytes);
Result<Message> ReadMessage(const json::Value& v);

// The reason of a server "error:" status: the text after "error: " (or the
// whole text when the blank is missing); none when the status is no error.
std::optional<std::string> statusErrorReason(std::string_view status);

}  // namespace brelvox::protocol
