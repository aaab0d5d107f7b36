#include <openssl/ssl.h>

#include <csignal>

#include "base/signal_hub.h"
#include "cmd/client/commands.h"

int main(int argc, char** argv) {
  brelvox::SignalHub::block_signals();
  // A peer that goes away must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // OpenSSL sets itself up on the main thread, before any worker could be the
  // first to use it (state made on a short-lived worker would outlive it).
  OPENSSL_init_ssl(0, nullptr);
  return brelvox::cmd::run_main(argc, argv);
}
