// brelvox_fake_master: a local master server with one playable match and one
// Open Challenge, for trying the client by hand (see the README's
// development notes).
//
//   brelvox_fake_master [--user NAME] [--password PASS] [--waves N] [--start-delay SECONDS]
//
// It prints its address, then one line for each thing it receives, until
// interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "support/fake_master.h"
#include "tools/demo_master.h"

int main(int argc, char** argv) {
  brelvox::test::DemoMatchOptions opts;
  int delay_seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--user") {
      opts.username = value();
    } else if (a == "--password") {
      opts.password = value();
    } else if (a == "--waves") {
      opts.waves = std::atoi(value().c_str());
    } else if (a == "--start-delay") {
      delay_seconds = std::atoi(value().c_str());
    } else {
      std::fprintf(stderr,
                   "usage: %s [--user NAME] [--password PASS] [--waves N] [--start-delay SECONDS]\n", argv[0]);
      return 2;
    }
  }
  opts.start_delay = std::chrono::seconds(delay_seconds);
  opts.challenge = true;
  static std::mutex out_mu;
  opts.log = [](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::printf("fake master: %s\n", line.c_str());
    std::fflush(stdout);
  };

  // Wait for the signal in this thread; every thread started below inherits
  // the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  brelvox::test::FakeMaster master;
  brelvox::test::DemoMaster demo(master, opts);
  std::printf("fake master listening on %s (user %s, password %s, %d wave(s))\n", master.base_url().c_str(),
              opts.username.c_str(), opts.password.c_str(), opts.waves);
  std::printf("run the client with: scripts/run --server %s\n", master.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  master.stop();
  return 0;
}
