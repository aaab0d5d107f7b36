#include "anticheat/assessment_client.h"

#include <algorithm>

#include "base/url.h"
#include "challenge/api_client.h"
#include "protocol/log_code.h"

namespace brelvox::anticheat {

namespace {

challenge::ChallengeClient transport(const AnticheatClient& c) {
  challenge::ChallengeClient t;
  t.ServerURL = c.ServerURL;
  t.Token = c.Token;
  t.TokenOrigin = c.TokenOrigin;
  t.HTTP = c.HTTP;
  t.RequestTimeout = c.RequestTimeout;
  return t;
}

// Waits until `until` or the end of ctx (true). The wait is cut into slices
// so that an interval of centuries never reaches the clock arithmetic of
// the condition variable underneath.
bool wait_until(const Context& ctx, Context::Clock::time_point until) {
  constexpr auto kSlice = std::chrono::hours(1);
  for (auto now = Context::Clock::now(); now < until; now = Context::Clock::now()) {
    if (ctx.wait_for(std::min<Context::Clock::duration>(until - now, kSlice))) return true;
  }
  return ctx.done();
}

Context::Clock::time_point saturating_add(Context::Clock::time_point t, std::chrono::nanoseconds d) {
  const auto room = Context::Clock::time_point::max() - t;
  const auto step = std::chrono::duration_cast<Context::Clock::duration>(d);
  return step >= room ? Context::Clock::time_point::max() : t + step;
}

}  // namespace

const logging::Logger& clientLog() {
  static const logging::Logger logger = logging::For("client.anticheat");
  return logger;
}

std::string assessmentPath(const SubjectRef& subject) {
  return "/api/agent-anticheat/assessments/" + path_escape(subject.kind) + "/" + path_escape(subject.id);
}

Result<AnticheatClient> NewAnticheatClient(std::string_view server_url, std::string_view token,
                                           std::string_view token_origin) {
  auto c = challenge::NewChallengeClient(server_url, token, token_origin);
  if (!c) return fail(c.error());
  AnticheatClient out;
  out.ServerURL = c->ServerURL;
  out.Token = c->Token;
  out.TokenOrigin = c->TokenOrigin;
  out.HTTP = c->HTTP;
  return out;
}

Result<AnticheatAssessment> AnticheatClient::request(const Context& ctx, std::string_view method,
                                                     const SubjectRef& subject) const {
  if (auto st = ValidateSubject(subject); !st) return fail(wrap(st.error(), "invalid anticheat subject"));
  challenge::ChallengeCall call;
  call.method = std::string(method);
  // The cohort stays out of the request: the server keeps one assessment per
  // submission.
  call.path = assessmentPath(subject);
  call.max_body_bytes = kMaxAssessmentBodyBytes;
  auto resp = transport(*this).request(ctx, call);
  if (!resp) {
    if (is(resp.error(), kResponseTooLarge)) {
      return fail(wrap(Error("response is too large"), "decode agent anticheat response"));
    }
    clientLog().warn("agent anticheat request failed", {{"method", std::string(method)},
                                                        {"subject_kind", subject.kind},
                                                        {"subject_id", protocol::boundedLogCode(subject.id)},
                                                        {"error", resp.error()}});
    return fail(resp.error());
  }
  auto record = decodeAnticheatAssessment(resp->body, subject);
  if (!record) return record;
  clientLog().debug("agent anticheat response received", {{"method", std::string(method)},
                                                          {"subject_kind", subject.kind},
                                                          {"subject_id", protocol::boundedLogCode(subject.id)},
                                                          {"status", record->status}});
  return record;
}

Result<AnticheatAssessment> AnticheatClient::Ensure(const Context& ctx, const SubjectRef& subject) const {
  return request(ctx, "PUT", subject);
}

Result<AnticheatAssessment> AnticheatClient::Get(const Context& ctx, const SubjectRef& subject) const {
  return request(ctx, "GET", subject);
}

Result<AnticheatAssessment> AnticheatClient::Poll(const Context& ctx, const SubjectRef& subject,
                                                  std::chrono::nanoseconds interval) const {
  if (interval.count() <= 0) return failf("poll interval must be positive");
  auto next = saturating_add(Context::Clock::now(), interval);
  for (;;) {
    if (wait_until(ctx, next)) return fail(*ctx.err());
    auto record = Get(ctx, subject);
    if (!record || record->Terminal()) return record;
    // A read slower than the interval is followed by the next one at once,
    // never by a burst of missed ones.
    next = std::max(saturating_add(next, interval), Context::Clock::now());
  }
}

}  // namespace brelvox::anticheat
