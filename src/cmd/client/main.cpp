#include <cstdio>
#include <string>

#include "base/signal_hub.h"
#include "cmd/client/commands.h"

int main(int argc, char** argv) {
  brelvox::SignalHub::block_signals();
  return brelvox::cmd::run_main(argc, argv);
}
