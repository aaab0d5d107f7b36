#include "cmd/client/commands.h"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/client/env_file.h"
#include "base/error.h"
#include "buildinfo/build_info.h"
#include "cmd/client/agent_anticheat_command.h"
#include "cmd/client/agent_check_command.h"
#include "cmd/client/agent_generate_command.h"
#include "cmd/client/agent_review_command.h"
#include "cmd/client/challenge_command.h"
#include "cmd/client/command_actions.h"
#include "cmd/client/completion.h"
#include "cmd/client/help_formatter.h"
#include "cmd/client/pending_commands.h"
#include "cmd/client/root_command.h"
#include "cmd/client/self_update_command.h"
#include "eventparser/registry.h"
#include "judge/testparser/output_parser.h"
#include "proxy/host_rules.h"

namespace brelvox::cmd {
namespace {

// The version command is added after every other sub-command, and it also gives
// the root its --version flag.
void configure_version_command(CLI::App& root, CommandActions& actions) {
  root.set_version_flag("-v,--version", fmt::format("brelvox {}", buildinfo::Version), "version for brelvox");
  auto* version = root.add_subcommand("version", "Print client build version");
  actions.set(version, []() -> Result<int> {
    int n = std::printf("brelvox %.*s\ncommit: %.*s\nbuilt: %.*s\n", int(buildinfo::Version.size()),
                        buildinfo::Version.data(), int(buildinfo::Commit.size()), buildinfo::Commit.data(),
                        int(buildinfo::Build.size()), buildinfo::Build.data());
    if (n < 0 || std::fflush(stdout) != 0) return fail(Error("write version: output error"));
    return 0;
  });
}

CLI::App* add_help_command(CLI::App& root, CommandActions& actions) {
  auto* help = root.add_subcommand("help", "Help about any command");
  // Every word after "help" names the command whose help is wanted.
  help->prefix_command();
  actions.set(help, [&root, help]() -> Result<int> {
    const CLI::App* target = &root;
    // The parser takes a command name after "help" as that command itself.
    for (const CLI::App* sub : root.get_subcommands()) {
      if (sub == help) continue;
      target = sub;
      for (auto subs = target->get_subcommands(); !subs.empty(); subs = target->get_subcommands()) target = subs.front();
      return show_help_action(target)();
    }
    std::string path = root.get_name();
    for (const auto& name : help->remaining()) {
      const CLI::App* sub = nullptr;
      try {
        sub = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        sub = nullptr;
      }
      if (!sub) return failf("unknown command \"{}\" for \"{}\"; run \"{} --help\" for the commands", name, path, path);
      target = sub;
      path += " " + name;
    }
    return show_help_action(target)();
  });
  return help;
}

}  // namespace

int run_main(int argc, char** argv) {
  // The classifiers of stored events and the test-output parsers are set up
  // with the program, so their registries hold their entries from the start.
  if (auto st = eventparser::RegisterBuiltinParsers(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  judge::testparser::RegisterBuiltinParsers();
  // Variables already in the environment win; a missing or unreadable file
  // changes nothing and says nothing.
  loadDotenvFile(".env");
  // Read once at start, so its record goes out before the log is redirected
  // and a command that never starts a proxy still says which hosts it would
  // intercept.
  (void)proxy::envAPIHostSuffixes();

  CLI::App root{
      "brelvox connects to a master server, receives or pulls coding work, can proxy supported agent "
      "traffic, and submits results while players run their own AI tools.",
      "brelvox"};
  // Before any sub-command is added: each takes its parent's formatter.
  root.formatter(std::make_shared<HelpFormatter>());
  CommandActions actions;
  RootOptions root_opts;
  configureRootFlags(root, root_opts);
  actions.set(&root, [&root_opts]() -> Result<int> { return runRootCommand(root_opts); });

  newAgentCheckCmd(root, actions);
  newAgentAnticheatCmdWithPrompter(root, actions);
  newAgentGenerateCmd(root, actions);
  newAgentReviewCmd(root, actions);
  newChallengeCmdWithDependencies(root, actions);
  newSelfUpdateCmdWithRunner(root, actions, defaultSelfUpdateRunner());
  configure_version_command(root, actions);
  newCompletionCmd(root, actions);
  const CLI::App* help = add_help_command(root, actions);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForVersion&) {
    std::printf("brelvox %.*s\n", int(buildinfo::Version.size()), buildinfo::Version.data());
    return 0;
  } catch (const CLI::Success& e) {
    // --help prints its text itself.
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parser takes the command named after "help" as that command
    // itself, so one whose arguments are required refuses to be asked for
    // its help; the help is what was asked for.
    if (!help->parsed()) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  auto code = actions.run(root);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().text().c_str());
    return 1;
  }
  return *code;
}

}  // namespace brelvox::cmd
