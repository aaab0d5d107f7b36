#include "cmd/client/command_actions.h"

#include <cstdio>

namespace brelvox::cmd {

Result<int> CommandActions::run(CLI::App& root) const {
  const CLI::App* chosen = &root;
  for (;;) {
    auto subs = chosen->get_subcommands();
    if (subs.empty()) break;
    chosen = subs.front();
  }
  auto it = actions_.find(chosen);
  if (it == actions_.end()) return show_help_action(chosen)();
  return it->second();
}

CommandAction show_help_action(const CLI::App* command) {
  return [command]() -> Result<int> {
    // App::help() would hand over to the last parsed sub-command ("help"
    // itself) and name only the command in its usage line.
    std::string path = command->get_name();
    for (const CLI::App* p = command->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
    std::string text = command->get_formatter()->make_help(command, path, CLI::AppFormatMode::Normal);
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) return failf("write help: output error");
    return 0;
  };
}

}  // namespace brelvox::cmd
