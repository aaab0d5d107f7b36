#include "judge/verification.h"

#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "judge/review_log.h"
#include "judge/review_text.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

brelvox::Error invalid(std::string_view code, std::string field, std::string reason = {}) {
  return reviewStageValidationError{std::string(code), std::move(field), std::move(reason)}.toError();
}

}  // namespace

Result<reviewVerificationOutcome> verifyV2GroundedEvidence(const std::vector<groundedReviewEvidence>& batch,
                                                           const std::vector<rc::ModelVerification>& verdicts) {
  if (!rc::ValidateModelVerification(rc::ModelVerificationResponse{verdicts})) {
    return fail(invalid(rc::ReviewValidationInvalidSchema, "verdicts"));
  }
  if (verdicts.size() != batch.size()) return fail(invalid(rc::ReviewValidationInvalidReference, "verdicts"));
  std::set<std::string_view> ids;
  for (const auto& item : batch) {
    if (!isSafeV2ReviewID(item.ID) || !ids.insert(item.ID).second) {
      return fail(invalid(rc::ReviewValidationInvalidReference, "evidence.id"));
    }
  }
  std::map<std::string_view, std::string_view> verdictOf;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    if (!ids.contains(verdicts[i].id)) {
      return fail(invalid(rc::ReviewValidationInvalidReference, fmt::format("verdicts[{}].id", i)));
    }
    verdictOf.emplace(verdicts[i].id, verdicts[i].verdict);
  }
  reviewVerificationOutcome out;
  for (const auto& item : batch) {
    const auto found = verdictOf.find(item.ID);
    if (found == verdictOf.end()) return fail(invalid(rc::ReviewValidationInvalidReference, "verdicts"));
    if (found->second == rc::ReviewVerdictSupported) {
      out.Supported.push_back(item);
    } else if (found->second == rc::ReviewVerdictUnsupported) {
      ++out.Unsupported;
    } else {
      ++out.Uncertain;
    }
  }
  return out;
}

Result<reviewVerificationOutcome> decodeAndVerifyV2Evidence(std::string_view raw,
                                                            const std::vector<groundedReviewEvidence>& batch) {
  const auto started = std::chrono::steady_clock::now();
  auto decoded = rc::DecodeModelVerification(raw);
  if (!decoded) {
    return fail(invalid(classifyV2ModelDecodeError(decoded.error()), "response",
                        safeV2ReviewValidationReason(decoded.error())));
  }
  auto outcome = verifyV2GroundedEvidence(batch, *decoded->verdicts);
  if (!outcome) {
    if (stageValidationError(outcome.error())) return outcome;
    return fail(invalid(rc::ReviewValidationInvalidReference, "verdicts"));
  }
  reviewLog().debug("verified V2 review evidence",
                    {{"stage", rc::ReviewStageVerification},
                     {"items", static_cast<std::int64_t>(batch.size())},
                     {"supported", static_cast<std::int64_t>(outcome->Supported.size())},
                     {"unsupported", outcome->Unsupported},
                     {"uncertain", outcome->Uncertain},
                     {"duration", std::chrono::steady_clock::now() - started}});
  return outcome;
}

}  // namespace brelvox::judge
