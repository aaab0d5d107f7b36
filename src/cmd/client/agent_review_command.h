#pragma once
// `brelvox agent-review`: turns its flags into the review's options, checks
// them, sets up logging and a context cancelled by an interrupt or terminate
// signal, and returns the review's error for the entry point to print.

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "client/agenttools/agent_review.h"
#include "cmd/client/command_actions.h"

namespace brelvox::cmd {

CLI::App* newAgentReviewCmd(CLI::App& parent, CommandActions& actions);

Status validateAgentReviewOptions(const client::agenttools::AgentReviewOptions& opts);

}  // namespace brelvox::cmd
