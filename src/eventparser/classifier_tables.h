#pragma once
// Everything the classifiers read and never change: the patterns, the
// summary tables, the four tool catalogs and their union, and the marker
// texts. Built once; a fault in one of the lists stops start-up.

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eventparser/patterns.h"
#include "eventparser/tool_catalog.h"
#include "eventparser/tool_summary.h"

namespace brelvox::eventparser {

// A reply that starts with one of these is the agent talking to itself.
inline constexpr std::array<std::string_view, 1> internalAssistantPrefixes{"<is_displaying_contents>"};
// A user message that starts with one of these was written by the agent.
inline constexpr std::array<std::string_view, 3> systemPromptPrefixes{"[SUGGESTION MODE:", "[SYSTEM:",
                                                                      "[INSTRUCTIONS:"};
// A shorter user message (trimmed, in characters) may be automated.
inline constexpr std::size_t minUserContentLen = 5;

struct ClassifierTables {
  Patterns patterns;

  ToolSummarySpecs claudeToolSummarySpecs;
  ToolSummarySpecs codexToolSummarySpecs;
  ToolSummarySpecs openCodeToolSummarySpecs;
  ToolSummarySpecs antigravityToolSummarySpecs;
  ToolSummarySpecs passthroughToolSummarySpecs;

  ToolCatalog claudeToolCatalog;
  ToolCatalog codexToolCatalog;
  ToolCatalog openCodeToolCatalog;
  ToolCatalog antigravityToolCatalog;
  // The four catalogs, in the order they were built.
  std::array<const ToolCatalog*, 4> registeredToolCatalogs{};
  std::set<std::string, std::less<>> allBuiltinTools;
};

// Builds the tables from the lists of this package.
Result<std::shared_ptr<const ClassifierTables>> buildClassifierTables();
// The tables of the process, built on the first call (from any thread); every
// call gives the same tables, or the same fault.
const Result<std::shared_ptr<const ClassifierTables>>& classifierTables();

}  // namespace brelvox::eventparser
