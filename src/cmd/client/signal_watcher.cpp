#include "cmd/client/signal_watcher.h"

#include <atomic>
#include <memory>
#include <utility>

namespace brelvox::cmd {

SignalWatcher::SignalWatcher(Context ctx, CancelFunc cancel, std::function<void(Signal)> on_first) {
  auto acted = std::make_shared<std::atomic<bool>>(false);
  subscription_ = SignalHub::instance().subscribe(
      [ctx = std::move(ctx), cancel = std::move(cancel), on_first = std::move(on_first), acted](Signal sig) {
        if (ctx.done() || acted->exchange(true)) return;
        if (on_first) on_first(sig);
        cancel();
      });
}

}  // namespace brelvox::cmd
