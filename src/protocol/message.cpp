#include "protocol/message.h"

#include <algorithm>
#include <utility>

namespace brelvox::protocol {

namespace {

using json::ObjectReader;
using json::Value;
using json::Writer;

// ---- writing ----

void text(Writer& w, std::string_view key, const std::string& v, bool omit_empty = false) {
  if (omit_empty && v.empty()) return;
  w.member(key, v);
}

void int64(Writer& w, std::string_view key, std::int64_t v, bool omit_empty = false) {
  if (omit_empty && v == 0) return;
  w.member(key, v);
}

void boolean(Writer& w, std::string_view key, bool v, bool omit_empty = false) {
  if (omit_empty && !v) return;
  w.member(key, v);
}

void time(Writer& w, std::string_view key, const Time& t) { w.member(key, format_rfc3339_nano(t)); }

bool empty_json(const Value& v) { return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()); }

void json_object(Writer& w, std::string_view key, const Value& v, bool omit_empty) {
  if (omit_empty && empty_json(v)) return;
  w.key(key);
  WriteSortedValue(w, v);
}

void write_wave(Writer& w, const WaveInfoMsg& m) {
  w.begin_object();
  text(w, "mode", m.mode);
  int64(w, "current", m.current);
  int64(w, "total", m.total);
  text(w, "status", m.status);
  text(w, "title", m.title, true);
  text(w, "filename", m.filename, true);
  text(w, "task_path", m.task_path, true);
  text(w, "released_at", m.released_at, true);
  text(w, "next_at", m.next_at, true);
  w.end_object();
}

void write_scenario(Writer& w, const ScenarioInfoMsg& m) {
  w.begin_object();
  boolean(w, "enabled", m.enabled);
  text(w, "boundary", m.boundary);
  text(w, "lifecycle_state", m.lifecycle_state);
  text(w, "current_phase_id", m.current_phase_id, true);
  int64(w, "phase_count", m.phase_count, true);
  w.end_object();
}

void write_living_event(Writer& w, const LivingEventInfoMsg& m) {
  w.begin_object();
  text(w, "event_id", m.event_id);
  text(w, "kind", m.kind);
  text(w, "title", m.title, true);
  int64(w, "planned_offset_seconds", m.planned_offset_seconds);
  text(w, "released_at", m.released_at, true);
  json_object(w, "public_payload", m.public_payload, true);
  boolean(w, "public_visible", m.public_visible);
  boolean(w, "replay_visible", m.replay_visible);
  w.end_object();
}

void write_text_object(Writer& w, const TextObject& m) {
  // std::map orders keys by byte value already.
  w.begin_object();
  for (const auto& [k, v] : m) w.member(k, v);
  w.end_object();
}

void write_file_push(Writer& w, const FilePushMsg& m) {
  w.begin_object();
  text(w, "filename", m.filename);
  text(w, "content", m.content);
  text(w, "save_to", m.save_to);
  w.end_object();
}

void write_command(Writer& w, const CommandMsg& m) {
  w.begin_object();
  text(w, "action", m.action);
  text(w, "started_at", m.started_at, true);
  w.end_object();
}

void write_match_info(Writer& w, const MatchInfoMsg& m) {
  w.begin_object();
  text(w, "match_id", m.match_id);
  text(w, "api_key", m.api_key);
  w.key("config");
  if (m.config) {
    write_text_object(w, *m.config);
  } else {
    w.null();
  }
  int64(w, "max_players", m.max_players);
  int64(w, "connected_players", m.connected_players);
  boolean(w, "started", m.started);
  text(w, "started_at", m.started_at, true);
  boolean(w, "collected", m.collected);
  text(w, "eval_status", m.eval_status);
  if (m.wave) {
    w.key("wave");
    write_wave(w, *m.wave);
  }
  if (m.scenario) {
    w.key("scenario");
    write_scenario(w, *m.scenario);
  }
  w.end_object();
}

void write_match_status(Writer& w, const MatchStatusMsg& m) {
  w.begin_object();
  text(w, "status_type", m.status_type);
  text(w, "value", m.value);
  if (m.wave) {
    w.key("wave");
    write_wave(w, *m.wave);
  }
  if (m.living_event) {
    w.key("living_event");
    write_living_event(w, *m.living_event);
  }
  if (m.scenario) {
    w.key("scenario");
    write_scenario(w, *m.scenario);
  }
  w.end_object();
}

void write_session_info(Writer& w, const ChallengeSessionInfoMsg& m) {
  w.begin_object();
  text(w, "session_id", m.session_id);
  text(w, "challenge_id", m.challenge_id);
  int64(w, "version", m.version);
  text(w, "task_checksum", m.task_checksum);
  text(w, "status", m.status);
  text(w, "capture_completeness", m.capture_completeness);
  time(w, "expires_at", m.expires_at);
  int64(w, "event_count", m.event_count);
  int64(w, "stored_bytes", m.stored_bytes);
  int64(w, "last_sequence", m.last_sequence);
  int64(w, "connection_count", m.connection_count);
  int64(w, "reconnect_count", m.reconnect_count);
  int64(w, "max_message_bytes", m.max_message_bytes);
  int64(w, "max_events", m.max_events);
  int64(w, "max_stored_bytes", m.max_stored_bytes);
  text(w, "qualification_status", m.qualification_status);
  boolean(w, "qualifies", m.qualifies);
  w.end_object();
}

void write_event_ack(Writer& w, const ChallengeEventAckMsg& m) {
  w.begin_object();
  text(w, "event_id", m.event_id);
  int64(w, "sequence", m.sequence);
  boolean(w, "persisted", m.persisted);
  boolean(w, "duplicate", m.duplicate, true);
  time(w, "received_at", m.received_at);
  w.end_object();
}

void write_session_status(Writer& w, const ChallengeSessionStatusMsg& m) {
  w.begin_object();
  text(w, "session_id", m.session_id);
  text(w, "status", m.status);
  text(w, "capture_completeness", m.capture_completeness);
  int64(w, "event_count", m.event_count);
  int64(w, "cutoff_sequence", m.cutoff_sequence, true);
  text(w, "qualification_status", m.qualification_status, true);
  boolean(w, "qualifies", m.qualifies);
  text(w, "reason_code", m.reason_code, true);
  w.end_object();
}

void write_client_hello(Writer& w, const ClientHelloMsg& m) {
  w.begin_object();
  text(w, "agent_type", m.agent_type);
  boolean(w, "agent_selection_pending", m.agent_selection_pending, true);
  text(w, "manifest_source", m.manifest_source, true);
  if (m.run_metadata) {
    w.key("run_metadata");
    runmeta::WriteDeclaredEnvironment(w, *m.run_metadata);
  }
  w.end_object();
}

void write_ai_event(Writer& w, const AIEventMsg& m) {
  w.begin_object();
  text(w, "event_id", m.event_id, true);
  text(w, "event_kind", m.event_kind);
  text(w, "content", m.content);
  json_object(w, "metadata", m.metadata, true);
  text(w, "agent_type", m.agent_type);
  time(w, "timestamp", m.timestamp);
  w.end_object();
}

void write_status(Writer& w, const StatusMsg& m) {
  w.begin_object();
  text(w, "status", m.status);
  time(w, "timestamp", m.timestamp);
  w.end_object();
}

void write_submission(Writer& w, const SubmissionMsg& m) {
  w.begin_object();
  w.key("files");
  if (m.files.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& f : m.files) write_submission_file(w, f);
    w.end_array();
  }
  time(w, "timestamp", m.timestamp);
  w.end_object();
}

void write_intervention(Writer& w, const InterventionMsg& m) {
  w.begin_object();
  text(w, "event_id", m.event_id);
  text(w, "kind", m.kind);
  time(w, "timestamp", m.timestamp);
  w.end_object();
}

void write_capture_status(Writer& w, const ChallengeCaptureStatusMsg& m) {
  w.begin_object();
  text(w, "session_id", m.session_id);
  text(w, "capture_completeness", m.capture_completeness);
  int64(w, "dropped_events", m.dropped_events, true);
  int64(w, "pending_events", m.pending_events, true);
  text(w, "reason_code", m.reason_code, true);
  time(w, "timestamp", m.timestamp);
  w.end_object();
}

template <class T, class Fn>
void member(Writer& w, std::string_view key, const std::optional<T>& m, Fn write) {
  if (!m) return;
  w.key(key);
  write(w, *m);
}

// ---- reading ----


Status get_time(ObjectReader& r, std::string_view name, Time& out) {
  return r.get_with(name, [&](const Value& v, const std::string& path) -> Status {
    auto s = json::as_string(v, path);
    if (!s) return fail(s.error());
    auto t = parse_rfc3339(*s);
    if (!t) return fail(wrap(t.error(), "{}", path));
    out = *t;
    return {};
  });
}

// An object of JSON values (null counts as absent).
Status get_object(ObjectReader& r, std::string_view name, Value& out) {
  return r.get_with(name, [&](const Value& v, const std::string& path) -> Status {
    if (!v.is_object()) return failf("{}: expected object", path);
    out = v;
    return {};
  });
}

template <class T, class Fn>
Status get_record(ObjectReader& r, std::string_view name, std::optional<T>& out, Fn read) {
  return r.get_with(name, [&](const Value& v, const std::string& path) -> Status {
    auto rec = read(v, path);
    if (!rec) return fail(rec.error());
    out = std::move(*rec);
    return {};
  });
}

Result<WaveInfoMsg> read_wave(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  WaveInfoMsg m;
  BRELVOX_TRY(r->get("mode", m.mode));
  BRELVOX_TRY(r->get("current", m.current));
  BRELVOX_TRY(r->get("total", m.total));
  BRELVOX_TRY(r->get("status", m.status));
  BRELVOX_TRY(r->get("title", m.title));
  BRELVOX_TRY(r->get("filename", m.filename));
  BRELVOX_TRY(r->get("task_path", m.task_path));
  BRELVOX_TRY(r->get("released_at", m.released_at));
  BRELVOX_TRY(r->get("next_at", m.next_at));
  return m;
}

Result<ScenarioInfoMsg> read_scenario(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  ScenarioInfoMsg m;
  BRELVOX_TRY(r->get("enabled", m.enabled));
  BRELVOX_TRY(r->get("boundary", m.boundary));
  BRELVOX_TRY(r->get("lifecycle_state", m.lifecycle_state));
  BRELVOX_TRY(r->get("current_phase_id", m.current_phase_id));
  BRELVOX_TRY(r->get("phase_count", m.phase_count));
  return m;
}

Result<LivingEventInfoMsg> read_living_event(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  LivingEventInfoMsg m;
  BRELVOX_TRY(r->get("event_id", m.event_id));
  BRELVOX_TRY(r->get("kind", m.kind));
  BRELVOX_TRY(r->get("title", m.title));
  BRELVOX_TRY(r->get("planned_offset_seconds", m.planned_offset_seconds));
  BRELVOX_TRY(r->get("released_at", m.released_at));
  BRELVOX_TRY(get_object(*r, "public_payload", m.public_payload));
  BRELVOX_TRY(r->get("public_visible", m.public_visible));
  BRELVOX_TRY(r->get("replay_visible", m.replay_visible));
  return m;
}

Result<FilePushMsg> read_file_push(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  FilePushMsg m;
  BRELVOX_TRY(r->get("filename", m.filename));
  BRELVOX_TRY(r->get("content", m.content));
  BRELVOX_TRY(r->get("save_to", m.save_to));
  return m;
}

Result<CommandMsg> read_command(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  CommandMsg m;
  BRELVOX_TRY(r->get("action", m.action));
  BRELVOX_TRY(r->get("started_at", m.started_at));
  return m;
}

Result<MatchInfoMsg> read_match_info(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  MatchInfoMsg m;
  BRELVOX_TRY(r->get("match_id", m.match_id));
  BRELVOX_TRY(r->get("api_key", m.api_key));
  BRELVOX_TRY(r->get("config", m.config));
  BRELVOX_TRY(r->get("max_players", m.max_players));
  BRELVOX_TRY(r->get("connected_players", m.connected_players));
  BRELVOX_TRY(r->get("started", m.started));
  BRELVOX_TRY(r->get("started_at", m.started_at));
  BRELVOX_TRY(r->get("collected", m.collected));
  BRELVOX_TRY(r->get("eval_status", m.eval_status));
  BRELVOX_TRY(get_record(*r, "wave", m.wave, read_wave));
  BRELVOX_TRY(get_record(*r, "scenario", m.scenario, read_scenario));
  return m;
}

Result<MatchStatusMsg> read_match_status(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  MatchStatusMsg m;
  BRELVOX_TRY(r->get("status_type", m.status_type));
  BRELVOX_TRY(r->get("value", m.value));
  BRELVOX_TRY(get_record(*r, "wave", m.wave, read_wave));
  BRELVOX_TRY(get_record(*r, "living_event", m.living_event, read_living_event));
  BRELVOX_TRY(get_record(*r, "scenario", m.scenario, read_scenario));
  return m;
}

Result<ChallengeSessionInfoMsg> read_session_info(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  ChallengeSessionInfoMsg m;
  BRELVOX_TRY(r->get("session_id", m.session_id));
  BRELVOX_TRY(r->get("challenge_id", m.challenge_id));
  BRELVOX_TRY(r->get("version", m.version));
  BRELVOX_TRY(r->get("task_checksum", m.task_checksum));
  BRELVOX_TRY(r->get("status", m.status));
  BRELVOX_TRY(r->get("capture_completeness", m.capture_completeness));
  BRELVOX_TRY(get_time(*r, "expires_at", m.expires_at));
  BRELVOX_TRY(r->get("event_count", m.event_count));
  BRELVOX_TRY(r->get("stored_bytes", m.stored_bytes));
  BRELVOX_TRY(r->get("last_sequence", m.last_sequence));
  BRELVOX_TRY(r->get("connection_count", m.connection_count));
  BRELVOX_TRY(r->get("reconnect_count", m.reconnect_count));
  BRELVOX_TRY(r->get("max_message_bytes", m.max_message_bytes));
  BRELVOX_TRY(r->get("max_events", m.max_events));
  BRELVOX_TRY(r->get("max_stored_bytes", m.max_stored_bytes));
  BRELVOX_TRY(r->get("qualification_status", m.qualification_status));
  BRELVOX_TRY(r->get("qualifies", m.qualifies));
  return m;
}

Result<ChallengeEventAckMsg> read_event_ack(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  ChallengeEventAckMsg m;
  BRELVOX_TRY(r->get("event_id", m.event_id));
  BRELVOX_TRY(r->get("sequence", m.sequence));
  BRELVOX_TRY(r->get("persisted", m.persisted));
  BRELVOX_TRY(r->get("duplicate", m.duplicate));
  BRELVOX_TRY(get_time(*r, "received_at", m.received_at));
  return m;
}

Result<ChallengeSessionStatusMsg> read_session_status(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  ChallengeSessionStatusMsg m;
  BRELVOX_TRY(r->get("session_id", m.session_id));
  BRELVOX_TRY(r->get("status", m.status));
  BRELVOX_TRY(r->get("capture_completeness", m.capture_completeness));
  BRELVOX_TRY(r->get("event_count", m.event_count));
  BRELVOX_TRY(r->get("cutoff_sequence", m.cutoff_sequence));
  BRELVOX_TRY(r->get("qualification_status", m.qualification_status));
  BRELVOX_TRY(r->get("qualifies", m.qualifies));
  BRELVOX_TRY(r->get("reason_code", m.reason_code));
  return m;
}

Result<ClientHelloMsg> read_client_hello(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  ClientHelloMsg m;
  BRELVOX_TRY(r->get("agent_type", m.agent_type));
  BRELVOX_TRY(r->get("agent_selection_pending", m.agent_selection_pending));
  BRELVOX_TRY(r->get("manifest_source", m.manifest_source));
  BRELVOX_TRY(get_record(*r, "run_metadata", m.run_metadata, runmeta::ReadDeclaredEnvironment));
  return m;
}

Result<AIEventMsg> read_ai_event(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  AIEventMsg m;
  BRELVOX_TRY(r->get("event_id", m.event_id));
  BRELVOX_TRY(r->get("event_kind", m.event_kind));
  BRELVOX_TRY(r->get("content", m.content));
  BRELVOX_TRY(get_object(*r, "metadata", m.metadata));
  BRELVOX_TRY(r->get("agent_type", m.agent_type));
  BRELVOX_TRY(get_time(*r, "timestamp", m.timestamp));
  return m;
}

Result<StatusMsg> read_status(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  StatusMsg m;
  BRELVOX_TRY(r->get("status", m.status));
  BRELVOX_TRY(get_time(*r, "timestamp", m.timestamp));
  return m;
}

Result<SubmissionMsg> read_submission(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  SubmissionMsg m;
  BRELVOX_TRY(r->get_with("files", [&](const Value& fv, const std::string& fpath) -> Status {
    auto files = read_submission_files(fv, fpath);
    if (!files) return fail(files.error());
    m.files = std::move(*files);
    return {};
  }));
  BRELVOX_TRY(get_time(*r, "timestamp", m.timestamp));
  return m;
}

Result<InterventionMsg> read_intervention(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  InterventionMsg m;
  BRELVOX_TRY(r->get("event_id", m.event_id));
  BRELVOX_TRY(r->get("kind", m.kind));
  BRELVOX_TRY(get_time(*r, "timestamp", m.timestamp));
  return m;
}

Result<ChallengeCaptureStatusMsg> read_capture_status(const Value& v, const std::string& path) {
  auto r = ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  ChallengeCaptureStatusMsg m;
  BRELVOX_TRY(r->get("session_id", m.session_id));
  BRELVOX_TRY(r->get("capture_completeness", m.capture_completeness));
  BRELVOX_TRY(r->get("dropped_events", m.dropped_events));
  BRELVOX_TRY(r->get("pending_events", m.pending_events));
  BRELVOX_TRY(r->get("reason_code", m.reason_code));
  BRELVOX_TRY(get_time(*r, "timestamp", m.timestamp));
  return m;
}

}  // namespace

void WriteSortedValue(Writer& w, const Value& v) {
  if (v.is_object()) {
    std::vector<const Value::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& kv : v.get_ref<const Value::object_t&>()) members.push_back(&kv);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* kv : members) {
      w.key(kv->first);
      WriteSortedValue(w, kv->second);
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v) WriteSortedValue(w, e);
    w.end_array();
  } else {
    w.value(v);
  }
}

void WriteMessage(Writer& w, const Message& msg) {
  w.begin_object();
  w.member("type", msg.type);
  member(w, "file_push", msg.file_push, write_file_push);
  member(w, "command", msg.command, write_command);
  member(w, "match_info", msg.match_info, write_match_info);
  member(w, "match_status", msg.match_status, write_match_status);
  member(w, "challenge_session_info", msg.challenge_session_info, write_session_info);
  member(w, "challenge_event_ack", msg.challenge_event_ack, write_event_ack);
  member(w, "challenge_session_status", msg.challenge_session_status, write_session_status);
  member(w, "client_hello", msg.client_hello, write_client_hello);
  member(w, "ai_event", msg.ai_event, write_ai_event);
  member(w, "status", msg.status, write_status);
  member(w, "submission", msg.submission, write_submission);
  member(w, "intervention", msg.intervention, write_intervention);
  member(w, "challenge_capture_status", msg.challenge_capture_status, write_capture_status);
  w.end_object();
}

std::string EncodeMessage(const Message& msg) {
  Writer w(false);
  WriteMessage(w, msg);
  return w.take();
}

Result<Message> ReadMessage(const Value& v) {
  auto r = ObjectReader::open(v);
  if (!r) return fail(r.error());
  Message m;
  BRELVOX_TRY(r->get("type", m.type));
  BRELVOX_TRY(get_record(*r, "file_push", m.file_push, read_file_push));
  BRELVOX_TRY(get_record(*r, "command", m.command, read_command));
  BRELVOX_TRY(get_record(*r, "match_info", m.match_info, read_match_info));
  BRELVOX_TRY(get_record(*r, "match_status", m.match_status, read_match_status));
  BRELVOX_TRY(get_record(*r, "challenge_session_info", m.challenge_session_info, read_session_info));
  BRELVOX_TRY(get_record(*r, "challenge_event_ack", m.challenge_event_ack, read_event_ack));
  BRELVOX_TRY(get_record(*r, "challenge_session_status", m.challenge_session_status, read_session_status));
  BRELVOX_TRY(get_record(*r, "client_hello", m.client_hello, read_client_hello));
  BRELVOX_TRY(get_record(*r, "ai_event", m.ai_event, read_ai_event));
  BRELVOX_TRY(get_record(*r, "status", m.status, read_status));
  BRELVOX_TRY(get_record(*r, "submission", m.submission, read_submission));
  BRELVOX_TRY(get_record(*r, "intervention", m.intervention, read_intervention));
  BRELVOX_TRY(get_record(*r, "challenge_capture_status", m.challenge_capture_status, read_capture_status));
  return m;
}

Result<Message> DecodeMessage(std::string_view frame, std::size_t max_bytes) {
  auto v = json::parse(frame, max_bytes);
  if (!v) return fail(v.error());
  return ReadMessage(*v);
}

std::optional<std::string> statusErrorReason(std::string_view status) {
  constexpr std::string_view kPrefix = "error:";
  if (!status.starts_with(kPrefix)) return std::nullopt;
  if (status.starts_with("error: ")) return std::string(status.substr(7));
  return std::string(status);
}

}  // namespace brelvox::protocol
