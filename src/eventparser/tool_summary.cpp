#include "eventparser/tool_summary.h"

#include "eventparser/summary_text.h"

namespace brelvox::eventparser {

ToolSummarySpecs mergeToolSummarySpecs(std::initializer_list<const ToolSummarySpecs*> groups) {
  ToolSummarySpecs merged;
  for (const ToolSummarySpecs* g : groups) {
    for (const auto& [tool, entry] : *g) merged.insert_or_assign(tool, entry);
  }
  return merged;
}

ToolSummary summarizeTool(const ToolSummarySpecs& specs, std::string_view tool_name, const ToolArguments& args) {
  auto it = specs.find(tool_name);
  if (it == specs.end()) return {};
  const ToolSummarySpec& entry = it->second;
  for (const std::string& key : entry.keys) {
    std::string value = args.string(key);
    if (value.empty()) continue;
    if (entry.path) {
      value = shortenPath(value);
    } else if (entry.max > 0) {
      value = truncate(value, entry.max);
    }
    return {entry.prefix + value, true};
  }
  return {entry.fallback, true};
}

}  // namespace brelvox::eventparser
