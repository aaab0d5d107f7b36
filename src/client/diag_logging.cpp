#include "client/diag_logging.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/signal_hub.h"
#include "logging/dev_log.h"
#include "logging/log_forwarder.h"
#include "logging/logging.h"

namespace brelvox::client {

std::function<void()> setupAgentDiagLogging() {
  const bool dev = logging::dev_mode();
  std::shared_ptr<logging::LineWriter> destination = logging::discard_writer();
  std::function<void()> cleanup = [] {};
  if (dev) {
    if (auto file = logging::open_dev_log(".")) {
      destination = *file;
      cleanup = [file = *file] { (void)file->close(); };
    }
  }
  logging::SetupClient(dev, logging::make_log_forwarder(destination));
  return cleanup;
}

namespace {

// What the signal callback and the context's done callback tell the watcher.
// Both only set a flag, so neither the signal hub nor a cancelling thread ever
// waits on the watcher.
struct WatchFlags {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  bool ended = false;
};

// One agentDiagContext's watcher. Only the returned context and cancel
// function hold it, never the watcher thread or a callback.
struct SignalWatch {
  CancelFunc cancel;
  std::shared_ptr<WatchFlags> flags = std::make_shared<WatchFlags>();
  SignalSubscription subscription;
  DoneRegistration on_done;
  std::once_flag joined;
  std::jthread watcher;

  void join() {
    std::call_once(joined, [this] {
      if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
    });
  }
  ~SignalWatch() {
    cancel();
    join();
  }
};

}  // namespace

std::pair<Context, CancelFunc> agentDiagContext() {
  auto [ctx, cancel] = with_cancel(Context::background());
  auto watch = std::make_shared<SignalWatch>();
  watch->cancel = cancel;
  auto flags = watch->flags;
  watch->subscription = SignalHub::instance().subscribe([flags](Signal) {
    std::lock_guard lk(flags->mu);
    flags->signaled = true;
    flags->cv.notify_all();
  });
  watch->on_done = ctx.on_done([flags] {
    std::lock_guard lk(flags->mu);
    flags->ended = true;
    flags->cv.notify_all();
  });
  watch->watcher = std::jthread([flags, cancel, sub = &watch->subscription] {
    bool signaled = false;
    {
      std::unique_lock lk(flags->mu);
      flags->cv.wait(lk, [&] { return flags->signaled || flags->ended; });
      signaled = flags->signaled;
    }
    if (signaled) cancel();
    sub->reset();
  });
  // The context carries the watch, so it lives as long as either handle.
  Context owned = with_value(ctx, "brelvox.client.agent_diag_signal_watch", std::shared_ptr<void>(watch));
  CancelFunc stop = [watch] {
    watch->cancel();
    watch->join();
  };
  return {std::move(owned), std::move(stop)};
}

}  // namespace brelvox::client
