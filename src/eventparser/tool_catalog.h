#pragma once
// One agent's catalog of built-in tools.

#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eventparser/event.h"

namespace brelvox::eventparser {

// Maps a tool name as an agent reports it to the catalog's form of it.
using NameNormalizer = std::string (*)(std::string_view);
// Surrounding white space removed, then lower case.
std::string trimLowerToolName(std::string_view name);
// Surrounding white space removed.
std::string trimToolName(std::string_view name);

class ToolCatalog {
 public:
  ToolCatalog() = default;

  const std::string& name() const { return name_; }
  const std::set<std::string, std::less<>>& builtins() const { return builtins_; }

  // The name in the catalog's form (itself when the catalog has no normaliser).
  std::string normalized(std::string_view name) const;
  // "mcp" for an MCP name (before the catalog is asked, so an MCP name is
  // never built in), "builtin" for a name in the catalog, else "unknown"
  // (also for a name that normalises to "").
  std::string_view classify(std::string_view name) const;

 private:
  friend Result<ToolCatalog> newToolCatalog(std::string name, NameNormalizer normalize,
                                            std::initializer_list<std::string_view> tools);
  std::string name_;
  NameNormalizer normalize_ = nullptr;
  std::set<std::string, std::less<>> builtins_;
};

// A catalog of the tools given; an empty name or one that repeats after
// normalisation is a fault of the list, named in the error.
Result<ToolCatalog> newToolCatalog(std::string name, NameNormalizer normalize,
                                   std::initializer_list<std::string_view> tools);

// Every name of every catalog, matched as it stands.
std::set<std::string, std::less<>> deriveBuiltinUnion(std::span<const ToolCatalog* const> catalogs);

}  // namespace brelvox::eventparser
