#include "cmd/client/pending_commands.h"

#include <string>

namespace brelvox::cmd {
namespace {

std::string command_path(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p && p->get_parent(); p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Takes any arguments, so the answer is the same whatever the player typed.
CLI::App* pending(CLI::App& parent, CommandActions& actions, const std::string& name, const std::string& help) {
  auto* cmd = parent.add_subcommand(name, help);
  cmd->allow_extras();
  actions.set(cmd, [cmd]() -> Result<int> { return fail(notBuiltError(command_path(cmd))); });
  return cmd;
}

}  // namespace

Error notBuiltError(const std::string& command_path) {
  return errorf("{} is not available in this build yet", command_path);
}

CLI::App* newChallengeCmdWithDependencies(CLI::App& parent, CommandActions& actions) {
  auto* challenge = parent.add_subcommand("challenge", "Pull, submit, and inspect Open Challenges");
  actions.set(challenge, show_help_action(challenge));
  pending(*challenge, actions, "pull", "Download and verify an immutable challenge task");
  pending(*challenge, actions, "proxy", "Observe Open Challenge AI usage through the local proxy");
  pending(*challenge, actions, "submit", "Package and submit an Open Challenge workspace");
  pending(*challenge, actions, "status", "Show an Open Challenge submission status and result");
  return challenge;
}

}  // namespace brelvox::cmd
