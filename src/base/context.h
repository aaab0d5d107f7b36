#pragma once
// Cancellation, deadlines and request-scoped values, shared by value.
//
// A Context is a cheap handle. Cancelling a parent cancels every child made
// from it; `without_cancel` keeps values but drops the parent's cancellation.
// Done callbacks let blocking work (a curl transfer, an Asio timer, a condition
// variable) wake up at once when the context ends.

#include <any>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace brelvox {

inline const Sentinel kCanceled{"context canceled"};
inline const Sentinel kDeadlineExceeded{"context deadline exceeded"};

class Context;
using CancelFunc = std::function<void()>;
std::pair<Context, CancelFunc> with_cancel(const Context& parent);

namespace detail {
struct ContextState;
}

// Keeps a done callback registered; unregisters it on destruction (after which
// the callback is guaranteed not to be running nor to run again).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void reset();

 private:
  friend class Context;
  friend std::pair<Context, CancelFunc> with_cancel(const Context& parent);
  DoneRegistration(std::shared_ptr<detail::ContextState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root context: never cancelled, no deadline, no values.
  static Context background();

  bool done() const;
  // kCanceled or kDeadlineExceeded once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context is done.
  void wait() const;
  // Blocks until done or the timeout passes; true when done.
  bool wait_for(Clock::duration timeout) const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). fn must not block for long; it runs on the cancelling thread.
  [[nodiscard]] DoneRegistration on_done(std::function<void()> fn) const;

  // A value stored under a key by with_value, searched up the parents.
  const std::any* value(const std::string& key) const;

  // Children.
  friend std::pair<Context, CancelFunc> with_cancel(const Context& parent);
  friend std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point deadline);
  friend std::pair<Context, CancelFunc> with_timeout(const Context& parent, Clock::duration timeout);
  friend Context without_cancel(const Context& parent);
  friend Context with_value(const Context& parent, std::string key, std::any value);

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Context::Clock::duration timeout);
Context without_cancel(const Context& parent);
Context with_value(const Context& parent, std::string key, std::any value);

}  // namespace brelvox
