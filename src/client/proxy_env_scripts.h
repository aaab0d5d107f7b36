#pragma once
// The two proxy environment scripts of a profile (cmd.exe ".bat" and
// PowerShell ".ps1") that point an agent's shell at a running proxy, the rule
// by which other processes read them back, and the per-profile places of the
// scripts and of the proxy's certificate authority.
//
// The scripts live at fixed names in the system's temporary directory, a
// place other users can write to. So they are replaced through a temporary
// file renamed over the target (never written through an existing name), a
// target that is not a regular file of ours is refused, and readers accept
// only a regular file of ours that nobody else can write.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentmanifest/registry.h"
#include "base/error.h"

namespace brelvox::client {

// <tmp>/brelvox-env[-<profile>].bat and .ps1 for the active Profile();
// <tmp> is TMPDIR, else /tmp.
std::string EnvFilePath();
std::string EnvFilePS1Path();
// $HOME/.brelvox/mitm-ca[-<profile>]; "" when HOME is unset or empty.
std::string mitmCADir();

// The command that runs an agent under the proxy's environment:
// "brelvox[ --profile <profile>] --env <agent>".
std::string envAgentCommand(std::string_view profile, std::string_view agent);

// What the scripts point at.
struct ProxyEnvironment {
  std::string Addr;             // host:port of the proxy
  std::string CACertPath;       // combined bundle (system roots + proxy CA)
  std::string ExtraCACertPath;  // the proxy's CA alone
  std::string EventURL;         // event-bridge URL
  std::string EventToken;       // event-bridge bearer token
};

// The variables both scripts set, in their order (a name may repeat).
std::vector<std::pair<std::string, std::string>> proxyScriptVariables(const agentmanifest::Registry& registry,
                                                                      const ProxyEnvironment& env);

// The scripts' texts for a registry's base-URL bindings and local routes.
std::string envFileContentBat(const agentmanifest::Registry& registry, const ProxyEnvironment& env);
std::string envFileContentPS1(const agentmanifest::Registry& registry, const ProxyEnvironment& env,
                              std::string_view ps1_path);
// The same with the active registry and the current profile's .ps1 path.
std::string envFileContentBat(const ProxyEnvironment& env);
std::string envFileContentPS1(const ProxyEnvironment& env);

// Writes both scripts for the current profile (0600, through a temporary file
// renamed over the target). Failures are only logged. Returns the .bat path
// whether or not the writes succeeded.
std::string writeEnvFile(const std::string& addr, const std::string& ca_path, const std::string& extra_ca_path,
                         const std::string& event_url, const std::string& event_token);

// Replaces path's content with data, creating it with mode 0600: a temporary
// file in the same directory, flushed, then renamed over path. An existing
// path that is not a regular file owned by us is refused.
Status writePrivateFile(const std::string& path, std::string_view data);

// How reading a script back can go.
enum class ScriptReadError {
  kNone,
  kNotFound,  // nothing at the path
  kRefused,   // not a regular file of ours, or writable by group or others
  kIO,        // any other failure
};
struct ScriptRead {
  std::string data;
  ScriptReadError kind = ScriptReadError::kNone;
  std::string error;  // text of the failure, "" on success
  bool ok() const { return kind == ScriptReadError::kNone; }
};
// Reads path whole when it is a regular file (symlinks not followed) owned by
// us and not writable by group or others.
ScriptRead readOwnedEnvScript(const std::string& path);

// The reading rule: per line, one trailing CR dropped, white space trimmed,
// then a "export " or else "set " prefix (lower case only) removed; other
// lines skipped. Name before the first "=" (which must not come first), value
// after it as written. Pairs in file order, repeats kept.
std::vector<std::pair<std::string, std::string>> readEnvScriptEntries(std::string_view text);

}  // namespace brelvox::client
