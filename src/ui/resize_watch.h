#pragma once
// Notice of terminal resizes (SIGWINCH) for the running programs.
//
// SIGWINCH is not one of the signal hub's signals and may arrive on any
// thread, so one process-wide handler writes a byte to a pipe, and one owned
// thread reads the pipe and calls the subscribers. The handler is installed on
// first use and stays; the thread is joined when the process exits.

#include <cstdint>
#include <functional>

namespace brelvox::ui {

class ResizeSubscription {
 public:
  ResizeSubscription() = default;
  ResizeSubscription(ResizeSubscription&& o) noexcept;
  ResizeSubscription& operator=(ResizeSubscription&& o) noexcept;
  ResizeSubscription(const ResizeSubscription&) = delete;
  ~ResizeSubscription();
  // Ends the subscription; waits for a call of its function that is running.
  void reset();

 private:
  friend ResizeSubscription watch_resizes(std::function<void()> fn);
  explicit ResizeSubscription(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// fn runs on the watcher thread after each SIGWINCH until the subscription
// ends. It must not block.
[[nodiscard]] ResizeSubscription watch_resizes(std::function<void()> fn);

}  // namespace brelvox::ui
