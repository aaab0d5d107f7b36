#include "eventparser/tool_catalog.h"

#include "base/text.h"
#include "eventparser/mcp_tool_name.h"

namespace brelvox::eventparser {

std::string trimLowerToolName(std::string_view name) { return to_lower_unicode(trim_space(name)); }
std::string trimToolName(std::string_view name) { return std::string(trim_space(name)); }

std::string ToolCatalog::normalized(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

std::string_view ToolCatalog::classify(std::string_view name) const {
  const std::string key = normalized(name);
  if (key.empty()) return ToolCategoryUnknown;
  if (isMCPToolName(key)) return ToolCategoryMCP;
  if (builtins_.contains(key)) return ToolCategoryBuiltin;
  return ToolCategoryUnknown;
}

Result<ToolCatalog> newToolCatalog(std::string name, NameNormalizer normalize,
                                   std::initializer_list<std::string_view> tools) {
  ToolCatalog c;
  c.name_ = std::move(name);
  c.normalize_ = normalize;
  for (std::string_view tool : tools) {
    std::string key = c.normalized(tool);
    if (key.empty()) return failf("eventparser: empty tool in {} catalog", c.name_);
    if (!c.builtins_.insert(std::move(key)).second) {
      return failf("eventparser: duplicate tool {} in {} catalog", tool, c.name_);
    }
  }
  return c;
}

std::set<std::string, std::less<>> deriveBuiltinUnion(std::span<const ToolCatalog* const> catalogs) {
  std::set<std::string, std::less<>> all;
  for (const ToolCatalog* c : catalogs) all.insert(c->builtins().begin(), c->builtins().end());
  return all;
}

}  // namespace brelvox::eventparser
