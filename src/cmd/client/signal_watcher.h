#pragma once
// The commands' hold on interrupt and terminate signals.

#include <functional>

#include "base/context.h"
#include "base/signal_hub.h"

namespace brelvox::cmd {

// Cancels a context on the first interrupt or terminate signal, and keeps
// taking signals until it is destroyed: a command that is still winding down
// after the first one (a proxy draining its events, a run closing its
// connection) is not killed by the next. on_first runs on the hub's thread
// for the signal that cancelled, unless the context had already ended.
class SignalWatcher {
 public:
  SignalWatcher(Context ctx, CancelFunc cancel, std::function<void(Signal)> on_first = nullptr);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalSubscription subscription_;
};

}  // namespace brelvox::cmd
