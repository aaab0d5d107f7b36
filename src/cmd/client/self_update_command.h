#pragma once
// `brelvox self-update`.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "client/self_update.h"
#include "cmd/client/command_actions.h"

namespace brelvox::cmd {

// One update: (context, explicit server URL, progress output, time-out).
using SelfUpdateRunner = std::function<Result<client::SelfUpdateResult>(
    const Context&, const std::string& server, std::function<void(std::string_view)> progress,
    std::chrono::nanoseconds timeout)>;

// Resolves the server (--server, SERVER_URL, the stored login) and updates
// from it with every other option at its default.
SelfUpdateRunner defaultSelfUpdateRunner();

// Adds the command under parent and registers its action.
CLI::App* newSelfUpdateCmdWithRunner(CLI::App& parent, CommandActions& actions, SelfUpdateRunner runner);

}  // namespace brelvox::cmd
