#pragma once
// The root command `brelvox [master-url]`: the interactive session (the
// full-screen interface with sign-in, match selection and the live match) or,
// with --env, the agent launcher.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace brelvox::cmd {

struct RootOptions {
  std::string dir = "./workspace";
  std::string url;
  std::string server;
  bool env = false;
  bool no_bell = false;
  std::string profile;
  std::string run_metadata;
  std::vector<std::string> args;  // positional: the match URL, or with --env the command
};

// Longest wait, once the interface has ended, for a running match to stop its
// proxy and close its connection.
inline constexpr int kRunStopWaitSeconds = 10;

// Adds the root's flags and positional arguments.
void configureRootFlags(CLI::App& root, RootOptions& opts);

// The root command's run: the exit code, or an error to print (exit code 1).
Result<int> runRootCommand(const RootOptions& opts);

}  // namespace brelvox::cmd
