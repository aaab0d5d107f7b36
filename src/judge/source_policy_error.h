#pragma once
// The error by which every step of the review reports a failure code. Callers
// find it in an error's chain (reviewSourcePolicyCode) and take its code as
// the review's failure code; the text is the code alone, so nothing of the
// source reaches a message.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "reviewcontract/vocabulary.h"

namespace brelvox::judge {

struct ReviewSourcePolicyError {
  reviewcontract::ReviewFailureCode Code;

  // The code when it is one of the failure codes, else "review_invalid_source".
  std::string Error() const;
  brelvox::Error toError() const;
};

brelvox::Error newReviewSourcePolicyError(std::string_view code);

// The same error for a prompt that will not be built, logged once as a
// warning "V2 review prompt rejected" with its code.
brelvox::Error newReviewPromptPolicyError(std::string_view code);

// The code of the first ReviewSourcePolicyError in the chain, if there is one
// ("review_invalid_source" for a code that is not a failure code).
std::optional<std::string> reviewSourcePolicyCode(const brelvox::Error& err);

}  // namespace brelvox::judge
