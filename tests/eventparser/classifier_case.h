#pragma once
// One row of a classifier table: an event and the fields expected of its
// classification.

#include <gtest/gtest.h>

#include <string>

#include "eventparser/event.h"

namespace brelvox::eventparser::test {

struct Want {
  std::string kind;
  std::string category;
  std::string tool;
  std::string summary;
  bool automated = false;
};

struct Row {
  std::string name;
  RawEvent event;
  Want want;
};

inline void expectRow(const ParsedEvent& pe, const Row& row) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(pe.Raw.EventKind, row.want.kind.empty() ? row.event.EventKind : row.want.kind);
  EXPECT_EQ(pe.ToolCategory, row.want.category);
  EXPECT_EQ(pe.ToolName, row.want.tool);
  EXPECT_EQ(pe.Summary, row.want.summary);
  EXPECT_EQ(pe.IsAutomated, row.want.automated);
}

}  // namespace brelvox::eventparser::test
