#pragma once
// The client of the server's assessment API: PUT asks for the assessment of
// a subject (the server answers with its current record), GET reads it.
// Requests go through the challenge API's transport, so the stored login
// goes only to the origin that issued it, over https or plain http to a
// loopback host, and an answer outside 2xx is a ChallengeHTTPError.
//
// A client holds no mutable state; its calls may run from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "anticheat/assessment.h"
#include "anticheat/subject.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "logging/logging.h"

namespace brelvox::anticheat {

// "client.anticheat": the assessment client's failed requests (warning) and
// accepted answers (debug).
const logging::Logger& clientLog();

// Each request's limit: an assessment is a small record, so a server that
// has not sent it by then is not going to.
inline constexpr std::chrono::seconds kAnticheatRequestTimeout{30};

class AnticheatClient {
 public:
  std::string ServerURL;    // no trailing "/"
  std::string Token;
  std::string TokenOrigin;  // the server that issued Token
  std::shared_ptr<HttpConnectionPool> HTTP;
  std::chrono::nanoseconds RequestTimeout{kAnticheatRequestTimeout};

  // Requests the subject's assessment; the record the server answers with.
  Result<AnticheatAssessment> Ensure(const Context& ctx, const SubjectRef& subject) const;
  // The subject's current record.
  Result<AnticheatAssessment> Get(const Context& ctx, const SubjectRef& subject) const;
  // Reads once per interval, the first read one interval after the call,
  // until the record is terminal; a failed read or the end of the context
  // ends it with that error.
  Result<AnticheatAssessment> Poll(const Context& ctx, const SubjectRef& subject,
                                   std::chrono::nanoseconds interval) const;

 private:
  Result<AnticheatAssessment> request(const Context& ctx, std::string_view method, const SubjectRef& subject) const;
};

// The server URL and token checked as the challenge API client checks them
// ("server URL is required", "server URL must be an HTTP(S) origin",
// "authentication token is required", the token's origin).
Result<AnticheatClient> NewAnticheatClient(std::string_view server_url, std::string_view token,
                                           std::string_view token_origin);

// "/api/agent-anticheat/assessments/<kind>/<id>", each escaped as one path
// segment.
std::string assessmentPath(const SubjectRef& subject);

}  // namespace brelvox::anticheat
