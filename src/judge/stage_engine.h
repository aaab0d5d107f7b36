#pragma once
// Every model call of a review: authorise it on the review's budget, wait for
// a slot of the process-wide call limiter, send it, settle the real usage,
// log it; validate the answer with the stage's decoder and repair it once on
// the same provider where that may help; run a stage's items one after the
// other or side by side (the first failure cancelling the rest); and fold a
// stage's usage and failure into the candidate's attempt record.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "judge/budget_ledger.h"
#include "judge/call_limiter.h"
#include "judge/review_candidate.h"
#include "judge/review_log.h"
#include "judge/review_prompt.h"
#include "reviewcontract/records.h"
#include "taskgen/chat_client.h"

namespace brelvox::judge {

// The account of an item or a stage: calls that reached the candidate and
// their usage (known while every call reported a usable usage).
struct v2ReviewStageUsage {
  reviewcontract::TokenUsage usage;
  bool usageKnown = true;
  std::int64_t calls = 0;

  void addCall(const taskgen::ChatUsage& call, bool known);
  void merge(const v2ReviewStageUsage& other);
};

template <class T>
struct v2ReviewStageItemResult {
  T value{};
  v2ReviewStageUsage usage;
  std::optional<brelvox::Error> err;
  bool started = false;
};

// One candidate's run through the four stages.
struct v2ReviewCandidateAttempt {
  std::optional<reviewcontract::ReviewResult> result;
  reviewcontract::TokenUsage usage;
  bool usageKnown = true;
  std::int64_t calls = 0;
  std::string stage;         // the stage that failed
  std::int64_t ordinal = 0;  // its failing item, 1-based; 0 when no item is to blame
  std::optional<brelvox::Error> err;

  void add(const v2ReviewStageUsage& account);
};

struct v2ReviewProviderCall {
  std::string raw;
  taskgen::ChatUsage usage;
  bool known = true;
  bool called = false;  // passed the budget and the limiter and reached the candidate
  std::optional<brelvox::Error> err;
};

// What every call of a review shares.
struct v2ReviewCallScope {
  reviewBudgetLedger* ledger = nullptr;  // null refuses every call
  reviewProviderCallLimiter* limiter = nullptr;
  std::int64_t maxConcurrency = 0;
};

v2ReviewProviderCall callV2ReviewProvider(const Context& ctx, const reviewCandidate& candidate,
                                          std::string_view stage, const v2ReviewExtractionPrompt& prompt,
                                          std::int64_t maxTokens, const v2ReviewCallScope& scope);

// The stage name for a log line ("unknown" for anything else).
std::string_view safeV2ReviewStage(std::string_view stage);
// The repair entry for an error worth one repair: an answer that was not
// JSON, or a validation error of the answer.
std::optional<reviewcontract::ReviewRepairError> v2ReviewRepairError(const brelvox::Error& err);
std::string v2ReviewProviderErrorClass(const std::optional<brelvox::Error>& err);
void logV2ReviewValidationFailure(const reviewCandidate& candidate, std::string_view stage, std::string_view attempt,
                                  const brelvox::Error& err);

template <class T>
struct v2ReviewStageOutcome {
  std::optional<T> value;
  v2ReviewStageUsage usage;
  std::optional<brelvox::Error> err;
};

namespace detail {
// The context's error when the item's error is a cancellation or expiry
// caused by it, else the item's own error.
brelvox::Error itemErrorAfterContext(const Context& ctx, const brelvox::Error& err);
// The repair prompt, or its builder's error.
Result<v2ReviewExtractionPrompt> repairPromptFor(const reviewCandidate& candidate, std::string_view stage,
                                                 const v2ReviewExtractionPrompt& prompt,
                                                 const reviewcontract::ReviewRepairError& entry);
void logStageStarted(std::string_view stage, std::size_t count, bool parallel);
void logStageCompleted(std::string_view stage, std::size_t count, std::int64_t calls, std::int64_t failureOrdinal,
                       bool parallel, std::chrono::steady_clock::duration duration);
}  // namespace detail

// One item: a call, its answer validated, and at most one repair.
template <class T>
v2ReviewStageOutcome<T> runV2ReviewStage(const Context& ctx, const reviewCandidate& candidate, std::string_view stage,
                                         const v2ReviewExtractionPrompt& prompt, std::int64_t maxTokens,
                                         const v2ReviewCallScope& scope,
                                         const std::function<Result<T>(std::string_view)>& validate) {
  v2ReviewStageOutcome<T> out;
  if (ctx.done()) {
    out.err = *ctx.err();
    return out;
  }
  auto attempt = [&](const v2ReviewExtractionPrompt& p, std::string_view label) -> std::optional<brelvox::Error> {
    auto call = callV2ReviewProvider(ctx, candidate, stage, p, maxTokens, scope);
    if (call.called) out.usage.addCall(call.usage, call.known);
    if (call.err) return call.err;
    auto value = validate(call.raw);
    if (value) {
      out.value = std::move(*value);
      return std::nullopt;
    }
    logV2ReviewValidationFailure(candidate, stage, label, value.error());
    return value.error();
  };
  auto err = attempt(prompt, "initial");
  if (!err) return out;
  if (ctx.done()) {
    out.err = detail::itemErrorAfterContext(ctx, *err);
    return out;
  }
  const auto entry = v2ReviewRepairError(*err);
  if (!entry) {
    out.err = std::move(err);
    return out;
  }
  auto repair = detail::repairPromptFor(candidate, stage, prompt, *entry);
  if (!repair) {
    out.err = repair.error();
    return out;
  }
  err = attempt(*repair, "repair");
  if (err) out.err = ctx.done() ? detail::itemErrorAfterContext(ctx, *err) : *err;
  return out;
}

// A stage of count items, in item order. In parallel, items start in order
// on at most `workers` threads, as long as no item has failed; the limiter,
// not this, bounds the calls in flight.
template <class T>
std::vector<v2ReviewStageItemResult<T>> runV2ReviewStageItems(
    const Context& ctx, std::string_view stage, std::size_t count, bool parallel, std::size_t workers,
    const std::function<v2ReviewStageOutcome<T>(const Context&, std::size_t)>& run) {
  std::vector<v2ReviewStageItemResult<T>> slots(count);
  if (count == 0) return slots;
  const auto started = std::chrono::steady_clock::now();
  parallel = parallel && count > 1;
  detail::logStageStarted(stage, count, parallel);
  auto store = [&](std::size_t i, v2ReviewStageOutcome<T> r) {
    if (r.value) slots[i].value = std::move(*r.value);
    slots[i].usage = r.usage;
    slots[i].err = std::move(r.err);
  };
  if (parallel) {
    auto [stageCtx, cancel] = with_cancel(ctx);
    std::mutex mu;
    std::size_t next = 0;
    auto worker = [&, stageCtx = stageCtx, cancel = cancel] {
      for (;;) {
        std::size_t i = 0;
        {
          std::lock_guard lock(mu);
          if (next >= count || stageCtx.done()) return;
          i = next++;
          slots[i].started = true;
        }
        auto r = run(stageCtx, i);
        const bool failed = r.err.has_value();
        store(i, std::move(r));
        if (failed) cancel();
      }
    };
    {
      std::vector<std::jthread> pool;
      const std::size_t n = std::max<std::size_t>(1, std::min(workers, count));
      pool.reserve(n);
      for (std::size_t w = 0; w < n; ++w) pool.emplace_back(worker);
    }
    cancel();
  } else {
    for (std::size_t i = 0; i < count && !ctx.done(); ++i) {
      slots[i].started = true;
      auto r = run(ctx, i);
      const bool failed = r.err.has_value();
      store(i, std::move(r));
      if (failed) break;
    }
  }
  std::int64_t calls = 0;
  for (const auto& s : slots) calls += s.usage.calls;
  std::int64_t failureOrdinal = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (slots[i].started && slots[i].err) {
      failureOrdinal = static_cast<std::int64_t>(i + 1);
      break;
    }
  }
  detail::logStageCompleted(stage, count, calls, failureOrdinal, parallel, std::chrono::steady_clock::now() - started);
  return slots;
}

struct v2ReviewStageFailure {
  std::int64_t ordinal = 0;
  std::optional<brelvox::Error> err;
};

// The item to blame: once the context has ended, the first started item with
// an error (or the context's error); otherwise the first error that is not a
// cancellation, so that the sibling cancelled because of it is not blamed.
template <class T>
v2ReviewStageFailure firstV2ReviewStageFailure(const Context& ctx, const std::vector<v2ReviewStageItemResult<T>>& slots) {
  auto first = [&](auto pick) -> std::optional<v2ReviewStageFailure> {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].started && slots[i].err && pick(*slots[i].err)) {
        return v2ReviewStageFailure{static_cast<std::int64_t>(i + 1), slots[i].err};
      }
    }
    return std::nullopt;
  };
  const auto any = [](const brelvox::Error&) { return true; };
  if (ctx.done()) {
    if (auto f = first(any)) return *f;
    return {0, *ctx.err()};
  }
  if (auto f = first([](const brelvox::Error& e) { return !e.is(kCanceled); })) return *f;
  if (auto f = first(any)) return *f;
  return {};
}

template <class T>
v2ReviewStageUsage mergedV2ReviewStageUsage(const std::vector<v2ReviewStageItemResult<T>>& slots) {
  v2ReviewStageUsage account;
  for (const auto& s : slots) {
    if (s.started) account.merge(s.usage);
  }
  return account;
}

// Usage of the started items into the attempt; the failure, if any, too.
template <class T>
std::optional<brelvox::Error> addV2ReviewStageResults(const Context& ctx, v2ReviewCandidateAttempt& attempt,
                                                      std::string_view stage,
                                                      const std::vector<v2ReviewStageItemResult<T>>& slots) {
  attempt.add(mergedV2ReviewStageUsage(slots));
  auto failure = firstV2ReviewStageFailure(ctx, slots);
  if (failure.err) {
    attempt.stage = std::string(stage);
    attempt.ordinal = failure.ordinal;
    attempt.err = failure.err;
  }
  return failure.err;
}

}  // namespace brelvox::judge
