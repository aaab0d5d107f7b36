#include "judge/stage_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelvox::judge {
namespace {

using nlohmann::ordered_json;

TEST(StageTexts, ChecklistChoosesTheErrorHandlingLineByTrimmedLowerCasedTaskType) {
  const auto generic = v2ReviewCategoryChecklist("unknown")[1];
  EXPECT_TRUE(generic.starts_with("error_handling: check only real input")) << generic;
  struct Case {
    std::string taskType;
    std::string start;
  } cases[] = {
      {"web", "error_handling: check actual browser inputs"},
      {" WEB\t", "error_handling: check actual browser inputs"},
      {"http", "error_handling: check actual HTTP request parsing"},
      {" HTTP ", "error_handling: check actual HTTP request parsing"},
      {"stdio", "error_handling: check actual stdin/input parsing"},
      {"Algorithm", "error_handling: check actual stdin/input parsing"},
      {"", generic},
      {"unknown", generic},
      {"cli", generic},
      {"h t t p", generic},
  };
  const auto reference = v2ReviewCategoryChecklist("http");
  for (const auto& c : cases) {
    const auto lines = v2ReviewCategoryChecklist(c.taskType);
    EXPECT_TRUE(lines[1].starts_with(c.start)) << "[" << c.taskType << "] " << lines[1];
    EXPECT_EQ(lines[0], reference[0]);
    EXPECT_EQ(lines[2], reference[2]);
    EXPECT_EQ(lines[3], reference[3]);
  }
  EXPECT_TRUE(reference[0].starts_with("structure: "));
  EXPECT_TRUE(reference[2].starts_with("readability: "));
  EXPECT_TRUE(reference[3].starts_with("best_practices: "));
}

TEST(StageTexts, InstructionsArePlainLines) {
  for (std::string_view text : {v2ReviewExtractionInstruction(), v2ReviewRelationAddition(),
                                v2ReviewRelationBatchAddition(), v2ReviewVerificationInstruction(),
                                v2ReviewAggregationInstruction()}) {
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << text;
  }
  const std::string_view aggregation = v2ReviewAggregationInstruction();
  for (std::string_view level : {"critical = 20", "poor = 40", "adequate = 60", "good = 80", "excellent = 95"}) {
    EXPECT_NE(aggregation.find(level), std::string_view::npos) << level;
  }
}

// Every object of a schema closed and typed; returns the number of objects.
int checkClosed(const ordered_json& node, const std::string& path) {
  int objects = 0;
  if (node.is_object()) {
    if (node.contains("properties")) {
      ++objects;
      EXPECT_EQ(node.value("type", ""), "object") << path;
      EXPECT_EQ(node.value("additionalProperties", true), false) << path;
      for (const auto& name : node.at("required")) EXPECT_TRUE(node.at("properties").contains(name)) << path << name;
    }
    for (const auto& [k, v] : node.items()) objects += checkClosed(v, path + "/" + k);
  } else if (node.is_array()) {
    for (const auto& v : node) objects += checkClosed(v, path);
  }
  return objects;
}

TEST(StageTexts, PromptSchemasAreClosedJSONSchemaIndentedByTwoSpaces) {
  struct Case {
    std::string_view text;
    std::string list;
    int objects;
  } cases[] = {{v2ReviewExtractionPromptSchema(), "items", 3},
               {v2ReviewVerificationPromptSchema(), "verdicts", 2},
               {v2ReviewAggregationPromptSchema(), "assessments", 2}};
  for (const auto& c : cases) {
    auto doc = ordered_json::parse(c.text);
    EXPECT_EQ(checkClosed(doc, ""), c.objects) << c.list;
    EXPECT_EQ(doc["required"], ordered_json::array({c.list}));
    EXPECT_EQ(doc["properties"][c.list]["type"], "array");
    // Two-space indentation: every line steps in or out by one level at most.
    std::size_t previous = 0;
    std::size_t start = 0;
    while (start <= c.text.size()) {
      auto end = c.text.find('\n', start);
      if (end == std::string_view::npos) end = c.text.size();
      const auto line = c.text.substr(start, end - start);
      const auto indent = line.find_first_not_of(' ');
      EXPECT_EQ(indent % 2, 0u) << line;
      EXPECT_LE(indent, previous + 2) << line;
      previous = indent;
      start = end + 1;
    }
  }

  const auto extraction = ordered_json::parse(v2ReviewExtractionPromptSchema());
  const auto& item = extraction["properties"]["items"]["items"];
  EXPECT_EQ(extraction["properties"]["items"]["maxItems"], 32);
  EXPECT_EQ(item["required"], ordered_json::parse(R"(["id","kind","category","locations","reason","confidence"])"));
  EXPECT_EQ(item["properties"]["id"]["pattern"], "^[A-Za-z0-9_.:-]+$");
  EXPECT_EQ(item["properties"]["id"]["maxLength"], 64);
  EXPECT_EQ(item["properties"]["locations"]["maxItems"], 4);
  EXPECT_EQ(item["properties"]["locations"]["items"]["properties"]["quote"]["maxLength"], 2048);
  EXPECT_EQ(item["properties"]["symbol"]["maxLength"], 160);
  EXPECT_EQ(item["properties"]["reason"]["maxLength"], 1024);

  const auto verification = ordered_json::parse(v2ReviewVerificationPromptSchema());
  const auto& verdict = verification["properties"]["verdicts"]["items"];
  EXPECT_EQ(verdict["required"], ordered_json::parse(R"(["id","verdict"])"));
  EXPECT_EQ(verdict["properties"]["reason_code"]["enum"].size(), 8u);

  const auto aggregation = ordered_json::parse(v2ReviewAggregationPromptSchema());
  const auto& assessments = aggregation["properties"]["assessments"];
  EXPECT_EQ(assessments["minItems"], 4);
  EXPECT_EQ(assessments["maxItems"], 4);
  EXPECT_EQ(assessments["items"]["properties"]["level"]["enum"],
            ordered_json::parse(R"(["critical","poor","adequate","good","excellent"])"));
  EXPECT_EQ(assessments["items"]["properties"]["evidence_ids"]["items"]["pattern"], "^[A-Za-z0-9_.:-]+$");
}

TEST(StageTexts, RelationBatchPromptSchemaIsOneExampleLine) {
  const std::string_view text = v2ReviewRelationBatchPromptSchema();
  EXPECT_EQ(text.find('\n'), std::string_view::npos);
  const auto example = ordered_json::parse(text);
  EXPECT_EQ(example.dump(), text);  // compact, keys in this order
  const auto& group = example["groups"].at(0);
  EXPECT_EQ(group["relation_id"], "relation-0001");
  const auto& item = group["items"].at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : item.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "category", "severity", "locations", "symbol", "reason",
                                            "confidence"}));
  EXPECT_EQ(item["severity"], "critical|major|minor or omitted for strengths");
  EXPECT_EQ(item["locations"].at(0)["quote"], "exact source quote");
}

}  // namespace
}  // namespace brelvox::judge
