#pragma once
// Attempts: everything one provider does for one step, bounded by an attempt
// deadline and by a first-response limit, and the ordered fallback over
// providers.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "taskgen/provider_config.h"
#include "taskgen/provider_error.h"

namespace brelvox::taskgen {

// Shared by every request of one attempt: until one response body of the
// attempt has been read whole, each request runs under the limit.
struct providerFirstResponseState {
  std::chrono::nanoseconds timeout{0};
  std::atomic<bool> completed{false};
};

// The attempt context and the cancel function the caller must call when the
// attempt ends. A positive timeout bounds the attempt; otherwise, with more
// than one candidate left and a parent deadline, an equal share of the time
// left does. The first-response limit is 60 s unless given; 0 or less: none.
std::pair<Context, CancelFunc> ProviderAttemptContext(
    const Context& ctx, std::chrono::nanoseconds timeout, int remainingCandidates,
    std::optional<std::chrono::nanoseconds> firstResponseTimeout = std::nullopt);

// The state stored in an attempt context, or none.
std::shared_ptr<providerFirstResponseState> providerFirstResponseStateOf(const Context& ctx);

// The context of one request: the attempt's first-response limit while it is
// armed, else the context unchanged (with a cancel that does nothing).
std::tuple<Context, CancelFunc, std::shared_ptr<providerFirstResponseState>> providerRequestContext(
    const Context& ctx);

// Whether a request ended because its own first-response limit passed while
// the caller's context was still live and no body of the attempt was in.
bool providerFirstResponseTimedOut(const Context& callerCtx, const Context& requestCtx,
                                   const std::shared_ptr<providerFirstResponseState>& state);
// Logs the time-out and gives its error (class "timeout").
brelvox::Error providerFirstResponseTimeoutError(std::chrono::nanoseconds limit);

namespace detail {
// The fallback's warning between candidates.
void logFallback(std::string_view provider, int ordinal, std::string_view operation, std::string_view errorClass);
}  // namespace detail

// Tries the candidates in order, each once, until one step succeeds within its
// attempt. A candidate has `provider` (an OpenAIProvider) and `generator`
// (handed to the step). The step is (attempt context, generator) -> Result<T>.
template <class T, class Candidate, class Step>
Result<T> runProviderFallback(const Context& ctx, std::string_view operation, std::chrono::nanoseconds attemptTimeout,
                              const std::vector<Candidate>& candidates, Step&& step) {
  ProviderChainError chain;
  chain.Operation = std::string(operation);
  chain.Attempts.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    auto [attemptCtx, cancel] = ProviderAttemptContext(ctx, attemptTimeout, 1);
    Result<T> result = step(attemptCtx, c.generator);
    auto attemptErr = attemptCtx.err();
    const bool deadlinePassed = attemptErr && attemptErr->is(kDeadlineExceeded);
    cancel();
    if (result && !deadlinePassed) return result;
    if (auto parentErr = ctx.err()) return fail(wrap(*parentErr, "{} canceled", operation));
    ProviderAttemptError attempt;
    attempt.Provider = c.provider.Name();
    if (deadlinePassed) {
      attempt.Class = "timeout";
      attempt.cause = brelvox::Error(kDeadlineExceeded);
    } else {
      attempt.Class = ProviderErrorClass(result.error());
      attempt.cause = result.error();
    }
    if (i + 1 < candidates.size()) detail::logFallback(attempt.Provider, static_cast<int>(i + 1), operation, attempt.Class);
    chain.Attempts.push_back(std::move(attempt));
  }
  return fail(chain.toError());
}

}  // namespace brelvox::taskgen
