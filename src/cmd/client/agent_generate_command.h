#pragma once
// `brelvox agent-generate`: turns its flags into the generator's options,
// checks them, sets up logging and a context cancelled by an interrupt or
// terminate signal, and returns the run's error for the entry point to print.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd/client/command_actions.h"

namespace brelvox::cmd {

CLI::App* newAgentGenerateCmd(CLI::App& parent, CommandActions& actions);

// The trimmed values that are not empty, in their order.
std::vector<std::string> trimNonEmpty(const std::vector<std::string>& values);

}  // namespace brelvox::cmd
