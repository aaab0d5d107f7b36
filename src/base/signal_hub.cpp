#include "base/signal_hub.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
  std::uint64_t running_id = 0;
  std::thread::id hub_thread_id;
  bool stopping = false;
  std::thread thread;

  void fan_out(Signal s) {
    std::unique_lock lk(mu);
    std::vector<std::uint64_t> ids;
    for (auto& [id, fn] : subs) ids.push_back(id);
    for (auto id : ids) {
      auto it = subs.find(id);
      if (it == subs.end()) continue;
      auto fn = it->second;
      running_id = id;
      lk.unlock();
      fn(s);
      lk.lock();
      running_id = 0;
      cv.notify_all();
    }
  }
};

void SignalHub::block_signals() {
  sigset_t set = hub_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
  block_signals();
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] {
    {
      std::lock_guard lk(impl->mu);
      impl->hub_thread_id = std::this_thread::get_id();
    }
    sigset_t set = hub_signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        std::lock_guard lk(impl->mu);
        if (impl->stopping) return;
      }
      impl->fan_out(sig == SIGINT ? Signal::Interrupt : Signal::Terminate);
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

void SignalHub::deliver(Signal s) { impl_->fan_out(s); }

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
  if (impl->hub_thread_id != std::this_thread::get_id()) {
    impl->cv.wait(lk, [&] { return impl->running_id != id_; });
  }
  hub_ = nullptr;
  id_ = 0;
}

}  // namespace brelvox
