#include "judge/call_limiter.h"

#include <utility>

namespace brelvox::judge {

reviewProviderCallSlot::reviewProviderCallSlot(reviewProviderCallSlot&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), limit_(other.limit_) {}

reviewProviderCallSlot& reviewProviderCallSlot::operator=(reviewProviderCallSlot&& other) noexcept {
  if (this != &other) {
    release();
    limiter_ = std::exchange(other.limiter_, nullptr);
    limit_ = other.limit_;
  }
  return *this;
}

reviewProviderCallSlot::~reviewProviderCallSlot() { release(); }

void reviewProviderCallSlot::release() {
  if (auto* limiter = std::exchange(limiter_, nullptr)) limiter->releaseSlot(limit_);
}

Result<reviewProviderCallSlot> reviewProviderCallLimiter::acquire(const Context& ctx, std::int64_t limit) {
  if (limit <= 0) return fail(Error("review provider concurrency limit is invalid"));
  // Registered before the lock is taken: the callback takes the lock itself,
  // so a wake-up cannot fall between the check and the wait.
  DoneRegistration wake = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++registrations_[limit];
  changed_.notify_all();
  while (active_ >= effectiveLimitLocked()) {
    if (ctx.done()) {
      unregisterLocked(limit);
      changed_.notify_all();
      lock.unlock();
      return fail(*ctx.err());
    }
    changed_.wait(lock);
  }
  ++active_;
  changed_.notify_all();
  return reviewProviderCallSlot(this, limit);
}

void reviewProviderCallLimiter::releaseSlot(std::int64_t limit) {
  std::lock_guard lock(mu_);
  --active_;
  unregisterLocked(limit);
  changed_.notify_all();
}

void reviewProviderCallLimiter::unregisterLocked(std::int64_t limit) {
  auto it = registrations_.find(limit);
  if (it == registrations_.end()) return;
  if (--it->second <= 0) registrations_.erase(it);
}

std::int64_t reviewProviderCallLimiter::effectiveLimitLocked() const {
  return registrations_.empty() ? 0 : registrations_.begin()->first;
}

reviewProviderCallLimiter::snapshot reviewProviderCallLimiter::state() const {
  std::lock_guard lock(mu_);
  snapshot s{active_, 0};
  for (const auto& [limit, count] : registrations_) s.registered += count;
  return s;
}

reviewProviderCallLimiter& processReviewProviderLimiter() {
  static reviewProviderCallLimiter limiter;
  return limiter;
}

}  // namespace brelvox::judge

