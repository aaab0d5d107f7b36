#pragma once
// The one error type of model-provider calls. Callers decide on retries,
// fallback, repairs and budget charging from its fields alone. Its text is
// built only from a filtered operation phrase and a class, never from the
// cause, so no key, URL, response body or provider message reaches it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelvox::taskgen {

struct ProviderError {
  std::string Class;
  std::string Operation;
  int Attempts = 1;
  std::string HTTPStatusClass;
  bool Temporary = true;
  std::optional<brelvox::Error> cause;

  // "send request failed (transport)", "chat completion failed after 3 attempts (invalid_json)".
  std::string Error() const;
  const std::optional<brelvox::Error>& Unwrap() const { return cause; }
  // As an error value: the text above, the cause reachable by is() and as().
  brelvox::Error toError() const;
};

// One provider's failure in an ordered fallback.
struct ProviderAttemptError {
  std::string Provider;
  std::string Class;
  std::optional<brelvox::Error> cause;

  // "openai(timeout)".
  std::string Error() const;
  const std::optional<brelvox::Error>& Unwrap() const { return cause; }
  brelvox::Error toError() const;
};

// Every provider failed.
struct ProviderChainError {
  std::string Operation;
  std::vector<ProviderAttemptError> Attempts;

  // "task generation failed for all providers: a(http), b(timeout)".
  std::string Error() const;
  // Every attempt as an error of its own, in order.
  std::vector<brelvox::Error> Unwrap() const;
  brelvox::Error toError() const;
};

// Class, operation and cause; one attempt, temporary, no status class.
brelvox::Error NewProviderError(std::string_view cls, std::string_view operation,
                                std::optional<brelvox::Error> cause = std::nullopt);
inline brelvox::Error newProviderError(std::string_view cls, std::string_view operation,
                                       std::optional<brelvox::Error> cause = std::nullopt) {
  return NewProviderError(cls, operation, std::move(cause));
}
// Class "http" with the status class and permanence of the status.
brelvox::Error newProviderHTTPError(std::string_view operation, int status);

std::string safeProviderOperation(std::string_view operation);
std::string SafeProviderErrorClass(std::string_view cls);

// Queries on the first ProviderError in the error's chain (depth first,
// joined causes in order).
std::string ProviderErrorClass(const brelvox::Error& err);
std::string ProviderErrorOperation(const brelvox::Error& err);
bool ProviderErrorPermanent(const brelvox::Error& err);
std::string ProviderErrorHTTPStatusClass(const brelvox::Error& err);
int ProviderErrorAttempts(const brelvox::Error& err);

}  // namespace brelvox::taskgen
