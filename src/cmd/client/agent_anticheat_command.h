#pragma once
// `brelvox agent-anticheat [submission-id]`: asks the server for the trace
// consistency assessment of one of the player's Open Challenge submissions
// and prints it, optionally watching it until it is finished. Without an id
// the submission is chosen among the current workspace's submissions.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "anticheat/assessment_client.h"
#include "base/context.h"
#include "base/error.h"
#include "client/challenge/challenge_prompts.h"
#include "cmd/client/command_actions.h"

namespace brelvox::cmd {

struct agentAnticheatOptions {
  std::optional<std::string> SubmissionID;  // the argument, when one was given
  bool Watch = false;
  std::chrono::nanoseconds Poll{std::chrono::seconds(2)};
  std::chrono::nanoseconds Timeout{std::chrono::minutes(10)};
  std::string Format = "text";
  std::string Server;
  std::string Profile;
  // Each request to the server; not a flag.
  std::chrono::nanoseconds RequestTimeout{anticheat::kAnticheatRequestTimeout};
};

// The command; without a prompter, the full-screen terminal one.
CLI::App* newAgentAnticheatCmdWithPrompter(CLI::App& parent, CommandActions& actions,
                                           std::shared_ptr<const client::challengePrompter> prompter = nullptr);

// What is checked before logging is set up or a login is looked at.
Status validateAgentAnticheatOptions(const agentAnticheatOptions& opts);

// The server (the flag, else SERVER_URL, else the stored login's) with the
// stored login's token; errors come back unchanged.
Result<anticheat::AnticheatClient> ResolveAnticheatClient(std::string_view explicit_server);

// The run after the checks: the profile, the client, the submission, the
// request, the watch and the output on `out`. A prompt reads `in` and draws
// on `prompt_out`.
Status runAgentAnticheat(const Context& ctx, const agentAnticheatOptions& opts,
                         const client::challengePrompter& prompter, int in, int out, int prompt_out);

}  // namespace brelvox::cmd
