#pragma once
// Tool names of MCP servers: "mcp__<server>__<tool>" or "mcp/<server>/<tool>".

#include <string>
#include <string_view>

namespace brelvox::eventparser {

bool isMCPToolName(std::string_view name);

struct MCPToolName {
  std::string server;
  std::string tool;
  std::string summary;  // "mcp/<server>: <tool>", "mcp/<server>", or the name itself
};
MCPToolName parseMCPToolName(std::string_view tool_name);

}  // namespace brelvox::eventparser
