#include "judge/source_policy_error.h"

#include "judge/review_log.h"

namespace brelvox::judge {

std::string ReviewSourcePolicyError::Error() const {
  if (reviewcontract::ValidReviewFailureCode(Code)) return Code;
  return std::string(reviewcontract::ReviewFailureInvalidSource);
}

brelvox::Error ReviewSourcePolicyError::toError() const { return brelvox::Error::with_detail(Error(), *this); }

brelvox::Error newReviewSourcePolicyError(std::string_view code) {
  return ReviewSourcePolicyError{std::string(code)}.toError();
}

brelvox::Error newReviewPromptPolicyError(std::string_view code) {
  reviewLog().warn("V2 review prompt rejected", {{"code", code}});
  return newReviewSourcePolicyError(code);
}

std::optional<std::string> reviewSourcePolicyCode(const brelvox::Error& err) {
  const auto* p = err.as<ReviewSourcePolicyError>();
  if (!p) return std::nullopt;
  return p->Error();
}

}  // namespace brelvox::judge
