#pragma once
// Command tree of the brelvox executable.

namespace brelvox::cmd {

// Parses the arguments, runs the chosen command and returns the exit code. A
// command's error is printed once to standard error.
int run_main(int argc, char** argv);

}  // namespace brelvox::cmd
