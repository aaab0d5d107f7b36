#include "cmd/client/commands.h"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "agentmanifest/agent_config.h"
#include "base/error.h"
#include "buildinfo/build_info.h"
#include "client/env_launcher.h"

namespace brelvox::cmd {
namespace {

// The version command is added after every other sub-command, and it also gives
// the root its --version flag.
void configure_version_command(CLI::App& root, Status& outcome) {
  root.set_version_flag("-v,--version", fmt::format("brelvox {}", buildinfo::Version),
                        "version for brelvox");
  auto* version = root.add_subcommand("version", "Print client build version");
  version->callback([&outcome] {
    int n = std::printf("brelvox %.*s\ncommit: %.*s\nbuilt: %.*s\n", int(buildinfo::Version.size()),
                        buildinfo::Version.data(), int(buildinfo::Commit.size()), buildinfo::Commit.data(),
                        int(buildinfo::Build.size()), buildinfo::Build.data());
    if (n < 0 || std::fflush(stdout) != 0) outcome = fail(Error("write version: output error"));
  });
}

void add_help_command(CLI::App& root) {
  auto* help = root.add_subcommand("help", "Help about any command");
  help->allow_extras();
  help->callback([&root, help] {
    const CLI::App* target = &root;
    for (const auto& name : help->remaining()) {
      const CLI::App* sub = nullptr;
      try {
        sub = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        sub = nullptr;
      }
      if (!sub) break;
      target = sub;
    }
    std::fputs(target->get_formatter()->make_help(target, target->get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
  });
}

}  // namespace

int run_main(int argc, char** argv) {
  CLI::App root{
      "brelvox connects to a master server, receives or pulls coding work, can proxy supported agent "
      "traffic, and submits results while players run their own AI tools.",
      "brelvox"};
  root.footer("Usage: brelvox [master-url]");
  Status outcome;
  add_help_command(root);
  configure_version_command(root, outcome);
  bool env = false;
  std::vector<std::string> env_command;
  root.add_flag("--env", env, "load proxy env vars and run a command (e.g. brelvox --env claude)");
  root.add_option("command", env_command)->group("");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForVersion&) {
    std::printf("brelvox %.*s\n", int(buildinfo::Version.size()), buildinfo::Version.data());
    return 0;
  } catch (const CLI::Success& e) {
    // --help prints its text itself.
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
    return 1;
  }
  if (env) {
    agentmanifest::InitAgentRegistry();
    // The launched agent's exit code becomes ours.
    auto code = client::runWithEnv(env_command);
    if (!code) {
      std::fprintf(stderr, "%s\n", code.error().text().c_str());
      return 1;
    }
    return *code;
  }
  if (!env_command.empty()) {
    std::fprintf(stderr, "%s\n", CLI::ExtrasError(env_command).what());
    return 1;
  }
  return 0;
}

}  // namespace brelvox::cmd
