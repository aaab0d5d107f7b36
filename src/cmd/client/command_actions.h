#pragma once
// What each command does once the command line is parsed.
//
// The parser only reads arguments; the chosen command's action runs after it,
// so that no error crosses the parser and every error is printed once, by the
// entry point.

#include <functional>
#include <map>

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace brelvox::cmd {

// A command's run: the exit code of the process, or an error that the entry
// point prints (exit code 1).
using CommandAction = std::function<Result<int>()>;

class CommandActions {
 public:
  void set(const CLI::App* command, CommandAction action) { actions_[command] = std::move(action); }

  // The action of the deepest command the parser chose (the root's when no
  // sub-command was given); a command without an action prints its help.
  Result<int> run(CLI::App& root) const;

 private:
  std::map<const CLI::App*, CommandAction> actions_;
};

// A command that takes no action of its own and shows its help when run.
CommandAction show_help_action(const CLI::App* command);

}  // namespace brelvox::cmd
