#include "taskgen/provider_error.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"
#include "taskgen/provider_config.h"

namespace brelvox::taskgen {

namespace {

constexpr std::array<std::string_view, 11> kClasses = {
    "http",       "render",       "refusal",       "timeout",        "manifest",          "transport",
    "validation", "invalid_json", "output_decode", "empty_response", "response_envelope",
};

const RE2& providerOperationPattern() {
  static const RE2 re("^[a-zA-Z0-9 _-]{1,64}$");
  return re;
}

constexpr std::size_t kChainShown = 8;

}  // namespace

std::string safeProviderOperation(std::string_view operation) {
  std::string op(trim_space(operation));
  if (RE2::FullMatch(op, providerOperationPattern())) return op;
  return "provider operation";
}

std::string SafeProviderErrorClass(std::string_view cls) {
  for (auto c : kClasses) {
    if (c == cls) return std::string(cls);
  }
  return "unknown";
}

std::string ProviderError::Error() const {
  if (Attempts < 2) return fmt::format("{} failed ({})", safeProviderOperation(Operation), SafeProviderErrorClass(Class));
  return fmt::format("{} failed after {} attempts ({})", safeProviderOperation(Operation), Attempts,
                     SafeProviderErrorClass(Class));
}

brelvox::Error ProviderError::toError() const {
  std::vector<brelvox::Error> causes;
  if (cause) causes.push_back(*cause);
  return brelvox::Error::with_detail(Error(), *this, std::move(causes));
}

std::string ProviderAttemptError::Error() const {
  return SafeProviderLabel(Provider) + "(" + SafeProviderErrorClass(Class) + ")";
}

brelvox::Error ProviderAttemptError::toError() const {
  std::vector<brelvox::Error> causes;
  if (cause) causes.push_back(*cause);
  return brelvox::Error::with_detail(Error(), *this, std::move(causes));
}

std::string ProviderChainError::Error() const {
  std::string parts;
  std::size_t shown = std::min(Attempts.size(), kChainShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) parts += ", ";
    parts += Attempts[i].Error();
  }
  if (Attempts.size() > kChainShown) parts += fmt::format(", {} more", Attempts.size() - kChainShown);
  return fmt::format("{} failed for all providers: {}", safeProviderOperation(Operation), parts);
}

std::vector<brelvox::Error> ProviderChainError::Unwrap() const {
  std::vector<brelvox::Error> out;
  out.reserve(Attempts.size());
  for (const auto& a : Attempts) out.push_back(a.toError());
  return out;
}

brelvox::Error ProviderChainError::toError() const { return brelvox::Error::with_detail(Error(), *this, Unwrap()); }

brelvox::Error NewProviderError(std::string_view cls, std::string_view operation, std::optional<brelvox::Error> cause) {
  ProviderError pe;
  pe.Class = std::string(cls);
  pe.Operation = std::string(operation);
  pe.cause = std::move(cause);
  return pe.toError();
}

brelvox::Error newProviderHTTPError(std::string_view operation, int status) {
  ProviderError pe;
  pe.Class = "http";
  pe.Operation = std::string(operation);
  switch (status) {
    case 401:
    case 402:
    case 403:
      pe.HTTPStatusClass = std::to_string(status);
      pe.Temporary = false;
      break;
    case 408:
    case 429:
      pe.HTTPStatusClass = std::to_string(status);
      break;
    default:
      if (status >= 400 && status <= 499) {
        pe.HTTPStatusClass = "4xx";
      } else if (status >= 500 && status <= 599) {
        pe.HTTPStatusClass = "5xx";
      } else {
        pe.HTTPStatusClass = "unknown";
      }
  }
  return pe.toError();
}

std::string ProviderErrorClass(const brelvox::Error& err) {
  const auto* pe = err.as<ProviderError>();
  return pe ? SafeProviderErrorClass(pe->Class) : "unknown";
}

std::string ProviderErrorOperation(const brelvox::Error& err) {
  const auto* pe = err.as<ProviderError>();
  return pe ? safeProviderOperation(pe->Operation) : "provider operation";
}

bool ProviderErrorPermanent(const brelvox::Error& err) {
  const auto* pe = err.as<ProviderError>();
  return pe && !pe->Temporary;
}

std::string ProviderErrorHTTPStatusClass(const brelvox::Error& err) {
  const auto* pe = err.as<ProviderError>();
  return pe && !pe->HTTPStatusClass.empty() ? pe->HTTPStatusClass : "unknown";
}

int ProviderErrorAttempts(const brelvox::Error& err) {
  const auto* pe = err.as<ProviderError>();
  return pe && pe->Attempts >= 1 ? pe->Attempts : 1;
}

}  // namespace brelvox::taskgen
