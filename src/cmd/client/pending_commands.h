#pragma once
// Commands whose subsystems are not part of this build yet. Each is
// registered under its name and help text so the command tree is whole; run,
// it says that it is not available and ends with exit code 1.

#include <CLI/CLI.hpp>

#include "cmd/client/command_actions.h"

namespace brelvox::cmd {

// `challenge` with `pull`, `proxy`, `submit` and `status`.
CLI::App* newChallengeCmdWithDependencies(CLI::App& parent, CommandActions& actions);

// The error of a command that is not built yet: "<name> is not available in
// this build yet".
Error notBuiltError(const std::string& command_path);

}  // namespace brelvox::cmd
