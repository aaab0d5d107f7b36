#include "judge/reviewer_errors.h"

#include <algorithm>

#include <fmt/format.h>

#include "taskgen/provider_config.h"
#include "taskgen/provider_error.h"

namespace brelvox::judge {
namespace {

constexpr std::size_t kChainShown = 8;

}  // namespace

std::string ReviewerAttemptError::Error() const {
  return taskgen::SafeProviderLabel(Provider) + "(" + taskgen::SafeProviderErrorClass(Class) + ")";
}

brelvox::Error ReviewerAttemptError::toError() const {
  std::vector<brelvox::Error> causes;
  if (cause) causes.push_back(*cause);
  return brelvox::Error::with_detail(Error(), *this, std::move(causes));
}

std::string ReviewerChainError::Error() const {
  std::string text = "code review failed for all providers: ";
  const std::size_t shown = std::min(Attempts.size(), kChainShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ", ";
    text += Attempts[i].Error();
  }
  if (Attempts.size() > kChainShown) text += fmt::format(", {} more", Attempts.size() - kChainShown);
  return text;
}

std::vector<brelvox::Error> ReviewerChainError::Unwrap() const {
  std::vector<brelvox::Error> out;
  out.reserve(Attempts.size());
  for (const auto& a : Attempts) out.push_back(a.toError());
  return out;
}

brelvox::Error ReviewerChainError::toError() const { return brelvox::Error::with_detail(Error(), *this, Unwrap()); }

bool ReviewerChainError::RetryableEvaluation() const {
  if (Attempts.empty()) return true;
  for (const auto& a : Attempts) {
    if (!a.cause) return true;
    const auto* provider = a.cause->as<taskgen::ProviderError>();
    if (!provider || provider->Temporary) return true;
  }
  return false;
}

}  // namespace brelvox::judge
