#include "eventparser/mcp_tool_name.h"

#include <vector>

#include <fmt/format.h>

namespace brelvox::eventparser {
namespace {

// s cut at sep into at most n parts, the last keeping any further separators.
std::vector<std::string_view> split_n(std::string_view s, std::string_view sep, std::size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

bool isMCPToolName(std::string_view name) { return name.starts_with("mcp__") || name.starts_with("mcp/"); }

MCPToolName parseMCPToolName(std::string_view tool_name) {
  if (tool_name.starts_with("mcp/")) {
    std::string_view rest = tool_name.substr(4);
    auto parts = split_n(rest, "/", 2);
    if (parts.size() == 2) {
      return {std::string(parts[0]), std::string(parts[1]), fmt::format("mcp/{}: {}", parts[0], parts[1])};
    }
    if (!rest.empty()) return {std::string(rest), "", fmt::format("mcp/{}", rest)};
  }
  auto parts = split_n(tool_name, "__", 3);
  if (parts.size() == 2) return {std::string(parts[1]), "", fmt::format("mcp/{}", parts[1])};
  if (parts.size() == 3) {
    return {std::string(parts[1]), std::string(parts[2]), fmt::format("mcp/{}: {}", parts[1], parts[2])};
  }
  return {"", "", std::string(tool_name)};
}

}  // namespace brelvox::eventparser
