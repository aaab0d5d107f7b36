#pragma once
// An agent manifest: one AI coding agent the client knows how to observe (its
// command, the wire format of its model traffic, the hosts and paths the proxy
// opens for it, the proxy variables and launch arguments, auxiliary-call
// markers and the diagnostic command line).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brelvox::agentmanifest {

// The wire format of an agent's model traffic; exactly six values are valid,
// compared case-sensitively.
using Format = std::string;
inline constexpr std::string_view FormatAnthropic = "anthropic";
inline constexpr std::string_view FormatOpenAIResponses = "openai-responses";
inline constexpr std::string_view FormatChat = "chat";
inline constexpr std::string_view FormatGemini = "gemini";
inline constexpr std::string_view FormatAntigravity = "antigravity";
inline constexpr std::string_view FormatCursor = "cursor";
// Whether format is one of the six.
bool Valid(std::string_view format);

// The layer a manifest's current content comes from.
using Source = std::string;
inline constexpr std::string_view SourceBuiltin = "builtin";
inline constexpr std::string_view SourceLocal = "local";
inline constexpr std::string_view SourceServer = "server";
// "builtin" and "server" are trusted; "local" (the user's file) is not.
bool Trusted(std::string_view source);

struct Manifest {
  std::string Name;                          // registry key, case-sensitive; required
  std::string Binary;                        // empty: Name
  std::string Format;                        // required, one of the six
  std::vector<std::string> Hosts;            // suffix-matched; at least one
  std::vector<std::string> ExactHosts;       // matched only when equal
  std::vector<std::string> ExtraPaths;       // request-path fragments of this format
  std::vector<std::string> BaseURLEnv;       // variables pointed at the proxy
  std::string BaseURLSuffix;                 // appended to the proxy address there
  std::vector<std::string> EnvArgs;          // launcher arguments, references expanded
  std::vector<std::int64_t> LocalProxyPorts; // loopback ports of this format, 1..65535
  std::vector<std::string> AuxPromptMarkers; // system-prompt fragments of auxiliary calls
  std::vector<std::string> CheckCmd;         // diagnostic turn; "{prompt}" is replaced
  std::string Source;                        // set by Merge; never in JSON

  bool operator==(const Manifest&) const = default;

  // Binary, or Name when Binary is empty.
  const std::string& BinaryName() const { return Binary.empty() ? Name : Binary; }

  // The first failing check: blank name, unknown format, no host, a port
  // outside 1..65535.
  Status Validate() const;

  // CheckCmd with every "{prompt}" replaced by prompt; none when CheckCmd is
  // empty.
  std::optional<std::vector<std::string>> CheckArgs(std::string_view prompt) const;

  // EnvArgs with shell-style references ($NAME, ${NAME}) expanded from vars.
  // Only variables listed in BaseURLEnv, not named BRELVOX_EVENT_*, and with
  // a non-empty value may be referenced; any other reference fails the call,
  // so the event-bridge credentials never reach the agent's command line.
  Result<std::vector<std::string>> EnvLaunchArgs(const std::map<std::string, std::string>& vars) const;
};

// Writes the manifest as a JSON object: members in declaration order, every
// empty member but "name" and "format" left out; Source is never written.
void WriteManifest(json::Writer& w, const Manifest& m);
// The manifest as one compact JSON object.
std::string EncodeManifest(const Manifest& m);

// Reads one manifest object leniently: unknown members ignored, names matched
// exactly else case-insensitively, null counts as absent; a member of the
// wrong type fails. Source stays empty. Nothing is validated.
Result<Manifest> ReadManifest(const json::Value& v, const std::string& path);

}  // namespace brelvox::agentmanifest
