#include "base/signal_hub.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/unhandled.h"

namespace brelvox {

namespace {
sigset_t hub_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

struct SignalHub::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::function<void(Signal)>> subs;
  std::uint64_t next_id = 1;
  // Callbacks running right now, with the thread running each: the hub's own
  // thread and deliver() callers may fan out at the same time.
  std::multimap<std::uint64_t, std::thread::id> running;
  bool stopping = false;
  std::thread thread;

  // False when nobody was subscribed.
  bool fan_out(Signal s) {
    std::unique_lock lk(mu);
    if (subs.empty()) return false;
    std::vector<std::uint64_t> ids;
    for (auto& [id, fn] : subs) ids.push_back(id);
    for (auto id : ids) {
      auto it = subs.find(id);
      if (it == subs.end()) continue;
      auto fn = it->second;
      auto mark = running.emplace(id, std::this_thread::get_id());
      lk.unlock();
      try {
        fn(s);
      } catch (...) {
        // A subscriber's failure must not end the hub's thread.
        report_unhandled("signal subscriber");
      }
      lk.lock();
      running.erase(mark);
      cv.notify_all();
    }
    return true;
  }

  // Whether another thread runs the callback with this id.
  bool running_elsewhere(std::uint64_t id) const {
    auto [b, e] = running.equal_range(id);
    for (auto it = b; it != e; ++it) {
      if (it->second != std::this_thread::get_id()) return true;
    }
    return false;
  }
};

namespace {

// What the signal would have done had nobody taken it over: the process ends
// by that signal, as it would without the hub.
[[noreturn]] void default_action(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void block_hub_signals() {
  sigset_t set = hub_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void SignalHub::block_signals() {
  block_hub_signals();
  // Blocked signals must always have a taker, or they would stay pending for
  // ever: start the hub's thread now (it inherits the mask just set).
  instance();
}

void SignalHub::restore_child_signal_mask() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

SignalHub& SignalHub::instance() {
  static SignalHub hub;
  return hub;
}

SignalHub::SignalHub() : impl_(std::make_unique<Impl>()) {
  // The waiting thread must have both signals blocked or sigwait could miss
  // them to the default action; block them here as well in case main did not.
  block_hub_signals();
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] {
    sigset_t set = hub_signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        std::lock_guard lk(impl->mu);
        if (impl->stopping) return;
      }
      if (!impl->fan_out(sig == SIGINT ? Signal::Interrupt : Signal::Terminate)) default_action(sig);
    }
  });
}

SignalHub::~SignalHub() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  // Wake the sigwait thread with a signal aimed at it alone.
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
}

SignalSubscription SignalHub::subscribe(std::function<void(Signal)> fn) {
  std::lock_guard lk(impl_->mu);
  auto id = impl_->next_id++;
  impl_->subs.emplace(id, std::move(fn));
  return SignalSubscription(this, id);
}

void SignalHub::deliver(Signal s) { (void)impl_->fan_out(s); }

SignalSubscription::SignalSubscription(SignalSubscription&& o) noexcept
    : hub_(std::exchange(o.hub_, nullptr)), id_(std::exchange(o.id_, 0)) {}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    hub_ = std::exchange(o.hub_, nullptr);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

SignalSubscription::~SignalSubscription() { reset(); }

void SignalSubscription::reset() {
  if (!hub_) return;
  auto* impl = hub_->impl_.get();
  std::unique_lock lk(impl->mu);
  impl->subs.erase(id_);
  // A callback may end its own subscription; it cannot wait for itself.
  impl->cv.wait(lk, [&] { return !impl->running_elsewhere(id_); });
  hub_ = nullptr;
  id_ = 0;
}

}  // namespace brelvox
