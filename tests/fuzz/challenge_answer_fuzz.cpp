// The challenge API's answers on arbitrary text: every record the client
// reads, and an error answer. A record read back from its own encoding must
// encode the same (nothing lost or invented on the way), and an error's text
// must be safe to print on a terminal whatever the server sent.

#include <tuple>

#include "challenge/api_client.h"
#include "challenge/records.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;
using namespace brelvox::challenge;

namespace {

template <class R>
void round_trip(std::string_view text) {
  auto rec = DecodeJSON<R>(text);
  if (!rec) return;
  const std::string once = EncodeJSON(*rec);
  auto back = DecodeJSON<R>(once);
  fuzz::require(back.has_value(), "a record's own encoding decodes");
  fuzz::require(EncodeJSON(*back) == once, "a record's encoding is stable");
}

template <class... R>
void round_trip_all(std::string_view text) {
  (round_trip<R>(text), ...);
}

bool terminal_safe(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::setup(data, size);
  round_trip_all<Challenge, ChallengeSubmission, ChallengeResult, ScoreBreakdown, EvaluationUsage,
                 ChallengeImplementationEvidenceView, ChallengeObservedUsageView, ChallengeEvidenceDiagnosticView,
                 ChallengeObservationSession, ChallengeObservationQuota, ChallengeObservationIdentity,
                 ChallengeSubmissionEvidence, ArchiveLimits>(text);

  // The first line, when short, doubles as a Retry-After header.
  HttpResponse resp;
  resp.status = 429;
  resp.body = std::string(text);
  if (auto nl = text.find('\n'); nl != std::string_view::npos && nl < 64) {
    resp.headers.push_back({"Retry-After", std::string(text.substr(0, nl))});
  }
  const Error err = challengeHTTPError(resp);
  fuzz::require(terminal_safe(err.text()), "an API error's text is terminal-safe");
  return 0;
}
