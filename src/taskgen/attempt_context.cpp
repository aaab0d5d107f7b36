#include "taskgen/attempt_context.h"

#include <any>

#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {

namespace {

// The key of the first-response state among a context's values; nothing else
// stores under it.
const std::string providerFirstResponseKey = "brelvox.taskgen.providerFirstResponse";

}  // namespace

std::pair<Context, CancelFunc> ProviderAttemptContext(const Context& ctx, std::chrono::nanoseconds timeout,
                                                      int remainingCandidates,
                                                      std::optional<std::chrono::nanoseconds> firstResponseTimeout) {
  auto attempt = [&] {
    if (timeout.count() > 0) return with_timeout(ctx, timeout);
    if (auto deadline = ctx.deadline(); remainingCandidates > 1 && deadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Context::Clock::now());
      return with_timeout(ctx, left / remainingCandidates);
    }
    return with_cancel(ctx);
  }();
  const auto limit = firstResponseTimeout.value_or(DefaultProviderFirstResponseTimeout);
  if (limit.count() <= 0) return attempt;
  auto state = std::make_shared<providerFirstResponseState>();
  state->timeout = limit;
  return {with_value(attempt.first, providerFirstResponseKey, std::move(state)), attempt.second};
}

std::shared_ptr<providerFirstResponseState> providerFirstResponseStateOf(const Context& ctx) {
  const std::any* v = ctx.value(providerFirstResponseKey);
  if (!v) return nullptr;
  const auto* state = std::any_cast<std::shared_ptr<providerFirstResponseState>>(v);
  return state ? *state : nullptr;
}

std::tuple<Context, CancelFunc, std::shared_ptr<providerFirstResponseState>> providerRequestContext(
    const Context& ctx) {
  auto state = providerFirstResponseStateOf(ctx);
  if (!state || state->completed.load()) return {ctx, [] {}, nullptr};
  auto [child, cancel] = with_timeout(ctx, state->timeout);
  return {child, cancel, state};
}

bool providerFirstResponseTimedOut(const Context& callerCtx, const Context& requestCtx,
                                   const std::shared_ptr<providerFirstResponseState>& state) {
  if (!state || state->completed.load() || callerCtx.done()) return false;
  auto err = requestCtx.err();
  return err && err->is(kDeadlineExceeded);
}

brelvox::Error providerFirstResponseTimeoutError(std::chrono::nanoseconds limit) {
  log().warn("[FIX:provider-first-response-timeout] provider first response timed out", {{"timeout", limit}});
  ProviderError pe;
  pe.Class = "timeout";
  pe.Operation = "await first provider response";
  pe.cause = brelvox::Error(kDeadlineExceeded);
  return pe.toError();
}

namespace detail {

void logFallback(std::string_view provider, int ordinal, std::string_view operation, std::string_view errorClass) {
  log().warn("task generation provider fallback",
             {{"provider", provider}, {"ordinal", ordinal}, {"operation", operation}, {"error_class", errorClass}});
}

}  // namespace detail

}  // namespace brelvox::taskgen
