#include "protocol/message.h"

#include "base/json_fields.h"

namespace brelvox::protocol {

namespace {

using json::kNullWhenEmpty;
using json::kOmitEmpty;
using json::RecordOf;
// Free-form objects: left out when empty, written with their keys sorted, and
// nothing but an object read.
constexpr json::Opts kFreeObject = kOmitEmpty | json::kSortedKeys | json::kObjectOnly;

}  // namespace

// The members of each record in wire order.

void fields(auto& io, RecordOf<WaveInfoMsg> auto& m) {
  io("mode", m.mode);
  io("current", m.current);
  io("total", m.total);
  io("status", m.status);
  io("title", m.title, kOmitEmpty);
  io("filename", m.filename, kOmitEmpty);
  io("task_path", m.task_path, kOmitEmpty);
  io("released_at", m.released_at, kOmitEmpty);
  io("next_at", m.next_at, kOmitEmpty);
}

void fields(auto& io, RecordOf<ScenarioInfoMsg> auto& m) {
  io("enabled", m.enabled);
  io("boundary", m.boundary);
  io("lifecycle_state", m.lifecycle_state);
  io("current_phase_id", m.current_phase_id, kOmitEmpty);
  io("phase_count", m.phase_count, kOmitEmpty);
}

void fields(auto& io, RecordOf<LivingEventInfoMsg> auto& m) {
  io("event_id", m.event_id);
  io("kind", m.kind);
  io("title", m.title, kOmitEmpty);
  io("planned_offset_seconds", m.planned_offset_seconds);
  io("released_at", m.released_at, kOmitEmpty);
  io("public_payload", m.public_payload, kFreeObject);
  io("public_visible", m.public_visible);
  io("replay_visible", m.replay_visible);
}

void fields(auto& io, RecordOf<FilePushMsg> auto& m) {
  io("filename", m.filename);
  io("content", m.content);
  io("save_to", m.save_to);
}

void fields(auto& io, RecordOf<CommandMsg> auto& m) {
  io("action", m.action);
  io("started_at", m.started_at, kOmitEmpty);
}

void fields(auto& io, RecordOf<MatchInfoMsg> auto& m) {
  io("match_id", m.match_id);
  io("api_key", m.api_key);
  io("config", m.config, kNullWhenEmpty);
  io("max_players", m.max_players);
  io("connected_players", m.connected_players);
  io("started", m.started);
  io("started_at", m.started_at, kOmitEmpty);
  io("collected", m.collected);
  io("eval_status", m.eval_status);
  io("wave", m.wave);
  io("scenario", m.scenario);
}

void fields(auto& io, RecordOf<MatchStatusMsg> auto& m) {
  io("status_type", m.status_type);
  io("value", m.value);
  io("wave", m.wave);
  io("living_event", m.living_event);
  io("scenario", m.scenario);
}

void fields(auto& io, RecordOf<ChallengeSessionInfoMsg> auto& m) {
  io("session_id", m.session_id);
  io("challenge_id", m.challenge_id);
  io("version", m.version);
  io("task_checksum", m.task_checksum);
  io("status", m.status);
  io("capture_completeness", m.capture_completeness);
  io("expires_at", m.expires_at);
  io("event_count", m.event_count);
  io("stored_bytes", m.stored_bytes);
  io("last_sequence", m.last_sequence);
  io("connection_count", m.connection_count);
  io("reconnect_count", m.reconnect_count);
  io("max_message_bytes", m.max_message_bytes);
  io("max_events", m.max_events);
  io("max_stored_bytes", m.max_stored_bytes);
  io("qualification_status", m.qualification_status);
  io("qualifies", m.qualifies);
}

void fields(auto& io, RecordOf<ChallengeEventAckMsg> auto& m) {
  io("event_id", m.event_id);
  io("sequence", m.sequence);
  io("persisted", m.persisted);
  io("duplicate", m.duplicate, kOmitEmpty);
  io("received_at", m.received_at);
}

void fields(auto& io, RecordOf<ChallengeSessionStatusMsg> auto& m) {
  io("session_id", m.session_id);
  io("status", m.status);
  io("capture_completeness", m.capture_completeness);
  io("event_count", m.event_count);
  io("cutoff_sequence", m.cutoff_sequence, kOmitEmpty);
  io("qualification_status", m.qualification_status, kOmitEmpty);
  io("qualifies", m.qualifies);
  io("reason_code", m.reason_code, kOmitEmpty);
}

void fields(auto& io, RecordOf<ClientHelloMsg> auto& m) {
  io("agent_type", m.agent_type);
  io("agent_selection_pending", m.agent_selection_pending, kOmitEmpty);
  io("manifest_source", m.manifest_source, kOmitEmpty);
  io("run_metadata", m.run_metadata);
}

void fields(auto& io, RecordOf<AIEventMsg> auto& m) {
  io("event_id", m.event_id, kOmitEmpty);
  io("event_kind", m.event_kind);
  io("content", m.content);
  io("metadata", m.metadata, kFreeObject);
  io("agent_type", m.agent_type);
  io("timestamp", m.timestamp);
}

void fields(auto& io, RecordOf<StatusMsg> auto& m) {
  io("status", m.status);
  io("timestamp", m.timestamp);
}

void fields(auto& io, RecordOf<SubmissionMsg> auto& m) {
  io("files", m.files, kNullWhenEmpty);
  io("timestamp", m.timestamp);
}

void fields(auto& io, RecordOf<InterventionMsg> auto& m) {
  io("event_id", m.event_id);
  io("kind", m.kind);
  io("timestamp", m.timestamp);
}

void fields(auto& io, RecordOf<ChallengeCaptureStatusMsg> auto& m) {
  io("session_id", m.session_id);
  io("capture_completeness", m.capture_completeness);
  io("dropped_events", m.dropped_events, kOmitEmpty);
  io("pending_events", m.pending_events, kOmitEmpty);
  io("reason_code", m.reason_code, kOmitEmpty);
  io("timestamp", m.timestamp);
}

void fields(auto& io, RecordOf<Message> auto& m) {
  io("type", m.type);
  io("file_push", m.file_push);
  io("command", m.command);
  io("match_info", m.match_info);
  io("match_status", m.match_status);
  io("challenge_session_info", m.challenge_session_info);
  io("challenge_event_ack", m.challenge_event_ack);
  io("challenge_session_status", m.challenge_session_status);
  io("client_hello", m.client_hello);
  io("ai_event", m.ai_event);
  io("status", m.status);
  io("submission", m.submission);
  io("intervention", m.intervention);
  io("challenge_capture_status", m.challenge_capture_status);
}

void WriteMessage(json::Writer& w, const Message& msg) { json::write_fields(w, msg); }

std::string EncodeMessage(const Message& msg) { return json::encode_record(msg); }

Result<Message> ReadMessage(const json::Value& v) { return json::read_fields<Message>(v, "", json::Mode::Lenient); }

Result<Message> DecodeMessage(std::string_view frame, std::size_t max_bytes) {
  return json::decode_record<Message>(frame, json::Mode::Lenient, max_bytes);
}

std::optional<std::string> statusErrorReason(std::string_view status) {
  constexpr std::string_view kPrefix = "error:";
  if (!status.starts_with(kPrefix)) return std::nullopt;
  if (status.starts_with("error: ")) return std::string(status.substr(7));
  return std::string(status);
}

}  // namespace brelvox::protocol
