#include "challenge/observation_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "challenge/pending_event_queue.h"
#include "protocol/log_code.h"

namespace brelvox::challenge {

using json::kOmitEmpty;
using json::RecordOf;

void fields(auto& io, RecordOf<ChallengeSessionManifest> auto& m) {
  io("schema_version", m.schema_version);
  io("server_url", m.server_url);
  io("challenge_id", m.challenge_id);
  io("version", m.version);
  io("task_checksum", m.task_checksum);
  io("session_id", m.session_id);
  io("status", m.status);
  io("capture_completeness", m.capture_completeness);
  io("updated_at", m.updated_at);
}

void fields(auto& io, RecordOf<ChallengeObservationPolicy> auto& p) {
  io("inactivity_ttl_seconds", p.inactivity_ttl_seconds);
  io("max_message_bytes", p.max_message_bytes);
  io("messages_per_second", p.messages_per_second);
  io("burst", p.burst);
  io("max_events", p.max_events);
  io("max_stored_bytes", p.max_stored_bytes);
  io("raw_retention_days", p.raw_retention_days);
}

void fields(auto& io, RecordOf<ChallengeObservationSessionView> auto& v) {
  io("session", v.session);
  io("ws_url", v.ws_url);
  io("qualification_status", v.qualification_status);
  io("qualifies", v.qualifies);
  io("policy", v.policy);
}

void fields(auto& io, RecordOf<ChallengeSubmissionObservation> auto& o) {
  io("session_id", o.session_id);
  io("status", o.status);
  io("qualification_status", o.qualification_status);
  io("qualifies", o.qualifies);
  io("capture_completeness", o.capture_completeness);
  io("event_cutoff", o.event_cutoff);
  io("event_count", o.event_count);
  io("qualifying_assistant_events", o.qualifying_assistant_events);
  io("observed", o.observed);
}

void fields(auto& io, RecordOf<PreparedSubmissionObservation> auto& p) {
  io("session_id", p.SessionID, kOmitEmpty);
  io("qualification_status", p.QualificationStatus);
  io("capture_completeness", p.CaptureCompleteness, kOmitEmpty);
  io("qualifies", p.Qualifies);
  io("attached", p.Attached);
  io("declared_models", p.DeclaredModels, kOmitEmpty);
  io("reason_code", p.ReasonCode, kOmitEmpty);
}

BRELVOX_JSON_FIELDS_DEFINE(ChallengeSessionManifest)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeObservationPolicy)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeObservationSessionView)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeSubmissionObservation)
BRELVOX_JSON_FIELDS_DEFINE(PreparedSubmissionObservation)

namespace {

constexpr std::size_t kMaxSessionManifestBytes = 1u << 20;
constexpr std::string_view kReplaceHint = "use --new to create a replacement";

std::string manifest_path(std::string_view directory) {
  return (directory.empty() ? std::string(".") : std::string(directory)) + "/" + std::string(kSessionManifestName);
}

std::string log_id(std::string_view id) { return protocol::boundedLogCode(id); }

bool valid_status(std::string_view s) {
  return s == ObservationOpen || s == ObservationSealing || s == ObservationSealed || s == ObservationAttached ||
         s == ObservationExpired;
}

bool valid_completeness(std::string_view c) { return c == CaptureComplete || c == CapturePartial; }

bool is_missing(const Error& err) {
  const SysErrno* e = err.as<SysErrno>();
  return e != nullptr && e->code == ENOENT;
}

// The first JSON value of an answer, read leniently into R.
template <class R>
Result<R> decode_answer(std::string_view body) {
  auto v = json::parse_first(body, kMaxAnswerBytes);
  if (!v) return fail(terminalSafeError(v.error()));
  auto rec = json::read_fields<R>(*v, "", json::Mode::Lenient);
  if (!rec) return fail(terminalSafeError(rec.error()));
  return rec;
}

}  // namespace

// ---- The manifest ----

Status validateChallengeSessionManifest(const ChallengeSessionManifest* m) {
  if (m == nullptr) return failf("challenge session manifest is required");
  if (m->schema_version != SessionManifestSchemaVersion) {
    return failf("challenge session manifest schema is unsupported");
  }
  if (auto origin = parse_http_origin(m->server_url); !origin) {
    return fail(wrap(origin.error(), "challenge session manifest server URL"));
  }
  if (!protocol::validWireIdentifier(m->challenge_id) || !protocol::validWireIdentifier(m->session_id) ||
      m->version <= 0 || m->task_checksum.size() != 64) {
    return failf("challenge session manifest identity is incomplete");
  }
  if (!valid_status(m->status)) return failf("challenge session manifest status is invalid");
  if (!valid_completeness(m->capture_completeness)) {
    return failf("challenge session manifest capture status is invalid");
  }
  if (m->updated_at.is_zero()) return failf("challenge session manifest update time is missing");
  return {};
}

Status WriteChallengeSessionManifest(std::string_view directory, const ChallengeSessionManifest& manifest) {
  BRELVOX_TRY(validateChallengeSessionManifest(&manifest));
  const std::string path = manifest_path(directory);
  const std::string text = json::encode_record(manifest, true);
  if (auto st = replace_file(path, text, 0600); !st) return fail(wrap(st.error(), "write challenge session manifest"));
  if (::chmod(path.c_str(), 0600) != 0) {
    return fail(wrap(sys_error("chmod", path, errno), "secure challenge session manifest"));
  }
  return {};
}

Result<ChallengeSessionManifest> LoadChallengeSessionManifest(std::string_view directory) {
  const std::string path = manifest_path(directory);
  // Neither a link nor a FIFO at its name is followed or waited on.
  auto fd = open_regular(path, false);
  if (!fd) {
    if (fd.error().is(ErrNotRegularFile)) return failf("challenge session manifest must be a regular file");
    return fail(wrap(fd.error(), "read challenge session manifest"));
  }
  auto text = read_to_end(fd->get(), path, kMaxSessionManifestBytes);
  if (!text) return fail(wrap(text.error(), "read challenge session manifest"));
  if (text->size() > kMaxSessionManifestBytes) {
    return fail(wrap(errorf("{}: larger than {} bytes", path, kMaxSessionManifestBytes),
                     "read challenge session manifest"));
  }
  auto first = json::parse_first(*text, kMaxSessionManifestBytes);
  Result<ChallengeSessionManifest> m =
      first ? json::read_fields<ChallengeSessionManifest>(*first, "", json::Mode::Strict)
            : Result<ChallengeSessionManifest>(fail(first.error()));
  if (!m) return fail(wrap(m.error(), "decode challenge session manifest (unknown field or invalid JSON)"));
  if (!json::parse(*text, kMaxSessionManifestBytes)) {
    return failf("decode challenge session manifest: trailing JSON is not allowed");
  }
  BRELVOX_TRY(validateChallengeSessionManifest(&*m));
  return m;
}

ChallengeSessionManifest challengeSessionManifestFromView(std::string_view server_url,
                                                          const ChallengeObservationSessionView& view) {
  ChallengeSessionManifest m;
  m.schema_version = SessionManifestSchemaVersion;
  m.server_url = std::string(server_url);
  if (view.session) {
    m.challenge_id = view.session->challenge_id;
    m.version = view.session->version;
    m.task_checksum = view.session->task_checksum;
    m.session_id = view.session->id;
    m.status = view.session->status;
    m.capture_completeness = view.session->capture_completeness;
  }
  m.updated_at = Time::now().utc();
  return m;
}

bool challengeSessionManifestMatchesWorkspace(const ChallengeSessionManifest& m, const ChallengeWorkspace& ws) {
  return m.server_url == ws.server_url && m.challenge_id == ws.challenge_id && m.task_checksum == ws.task_checksum &&
         m.version == ws.version;
}

// ---- Checks ----

Result<std::string> validateChallengeObservationWSURL(std::string_view server_url, std::string_view ws_url,
                                                      std::string_view session_id) {
  auto server = parse_http_origin_url(server_url);
  if (!server) return fail(server.error());
  auto u = parse_url(trim_space(ws_url));
  if (!u || u->host.empty()) return failf("challenge observation WebSocket URL is invalid");
  const std::string expected = server->scheme == "https" ? "wss" : "ws";
  if ((u->scheme != "ws" && u->scheme != "wss") || !equal_fold_ascii(u->host, server->host)) {
    return failf("challenge observation WebSocket URL must match the selected server origin");
  }
  // The ticket goes in this URL's query: over plain ws only to loopback,
  // as the login token goes over plain http.
  if (expected == "ws" && !is_loopback_host(server->hostname())) {
    return failf("challenge observation WebSocket URL must match the selected server origin");
  }
  if (u->username || u->force_query || !u->raw_query.empty() || !u->fragment.empty() ||
      ws_url.find('#') != std::string_view::npos) {
    return failf("challenge observation WebSocket URL must be credential-free");
  }
  constexpr std::string_view kPrefix = "/ws/challenge-sessions/";
  const std::string path = u->escaped_path();
  const bool session_matches = [&] {
    if (path != std::string(kPrefix) + path_escape(session_id)) return false;
    auto rest = path_unescape(std::string_view(path).substr(kPrefix.size()));
    return rest && *rest == session_id;
  }();
  if (!session_matches) return failf("challenge observation WebSocket URL session does not match");
  if (u->scheme != expected) {
    clientLog().debug("[FIX:challenge-ws-origin] normalized challenge observation WebSocket scheme",
                      {{"returned_scheme", u->scheme}, {"selected_scheme", expected}});
  }
  u->scheme = expected;
  u->host = server->host;
  return u->to_string();
}

Status validateObservationWorkspace(const ChallengeClient& client, const ChallengeWorkspace* ws) {
  if (ws == nullptr) return failf("challenge workspace is required");
  if (ws->server_url != client.ServerURL) return failf("workspace server does not match selected server");
  if (!protocol::validWireIdentifier(ws->challenge_id) || ws->version <= 0 || ws->task_checksum.size() != 64) {
    return failf("challenge workspace observation identity is incomplete");
  }
  return {};
}

Status validateObservationSessionView(const ChallengeClient& client, const ChallengeWorkspace& ws,
                                      ChallengeObservationSessionView* view) {
  if (view == nullptr || !view->session) return failf("challenge observation session response is incomplete");
  const ChallengeObservationSession& s = *view->session;
  if (s.challenge_id != ws.challenge_id || s.version != ws.version || s.task_checksum != ws.task_checksum ||
      !protocol::validWireIdentifier(s.id)) {
    return failf("challenge observation session response identity mismatch");
  }
  auto url = validateChallengeObservationWSURL(client.ServerURL, view->ws_url, s.id);
  if (!url) return fail(url.error());
  view->ws_url = std::move(*url);
  return {};
}

// ---- Calls ----

Result<ChallengeObservationSessionView> ChallengeClient::CreateObservationSession(const Context& ctx,
                                                                                  const ChallengeWorkspace& ws) const {
  BRELVOX_TRY(validateObservationWorkspace(*this, &ws));
  json::Writer body;
  body.begin_object().member("task_checksum", ws.task_checksum).end_object();
  ChallengeCall call{.method = "POST",
                     .path = fmt::format("/api/challenges/{}/versions/{}/sessions", path_escape(ws.challenge_id),
                                         ws.version),
                     .body = body.take(),
                     .content_type = "application/json"};
  auto resp = request(ctx, call);
  if (!resp) return fail(resp.error());
  auto view = decode_answer<ChallengeObservationSessionView>(resp->body);
  if (!view) return fail(wrap(view.error(), "decode challenge observation session"));
  BRELVOX_TRY(validateObservationSessionView(*this, ws, &*view));
  clientLog().info("challenge observation session created", {{"challenge_id", log_id(ws.challenge_id)},
                                                             {"version", ws.version},
                                                             {"session_id", log_id(view->session->id)},
                                                             {"status", log_id(view->session->status)}});
  return view;
}

Result<ChallengeObservationSessionView> ChallengeClient::GetObservationSession(const Context& ctx,
                                                                               std::string_view session_id) const {
  if (!protocol::validWireIdentifier(session_id)) return failf("challenge observation session ID is invalid");
  ChallengeObservationSessionView view;
  BRELVOX_TRY(getJSON(ctx, "/api/challenge-sessions/" + path_escape(session_id), view));
  if (!view.session || view.session->id != session_id) {
    return failf("challenge observation session response identity mismatch");
  }
  if (auto url = validateChallengeObservationWSURL(ServerURL, view.ws_url, session_id); !url) {
    return fail(url.error());
  }
  return view;
}

Result<ChallengeSubmissionObservation> ChallengeClient::PreflightObservationSession(
    const Context& ctx, std::string_view session_id) const {
  if (!protocol::validWireIdentifier(session_id)) return failf("challenge observation session ID is invalid");
  auto resp = request(ctx, ChallengeCall{.method = "POST", .path = "/api/challenge-sessions/" +
                                                                    path_escape(session_id) +
                                                                    "/submission-preflight"});
  if (!resp) return fail(resp.error());
  auto obs = decode_answer<ChallengeSubmissionObservation>(resp->body);
  if (!obs) return fail(wrap(obs.error(), "decode challenge observation submission preflight"));
  const bool qualified = obs->qualification_status == "qualified";
  const bool valid =
      obs->session_id == session_id && (obs->status == ObservationSealed || obs->status == ObservationAttached) &&
      (qualified || obs->qualification_status == "not_qualified") && obs->qualifies == qualified &&
      valid_completeness(obs->capture_completeness) && obs->event_count >= 0 &&
      obs->event_count <= obs->event_cutoff && obs->qualifying_assistant_events >= 0 &&
      obs->qualifying_assistant_events <= obs->event_count && runmeta::ValidateObserved(obs->observed).has_value();
  if (!valid) return failf("challenge observation submission preflight response is invalid");
  clientLog().info("challenge observation submission preflight complete",
                   {{"session_id", log_id(obs->session_id)},
                    {"qualification_status", obs->qualification_status},
                    {"qualifies", obs->qualifies},
                    {"capture_completeness", obs->capture_completeness},
                    {"event_count", obs->event_count},
                    {"qualifying_events", obs->qualifying_assistant_events}});
  return obs;
}

// ---- Preparations ----

namespace {

// Only a session the server no longer has is helped by a replacement; a
// server out of reach or failing is waited out, or the session would be
// given up (and its evidence with it) for nothing.
Error resumeFailure(const Error& err) {
  std::string_view hint = kReplaceHint;  // the server answered for the session with something unusable
  if (err.as<ChallengeTransportError>() != nullptr) {
    hint = "the server could not be reached, try again";
  } else if (const auto* http = err.as<ChallengeHTTPError>(); http && http->StatusCode != 404 && http->StatusCode != 410) {
    hint = http->StatusCode == 429 || http->StatusCode >= 500 ? "try again later" : "";
  }
  std::string text = "resume challenge observation session: " + err.text();
  if (!hint.empty()) text += "; " + std::string(hint);
  return Error(std::move(text)).caused_by(err);
}

}  // namespace

Result<PreparedObservationSession> ChallengeClient::PrepareObservationSession(const Context& ctx,
                                                                              std::string_view directory,
                                                                              bool forceNew) const {
  const std::string dir = directory.empty() ? std::string(".") : std::string(directory);
  auto ws = LoadChallengeWorkspace(dir);
  if (!ws) return fail(ws.error());
  BRELVOX_TRY(validateObservationWorkspace(*this, &*ws));

  if (!forceNew) {
    auto old = LoadChallengeSessionManifest(dir);
    if (!old && !is_missing(old.error())) return fail(old.error());
    if (old) {
      if (!challengeSessionManifestMatchesWorkspace(*old, *ws)) {
        return failf("challenge session manifest does not match this workspace; {}", kReplaceHint);
      }
      auto view = GetObservationSession(ctx, old->session_id);
      if (!view) return fail(resumeFailure(view.error()));
      if (auto st = validateObservationSessionView(*this, *ws, &*view); !st) {
        return failf("{}; {}", st.error().text(), kReplaceHint);
      }
      if (view->session->status == ObservationOpen && Time::now().before(view->session->expires_at)) {
        ChallengeSessionManifest m = challengeSessionManifestFromView(ServerURL, *view);
        BRELVOX_TRY(WriteChallengeSessionManifest(dir, m));
        clientLog().info("challenge observation session resumed", {{"challenge_id", log_id(ws->challenge_id)},
                                                                  {"version", ws->version},
                                                                  {"session_id", log_id(m.session_id)}});
        return PreparedObservationSession{std::move(*view), std::move(m), true};
      }
      return failf("challenge observation session is no longer open; {}", kReplaceHint);
    }
  }

  auto view = CreateObservationSession(ctx, *ws);
  if (!view) return fail(view.error());
  ChallengeSessionManifest m = challengeSessionManifestFromView(ServerURL, *view);
  BRELVOX_TRY(WriteChallengeSessionManifest(dir, m));
  return PreparedObservationSession{std::move(*view), std::move(m), false};
}

Result<PreparedSubmissionObservation> ChallengeClient::PrepareSubmissionObservation(const Context& ctx,
                                                                                    std::string_view directory) const {
  const std::string dir = directory.empty() ? std::string(".") : std::string(directory);
  auto ws = LoadChallengeWorkspace(dir);
  if (!ws) return fail(ws.error());
  BRELVOX_TRY(validateObservationWorkspace(*this, &*ws));

  auto fallback = [&](std::string_view reason) {
    PreparedSubmissionObservation p;
    p.QualificationStatus = std::string(QualificationNotAvailable);
    p.ReasonCode = boundedReasonCode(reason);
    clientLog().warn("challenge submission observation fallback",
                     {{"challenge_id", log_id(ws->challenge_id)}, {"version", ws->version}, {"reason", p.ReasonCode}});
    return p;
  };

  auto m = LoadChallengeSessionManifest(dir);
  if (!m) return fallback(is_missing(m.error()) ? "manifest_absent" : "manifest_invalid");
  if (!challengeSessionManifestMatchesWorkspace(*m, *ws)) return fallback("identity_mismatch");
  if (m->status == ObservationExpired) return fallback("session_expired");

  auto obs = PreflightObservationSession(ctx, m->session_id);
  if (!obs) {
    if (const auto* http = obs.error().as<ChallengeHTTPError>()) {
      if (http->StatusCode == 404 || http->StatusCode == 410 ||
          (http->StatusCode == 409 && http->Code != "challenge_not_accepting")) {
        return fallback("session_unavailable");
      }
    }
    return fail(obs.error());
  }

  ChallengeSessionManifest updated = *m;
  updated.status = obs->status;
  updated.capture_completeness = obs->capture_completeness;
  updated.updated_at = Time::now().utc();
  BRELVOX_TRY(WriteChallengeSessionManifest(dir, updated));

  PreparedSubmissionObservation p;
  p.QualificationStatus = obs->qualification_status;
  p.CaptureCompleteness = obs->capture_completeness;
  if (obs->status == ObservationAttached) {
    p.DeclaredModels = obs->observed.models;
    p.ReasonCode = "session_attached";
    clientLog().info("[FIX:repeat-observation-submit] attached observation models prepared as declarations",
                     {{"session_id", log_id(obs->session_id)}, {"model_count", p.DeclaredModels.size()}});
    return p;
  }
  p.SessionID = obs->session_id;
  p.Qualifies = obs->qualifies;
  p.Attached = true;
  return p;
}

}  // namespace brelvox::challenge
