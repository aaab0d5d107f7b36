#pragma once
// `brelvox agent-check <agent>`: prepares the profile, the manifest registry,
// the run metadata, logging, the server and token and a signal-cancelled
// context, then runs the agent check.

#include <CLI/CLI.hpp>

#include "cmd/client/command_actions.h"

namespace brelvox::cmd {

CLI::App* newAgentCheckCmd(CLI::App& parent, CommandActions& actions);

}  // namespace brelvox::cmd
