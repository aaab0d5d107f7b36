#pragma once
// How many provider calls of the review run at once, across every review of
// the process. Each caller names its own limit; the smallest limit among the
// callers that wait or hold a slot applies to all of them, so a caller with a
// small limit holds everyone down while it is registered. Every change wakes
// every waiter, which re-checks; there is no queue.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace brelvox::judge {

class reviewProviderCallLimiter;

// A held slot; released once, by release() or on destruction.
class reviewProviderCallSlot {
 public:
  reviewProviderCallSlot() = default;
  reviewProviderCallSlot(reviewProviderCallSlot&& other) noexcept;
  reviewProviderCallSlot& operator=(reviewProviderCallSlot&& other) noexcept;
  reviewProviderCallSlot(const reviewProviderCallSlot&) = delete;
  reviewProviderCallSlot& operator=(const reviewProviderCallSlot&) = delete;
  ~reviewProviderCallSlot();

  void release();

 private:
  friend class reviewProviderCallLimiter;
  reviewProviderCallSlot(reviewProviderCallLimiter* limiter, std::int64_t limit) : limiter_(limiter), limit_(limit) {}
  reviewProviderCallLimiter* limiter_ = nullptr;
  std::int64_t limit_ = 0;
};

class reviewProviderCallLimiter {
 public:
  // A slot once fewer calls run than the smallest registered limit; the
  // Context's error when it ends first (the caller is then unregistered);
  // "review provider concurrency limit is invalid" for a limit below 1.
  // The limiter must outlive its slots.
  Result<reviewProviderCallSlot> acquire(const Context& ctx, std::int64_t limit);

  struct snapshot {
    std::int64_t active = 0;
    std::int64_t registered = 0;  // callers waiting or holding a slot
  };
  snapshot state() const;

 private:
  friend class reviewProviderCallSlot;
  void releaseSlot(std::int64_t limit);
  void unregisterLocked(std::int64_t limit);
  std::int64_t effectiveLimitLocked() const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t active_ = 0;
  std::map<std::int64_t, std::int64_t> registrations_;  // limit -> callers; no zero counts
};

// The one limiter of the process.
reviewProviderCallLimiter& processReviewProviderLimiter();

}  // namespace brelvox::judge
