#include "challenge/api_client.h"

#include <charconv>
#include <limits>

#include "base/duration.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "base/url.h"

namespace brelvox::challenge {

using json::kOmitEmpty;
using json::RecordOf;

const logging::Logger& clientLog() {
  static const logging::Logger logger = logging::For("client.challenge");
  return logger;
}

void fields(auto& io, RecordOf<ChallengeSubmissionPolicy> auto& p) {
  io("attempts_per_day", p.attempts_per_day);
  io("cooldown_seconds", p.cooldown_seconds);
  io("max_queued", p.max_queued);
  io("allow_public_artifacts", p.allow_public_artifacts);
  io("archive", p.archive);
}

void fields(auto& io, RecordOf<ChallengeVersionInfo> auto& v) {
  io("id", v.id);
  io("challenge_id", v.challenge_id);
  io("version", v.version);
  io("task_type", v.task_type);
  io("accepted_runtimes", v.accepted_runtimes);
  io("public_bundle_checksum", v.public_bundle_checksum);
  io("task_checksum", v.task_checksum);
  io("evaluator_fingerprint", v.evaluator_fingerprint);
  io("submission", v.submission);
}

void fields(auto& io, RecordOf<ChallengeDetail> auto& d) {
  io("challenge", d.challenge);
  io("versions", d.versions);
}

void fields(auto& io, RecordOf<ChallengeStatusResponse> auto& s) {
  io("submission", s.submission);
  io("result", s.result, kOmitEmpty);
}

BRELVOX_JSON_FIELDS_DEFINE(ChallengeSubmissionPolicy)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeVersionInfo)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeDetail)
BRELVOX_JSON_FIELDS_DEFINE(ChallengeStatusResponse)

namespace {

struct ErrorBody {
  std::string error;
  std::string code;
  std::int64_t retry_after_seconds = 0;
  Time next_allowed_at;
};

void fields(auto& io, RecordOf<ErrorBody> auto& b) {
  io("error", b.error);
  io("code", b.code);
  io("retry_after_seconds", b.retry_after_seconds);
  io("next_allowed_at", b.next_allowed_at);
}

struct Catalog {
  std::vector<Challenge> challenges;
};

void fields(auto& io, RecordOf<Catalog> auto& c) { io("challenges", c.challenges); }

std::chrono::nanoseconds seconds_clamped(std::int64_t s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (s > kMax) s = kMax;
  if (s < -kMax) s = -kMax;
  return std::chrono::seconds(s);
}

// Whole seconds above 0, or nothing (a date, a fraction, a blank header).
std::optional<std::int64_t> retry_after_header(std::string_view v) {
  v = trim_space(v);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec == std::errc::invalid_argument || p != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) n = std::numeric_limits<std::int64_t>::max();
  if (n <= 0) return std::nullopt;
  return n;
}

std::string safe_server_text(std::string_view text) { return std::string(trim_space(terminalSafeText(text, false))); }

}  // namespace

std::string challengeHTTPErrorText(const ChallengeHTTPError& e) {
  std::string suffix;
  if (e.RetryAfter.count() > 0) suffix = "; retry in " + format_duration(e.RetryAfter);
  const std::string message = safe_server_text(e.Message);
  if (!e.Code.empty()) {
    return fmt::format("challenge API failed (HTTP {}, {}): {}{}", e.StatusCode, safe_server_text(e.Code), message,
                       suffix);
  }
  return fmt::format("challenge API failed (HTTP {}): {}{}", e.StatusCode, message, suffix);
}

Error terminalSafeError(const Error& err) {
  return Error(terminalSafeBounded(err.text(), 1024, false)).caused_by(err);
}

Error challengeHTTPError(const HttpResponse& resp) {
  std::string_view excerpt(resp.body);
  excerpt = excerpt.substr(0, std::min(excerpt.size(), kMaxErrorBodyBytes));
  ErrorBody body;
  if (auto parsed = json::decode_record<ErrorBody>(excerpt, json::Mode::Lenient)) body = std::move(*parsed);
  ChallengeHTTPError e;
  e.StatusCode = static_cast<int>(resp.status);
  e.Message = body.error.empty() ? std::string(trim_space(excerpt)) : body.error;
  e.Code = body.code;
  if (auto h = retry_after_header(resp.header("Retry-After"))) {
    e.RetryAfter = seconds_clamped(*h);
  } else {
    e.RetryAfter = seconds_clamped(body.retry_after_seconds);
  }
  e.NextAllowedAt = body.next_allowed_at;
  std::string text = challengeHTTPErrorText(e);
  return Error::with_detail(std::move(text), std::move(e));
}

Status checkTokenDestination(std::string_view server_url, std::string_view token_origin) {
  // A login belongs to the server that issued it; anywhere else the player
  // is simply not signed in.
  if (token_origin.empty() || !same_origin(server_url, token_origin)) {
    return failf("not authenticated (run brelvox and log in first)");
  }
  auto u = parse_url(server_url);
  if (!u) return failf("server URL must be an HTTP(S) origin");
  if (u->scheme == "http" && !is_loopback_host(u->hostname())) {
    return failf("refusing to send the login token over plain http to {}; use an https server URL",
                 terminalSafeBounded(u->hostname(), 256, false));
  }
  return {};
}

Result<ChallengeClient> NewChallengeClient(std::string_view server_url, std::string_view token,
                                           std::string_view token_origin) {
  std::string url(trim_space(server_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return failf("server URL is required");
  auto u = parse_url(url);
  // "?" and "#" can only start a query or a fragment, even empty ones.
  const bool origin_like = u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty() &&
                           u->opaque.empty() && !u->username && url.find_first_of("?#") == std::string::npos;
  if (!origin_like) return failf("server URL must be an HTTP(S) origin");
  if (trim_space(token).empty()) return failf("authentication token is required");
  BRELVOX_TRY(checkTokenDestination(url, token_origin));
  ChallengeClient c;
  c.ServerURL = std::move(url);
  c.Token = std::string(token);
  c.TokenOrigin = std::string(token_origin);
  c.HTTP = std::make_shared<HttpConnectionPool>(4);
  return c;
}

Result<HttpResponse> ChallengeClient::request(const Context& ctx, const ChallengeCall& call) const {
  // Checked on every call, not only when the client was made: the fields
  // are open to change.
  BRELVOX_TRY(checkTokenDestination(ServerURL, TokenOrigin));
  HttpRequest req;
  req.method = call.method;
  req.url = ServerURL + call.path;
  req.headers.emplace_back("Authorization", "Bearer " + Token);
  if (!call.content_type.empty()) req.headers.emplace_back("Content-Type", call.content_type);
  req.body = call.body;
  req.multipart = call.form;
  req.connections = HTTP;
  // curl leaves a header we set ourselves behind when a redirect changes
  // host, port or scheme, so the token never follows one elsewhere.
  req.follow_redirects = call.method == "GET";
  req.max_response_bytes = call.max_body_bytes;
  req.error_body_bytes = kMaxErrorBodyBytes;
  req.timeout = std::chrono::ceil<std::chrono::milliseconds>(RequestTimeout);
  auto resp = http_do(ctx, req);
  if (!resp) {
    if (is(resp.error(), kResponseTooLarge)) return fail(resp.error());
    return fail(time_limit_error(ctx, req, resp.error()).add_detail(ChallengeTransportError{}));
  }
  if (resp->status >= 200 && resp->status <= 299) return resp;
  return fail(challengeHTTPError(*resp));
}

Result<std::string> ChallengeClient::getBody(const Context& ctx, std::string_view path) const {
  auto resp = request(ctx, ChallengeCall{.method = "GET", .path = std::string(path)});
  if (!resp) return fail(resp.error());
  return std::move(resp->body);
}

Result<std::vector<Challenge>> ChallengeClient::listChallenges(const Context& ctx, bool active_only) const {
  Catalog catalog;
  BRELVOX_TRY(getJSON(ctx, active_only ? "/api/challenges?active=true" : "/api/challenges", catalog));
  clientLog().debug("challenge catalog loaded",
                    {{"challenge_count", catalog.challenges.size()}, {"active_only", active_only}});
  return std::move(catalog.challenges);
}

Result<std::vector<Challenge>> ChallengeClient::ListChallenges(const Context& ctx) const {
  return listChallenges(ctx, false);
}

Result<std::vector<Challenge>> ChallengeClient::ListActiveChallenges(const Context& ctx) const {
  return listChallenges(ctx, true);
}

}  // namespace brelvox::challenge
