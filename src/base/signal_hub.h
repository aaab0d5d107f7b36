#pragma once
// The one place that receives SIGINT and SIGTERM.
//
// block_signals() runs first thing in main, before any thread starts, so every
// thread inherits a mask with both signals blocked; one sigwait thread takes
// them and fans each out to the current subscribers. A signal that arrives
// while nobody is subscribed ends the process as it would without the hub.
// Child processes are started with the normal mask (see
// restore_child_signal_mask; the process runner does the same).

#include <cstdint>
#include <functional>
#include <memory>

namespace brelvox {

enum class Signal { Interrupt, Terminate };

class SignalSubscription;

class SignalHub {
 public:
  // The process-wide hub; its thread starts on first use.
  static SignalHub& instance();

  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
  // it starts later) and starts the hub's thread, so that blocked signals are
  // always taken. Call at the top of main and of test mains.
  static void block_signals();
  // For a forked child before exec: unblocks every signal again.
  static void restore_child_signal_mask();

  // fn runs for every signal until the subscription ends, on the hub's thread
  // (or on the thread calling deliver). Destroying the subscription waits for
  // a running fn to finish, unless fn itself is the one ending it.
  [[nodiscard]] SignalSubscription subscribe(std::function<void(Signal)> fn);

  // Delivers a signal to the subscribers as if the process had received it
  // (for tests; also used by raise-like paths).
  void deliver(Signal s);

  struct Impl;

 private:
  SignalHub();
  ~SignalHub();
  friend class SignalSubscription;
  std::unique_ptr<Impl> impl_;
};

class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(SignalSubscription&&) noexcept;
  SignalSubscription& operator=(SignalSubscription&&) noexcept;
  ~SignalSubscription();
  void reset();

 private:
  friend class SignalHub;
  SignalSubscription(SignalHub* hub, std::uint64_t id) : hub_(hub), id_(id) {}
  SignalHub* hub_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace brelvox
