#pragma once
// The error of a review whose every candidate failed. Its text names each
// attempt by a safe provider label and a safe failure class only (never a
// provider message, key or URL); the causes stay reachable through is() and
// as().

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brelvox::judge {

struct ReviewerAttemptError {
  std::string Provider;
  std::string Class;
  std::string Stage;         // where the attempt stopped; empty for a single-call review
  std::int64_t Ordinal = 0;  // the failing item of that stage, 0 when none
  std::int64_t Calls = 0;
  std::optional<brelvox::Error> cause;

  // "openai(timeout)".
  std::string Error() const;
  const std::optional<brelvox::Error>& Unwrap() const { return cause; }
  brelvox::Error toError() const;
};

struct ReviewerChainError {
  std::vector<ReviewerAttemptError> Attempts;

  // "code review failed for all providers: a(http), b(timeout)"; past eight
  // attempts, "N more".
  std::string Error() const;
  std::vector<brelvox::Error> Unwrap() const;
  brelvox::Error toError() const;
  // False only when every attempt failed with a permanent provider error.
  bool RetryableEvaluation() const;
};

}  // namespace brelvox::judge
