#include "cmd/client/signal_watcher.h"

#include <gtest/gtest.h>

#include <atomic>

namespace brelvox::cmd {
namespace {

// Only the first signal cancels and is reported; later ones are taken and
// dropped while the watcher lives.
TEST(SignalWatcher, TheFirstSignalCancelsAndLaterOnesAreAbsorbed) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<int> reported{0};
  std::atomic<int> cancels{0};
  {
    SignalWatcher watcher(
        ctx,
        [&, c = cancel] {
          ++cancels;
          c();
        },
        [&](Signal s) {
          EXPECT_EQ(s, Signal::Terminate);
          ++reported;
        });
    SignalHub::instance().deliver(Signal::Terminate);
    EXPECT_TRUE(ctx.done());
    SignalHub::instance().deliver(Signal::Interrupt);
    SignalHub::instance().deliver(Signal::Interrupt);
  }
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(cancels, 1);

  // A context that has already ended is left alone.
  auto [ended, end] = with_cancel(Context::background());
  end();
  SignalWatcher late(
      ended, [&] { ++cancels; }, [&](Signal) { ++reported; });
  SignalHub::instance().deliver(Signal::Interrupt);
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace brelvox::cmd
