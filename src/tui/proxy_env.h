#pragma once
// The proxy environment block: how the player points an AI coding agent at
// the local proxy. A "Quick Start" box with the one launch command, and on
// request every environment setting, as PowerShell assignments or as the two
// environment scripts the proxy session wrote; the same lines as plain text
// for the clipboard. Drawn on the live match screen and in the live view of
// `challenge proxy`.

#include <string>
#include <string_view>
#include <vector>

namespace brelvox::tui {

struct ProxyEnvironmentView {
  std::string ProxyAddr{};        // listening address, with or without a scheme
  std::string CACertPath{};       // the proxy's CA certificate; empty when unknown
  std::string ExtraCACertPath{};  // extra bundle for Node-based agents; empty when none
  std::string EnvFilePath{};      // the ".bat" script (its ".ps1" twin beside it); empty when none
  std::string Profile{};          // empty for the default profile
};

// "brelvox[ --profile <profile>] --env <agent>".
std::string ProxyAgentCommand(const ProxyEnvironmentView& view, std::string_view agent);
// The export lines joined by newlines, without a trailing newline.
std::string ProxyEnvClipboardText(const ProxyEnvironmentView& view);
// The styled block; `expanded` lists every line, `copied` adds the copy
// confirmation. Every part ends with a newline. Without `with_names` the
// expanded block leaves out the list of variable names the lines set, for a
// screen too short to hold it.
std::string RenderProxyEnvBlock(const ProxyEnvironmentView& view, bool expanded, bool copied,
                                bool with_names = true);

// The lines the player runs: the two script lines for a ".bat" script, a
// "source" line for any other script, else the PowerShell assignments.
// Paths and values that need it are quoted for the shell they are meant for.
std::vector<std::string> proxyEnvExportLines(const ProxyEnvironmentView& view);
// The address with "http://" in front unless it has an http(s) scheme.
std::string proxyHTTPBase(std::string_view addr);
// "localhost,127.0.0.1,::1", or empty when the active agent registry routes
// any local proxy port (then loopback must go through the proxy too).
std::string envLoopbackNoProxyValue();

}  // namespace brelvox::tui
