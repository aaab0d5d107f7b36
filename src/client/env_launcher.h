#pragma once
// `brelvox --env [command...]`: runs an agent inside the proxy environment of
// a session of the same profile that is already running, by reading back the
// environment script that session wrote. Without a command the script is
// printed. For a command that names an agent manifest the launcher adds the
// manifest's launch arguments, announces the agent to the session's event
// bridge before the start, and for the Cursor agent decodes its stream-JSON
// output into events posted to that bridge.
//
// The child shares our terminal and process group and gets no cancellation:
// its exit code (128 + N when signal N ended it) becomes ours.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentmanifest/manifest.h"
#include "base/error.h"

namespace brelvox::client {

// Script variables, name to value; a later line overrides an earlier one.
using EnvVars = std::map<std::string, std::string>;

// Where the launcher reads and writes; the child's standard streams too.
struct EnvLaunchStreams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// The whole launcher: reads the current profile's script and prints it (no
// args) or runs args with it. Returns the exit code the process should end
// with (the child's), or an error for the root command to print (exit 1).
Result<int> runWithEnv(const std::vector<std::string>& args, const EnvLaunchStreams& io = {});

// Runs args (command first) with vars. Returns the child's exit code, or an
// error when it could not be resolved, started or its output not passed on.
Result<int> runEnvProcess(const std::vector<std::string>& args, const EnvVars& vars, const EnvLaunchStreams& io);

// The script's variables by the reading rule of the environment scripts.
EnvVars parseEnvExports(std::string_view text);

// base (NAME=value entries) without any entry whose name vars sets or that
// is BRELVOX_EVENT_URL / BRELVOX_EVENT_TOKEN, and with each inherited name
// once (its first entry, the one a C library lookup sees), followed by vars
// but the event-bridge pair in byte order of their names.
std::vector<std::string> envForWrappedCommand(const std::vector<std::string>& base, const EnvVars& vars);

// The several-line error for a known agent whose command is not installed.
Error missingManifestCommandError(std::string_view requested, std::string_view resolved, std::string_view agent_name,
                                  const agentmanifest::Manifest& manifest);

using CommandLookup = std::function<Result<std::string>(std::string_view)>;
// Paths of installed commands under the name the player typed (never run).
std::vector<std::string> originalCommandSuggestions(std::string_view name, std::string_view goos,
                                                    const CommandLookup& lookup);

// Print mode ("--print" or "-p") and "--output-format stream-json" (or
// "--output-format=stream-json") are both among args.
bool cursorStreamInvocation(const std::vector<std::string>& args);

}  // namespace brelvox::client
