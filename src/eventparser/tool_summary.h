#pragma once
// One-line summaries of built-in tool calls, from tables keyed by the tool
// name exactly as the agent reports it.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "eventparser/tool_arguments.h"

namespace brelvox::eventparser {

struct ToolSummarySpec {
  std::string prefix;
  // Arguments tried in order; the first non-empty text is the value.
  std::vector<std::string> keys;
  // The summary when no key gives a value.
  std::string fallback;
  // The longest value kept, in characters (0: no limit).
  std::size_t max = 0;
  // The value is a file path, shortened rather than cut.
  bool path = false;
};

using ToolSummarySpecs = std::map<std::string, ToolSummarySpec, std::less<>>;

// One table of the groups; an entry of a later group replaces the entry of
// the same tool in an earlier one.
ToolSummarySpecs mergeToolSummarySpecs(std::initializer_list<const ToolSummarySpecs*> groups);

struct ToolSummary {
  std::string text;
  bool found = false;  // the table has an entry for the tool
};
ToolSummary summarizeTool(const ToolSummarySpecs& specs, std::string_view tool_name, const ToolArguments& args);

}  // namespace brelvox::eventparser
