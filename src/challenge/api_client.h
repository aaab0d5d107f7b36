#pragma once
// The authenticated client of the server's challenge API: every request
// carries the stored login's bearer token, and only towards the origin that
// issued it (over https, or plain http to a loopback host); every answer
// outside 200-299 becomes a ChallengeHTTPError.
//
// The stored login itself belongs to the command layer, which hands the
// token and its origin in; this package never reads credentials.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/time.h"
#include "challenge/records.h"
#include "logging/logging.h"

namespace brelvox::challenge {

// "client.challenge": the API client, pull and submission.
const logging::Logger& clientLog();

// An answer outside 200-299. Message and Code are the server's texts as
// received; the error's text shows them through the terminal-safe filter.
struct ChallengeHTTPError {
  int StatusCode = 0;
  std::string Message;
  std::string Code;
  std::chrono::nanoseconds RetryAfter{0};
  Time NextAllowedAt;  // zero when absent; not part of the text
};

// Detail of a call that never got an answer (the server could not be
// reached, or the connection failed or timed out); the error's text is the
// HTTP client's.
struct ChallengeTransportError {};

// "challenge API failed (HTTP 429, cooldown): slow down; retry in 1m30s".
std::string challengeHTTPErrorText(const ChallengeHTTPError& e);
// An error whose text may quote an answer's bytes (a JSON syntax error shows
// what it last read), with that text through the terminal-safe filter; the
// error itself stays reachable by is() and as().
Error terminalSafeError(const Error& err);

inline constexpr std::size_t kMaxErrorBodyBytes = 4096;
// Success answers read as JSON are capped here.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

struct ChallengeSubmissionPolicy {
  std::int64_t attempts_per_day = 0;
  std::int64_t cooldown_seconds = 0;
  std::int64_t max_queued = 0;
  bool allow_public_artifacts = false;
  ArchiveLimits archive;
  friend bool operator==(const ChallengeSubmissionPolicy&, const ChallengeSubmissionPolicy&) = default;
};

struct ChallengeVersionInfo {
  std::int64_t id = 0;
  std::string challenge_id;
  std::int64_t version = 0;
  std::string task_type;
  std::vector<std::string> accepted_runtimes;
  std::string public_bundle_checksum;  // SHA-256 of the bundle's bytes
  std::string task_checksum;           // canonical checksum of the task files
  std::string evaluator_fingerprint;
  ChallengeSubmissionPolicy submission;
  friend bool operator==(const ChallengeVersionInfo&, const ChallengeVersionInfo&) = default;
};

// The answer of GET /api/challenges/{idOrSlug}.
struct ChallengeDetail {
  Challenge challenge;
  std::vector<ChallengeVersionInfo> versions;
};

// The answer of GET /api/challenge-submissions/{id}.
struct ChallengeStatusResponse {
  ChallengeSubmission submission;
  std::optional<ChallengeResult> result;  // absent while the server has none
  friend bool operator==(const ChallengeStatusResponse&, const ChallengeStatusResponse&) = default;
};

BRELVOX_JSON_FIELDS_DECLARE(ChallengeSubmissionPolicy);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeVersionInfo);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeDetail);
BRELVOX_JSON_FIELDS_DECLARE(ChallengeStatusResponse);

// One call of the API. The path is appended to the server URL as text.
struct ChallengeCall {
  std::string method = "GET";
  std::string path{};
  std::string body{};
  std::string content_type{};
  // A multipart form instead of body (its content type carries the boundary).
  std::vector<MultipartPart> form{};
  // A success answer's body above this fails with kResponseTooLarge, checked
  // while receiving (a declared length above it fails before any byte).
  std::size_t max_body_bytes = kMaxAnswerBytes;
};

struct ChallengeWorkspace;
struct ChallengePullOptions;
struct ChallengeSubmitOptions;
struct ChallengeObservationSessionView;
struct ChallengeSubmissionObservation;
struct PreparedObservationSession;
struct PreparedSubmissionObservation;

class ChallengeClient {
 public:
  std::string ServerURL;  // no trailing "/"
  std::string Token;
  std::string TokenOrigin;  // the server that issued Token
  // Connections kept between calls; none: each call opens its own.
  std::shared_ptr<HttpConnectionPool> HTTP;
  // Each call's limit, connection to last byte; 0: none beyond the Context.
  // A call that runs out of it names the server and the limit.
  std::chrono::nanoseconds RequestTimeout{0};

  // Sends one call; the answer when its status is 2xx, else a
  // ChallengeHTTPError (at most 4096 bytes of the body read). The token is
  // sent only to its own origin and never over plain http to a host that is
  // not loopback; GETs follow redirects, which never carry it elsewhere.
  Result<HttpResponse> request(const Context& ctx, const ChallengeCall& call) const;
  // A GET whose answer's first JSON value is read leniently into out.
  template <class R>
  brelvox::Status getJSON(const Context& ctx, std::string_view path, R& out) const {
    auto body = getBody(ctx, path);
    if (!body) return fail(body.error());
    auto v = json::parse_first(*body, kMaxAnswerBytes);
    if (!v) return fail(wrap(terminalSafeError(v.error()), "decode challenge API response"));
    auto rec = json::read_fields<R>(*v, "", json::Mode::Lenient);
    if (!rec) return fail(wrap(terminalSafeError(rec.error()), "decode challenge API response"));
    out = std::move(*rec);
    return {};
  }

  Result<std::vector<Challenge>> ListChallenges(const Context& ctx) const;
  Result<std::vector<Challenge>> ListActiveChallenges(const Context& ctx) const;

  // pull.h
  Result<ChallengeWorkspace> Pull(const Context& ctx, const ChallengePullOptions& opts) const;

  // submit.h
  Result<ChallengeSubmission> Submit(const Context& ctx, const ChallengeSubmitOptions& opts) const;
  brelvox::Status checkSubmissionReadiness(const Context& ctx, const ChallengeWorkspace& ws) const;
  Result<std::vector<ChallengeSubmission>> ListSubmissions(const Context& ctx, std::string_view challenge_id,
                                                           std::int64_t version) const;
  Result<ChallengeStatusResponse> Status(const Context& ctx, std::string_view submission_id) const;
  // Polls until the submission's status is final; interval <= 0 means 2 s.
  Result<ChallengeStatusResponse> PollStatus(const Context& ctx, std::string_view submission_id,
                                             std::chrono::nanoseconds interval) const;
  // PollStatus with its wait given (the real one waits on ctx).
  using PollWait = std::function<brelvox::Status(const Context&, std::chrono::nanoseconds)>;
  Result<ChallengeStatusResponse> pollStatus(const Context& ctx, std::string_view submission_id,
                                             std::chrono::nanoseconds interval, const PollWait& wait) const;

  // observation_session.h
  Result<ChallengeObservationSessionView> CreateObservationSession(const Context& ctx,
                                                                   const ChallengeWorkspace& ws) const;
  Result<ChallengeObservationSessionView> GetObservationSession(const Context& ctx,
                                                                std::string_view session_id) const;
  Result<ChallengeSubmissionObservation> PreflightObservationSession(const Context& ctx,
                                                                     std::string_view session_id) const;
  // Resumes the workspace's open session (unless forceNew) or creates one,
  // and records it in the session manifest.
  Result<PreparedObservationSession> PrepareObservationSession(const Context& ctx, std::string_view directory,
                                                               bool forceNew) const;
  // Which observation evidence a submission carries; every expected absence
  // is a "not_available" record, only real faults are errors.
  Result<PreparedSubmissionObservation> PrepareSubmissionObservation(const Context& ctx,
                                                                     std::string_view directory) const;

 private:
  Result<std::string> getBody(const Context& ctx, std::string_view path) const;
  Result<std::vector<Challenge>> listChallenges(const Context& ctx, bool active_only) const;
};

// Checks the server URL (trimmed of white space and trailing "/"; http or
// https with a host, no query or fragment, a path kept) and the token, and
// that the token's origin is that server. The token is kept as given.
Result<ChallengeClient> NewChallengeClient(std::string_view server_url, std::string_view token,
                                           std::string_view token_origin);

// Where the token may go: the origin that issued it, over https or over
// plain http to a loopback host.
Status checkTokenDestination(std::string_view server_url, std::string_view token_origin);

// The error of an answer outside 2xx: the excerpt read leniently as the error
// body, Retry-After (whole seconds above 0) before "retry_after_seconds".
Error challengeHTTPError(const HttpResponse& resp);

}  // namespace brelvox::challenge
