#pragma once
// Shell completion scripts for bash, zsh, fish and PowerShell, generated from
// the command tree: the sub-commands and flags of every command, with their
// help texts where the shell shows them. After a flag that takes a value, and
// for positional arguments, the shell's own file completion applies.

#include <string>

#include <CLI/CLI.hpp>

#include "cmd/client/command_actions.h"

namespace brelvox::cmd {

std::string bashCompletion(const CLI::App& root);
std::string zshCompletion(const CLI::App& root);
std::string fishCompletion(const CLI::App& root);
std::string powershellCompletion(const CLI::App& root);

// `completion` with one sub-command per shell, each printing its script.
CLI::App* newCompletionCmd(CLI::App& root, CommandActions& actions);

}  // namespace brelvox::cmd
