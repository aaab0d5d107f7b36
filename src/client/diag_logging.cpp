#include "client/diag_logging.h"

#include <memory>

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

// One agentDiagContext's signal subscription. Only the returned context and
// cancel function hold it. A signal cancels the context; the context's end
// gives the signal back, so a later one acts as it would without us.
struct SignalWatch {
  CancelFunc cancel;
  SignalSubscription subscription;
  DoneRegistration on_done;

  ~SignalWatch() {
    cancel();
    // The done callback has run (on this thread, or it is waited for here).
    on_done.reset();
    subscription.reset();
  }
};

}  // namespace

std::pair<Context, CancelFunc> agentDiagContext() {
  auto [ctx, cancel] = with_cancel(Context::background());
  auto watch = std::make_shared<SignalWatch>();
  watch->cancel = cancel;
  // The hub's thread cancels: cancelling only runs done callbacks, which
  // must not block.
  watch->subscription = SignalHub::instance().subscribe([cancel](Signal) { cancel(); });
  // A subscription may be ended from inside its own callback, so this is safe
  // on the hub's thread too.
  watch->on_done = ctx.on_done([sub = &watch->subscription] { sub->reset(); });
  // The context carries the watch, so it lives as long as either handle.
  Context owned = with_value(ctx, "brelvox.client.agent_diag_signal_watch", std::shared_ptr<void>(watch));
  CancelFunc stop = [watch] { watch->cancel(); };
  return {std::move(owned), std::move(stop)};
}

}  // namespace brelvox::client
