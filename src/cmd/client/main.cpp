#include <csignal>

#include "base/signal_hub.h"
#include "cmd/client/commands.h"

int main(int argc, char** argv) {
  brelvox::SignalHub::block_signals();
  // A peer that goes away must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return brelvox::cmd::run_main(argc, argv);
}
