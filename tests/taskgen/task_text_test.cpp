#include "taskgen/task_text.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace brelvox::taskgen {
namespace {

using testing::expectGolden;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

taskSpecJSON httpAnswer(std::string_view text) {
  auto t = decodeTaskSpecJSON(text);
  EXPECT_TRUE(t) << t.error().text();
  return t ? *t : taskSpecJSON{};
}

constexpr std::string_view kHTTPAnswer = R"({
  "title": "Library Loans",
  "description": "Track books & loans.",
  "difficulty": "medium",
  "estimated_minutes": 45,
  "data_models": [
    {"name": "Book", "fields": [
      {"name": "id", "type": "string", "description": "Unique id", "required": true},
      {"name": "note", "type": "string", "description": "Free text"}]}
  ],
  "endpoints": [
    {"method": "POST", "path": "/books", "description": "Create a book.",
     "request_body": {"title": "<string>", "copies": 1.0, "tags": []},
     "response_body": {},
     "status_codes": {"201": "Created", "400": "Invalid body"},
     "business_rules": ["Copies must be positive"]},
    {"method": "GET", "path": "/books", "description": "List books.", "request_body": null,
     "response_body": [ {"id": "b1"} ]}
  ],
  "business_rules": ["A member holds at most 3 loans"],
  "constraints": "one text instead of a list",
  "seed_data": [{"filename": "data/books.json", "description": "Initial books", "content": [1]}]
})";

TEST(TaskTextTest, RestAPITask) {
  auto md = renderTaskMD(httpAnswer(kHTTPAnswer), {"go", "python"});
  expectGolden("task_http.md", md);
  EXPECT_TRUE(has(md, "**Allowed languages for this task:** go, python\n\n"));
  EXPECT_TRUE(has(md, "| `id` | `string` | Yes | Unique id |\n"));
  EXPECT_TRUE(has(md, "| `note` | `string` | No | Free text |\n"));
  // The body as the model wrote it, re-indented; {} and null show nothing.
  EXPECT_TRUE(has(md, "**Request Body:**\n```json\n{\n  \"title\": \"<string>\",\n  \"copies\": 1.0,\n"
                      "  \"tags\": []\n}\n```\n\n"));
  EXPECT_TRUE(has(md, "**Response Body:**\n```json\n[\n  {\n    \"id\": \"b1\"\n  }\n]\n```\n\n"));
  EXPECT_EQ(md.find("**Response Body:**"), md.rfind("**Response Body:**"));
  EXPECT_EQ(md.find("**Request Body:**"), md.rfind("**Request Body:**"));
  EXPECT_FALSE(has(md, "## Constraints")) << "a text where a list belongs is skipped";
}

TEST(TaskTextTest, RestAPISectionsThatDoNotReadKeepOnlyTheirHeadings) {
  auto md = renderTaskMD(httpAnswer(R"({"title":"T","description":"D","endpoints":{"not":"a list"},
                                        "data_models":[{"name":3}]})"),
                         {});
  EXPECT_TRUE(has(md, "## Data Models\n\n## API Endpoints\n\n"));
  EXPECT_EQ(md.substr(md.size() - std::string_view("## API Endpoints\n\n").size()), "## API Endpoints\n\n");
  // No languages: the entry-point table is followed by one blank line, then
  // the runtime block.
  EXPECT_TRUE(has(md, "| PHP | `index.php` | `php -S 0.0.0.0:PORT -t .` |\n\n## Runtime Compatibility"));
  EXPECT_FALSE(has(md, "Allowed languages"));
}

TEST(TaskTextTest, AlgorithmicTask) {
  auto t = decodeStdioSpecJSON(R"({
    "title": "Range Sums", "description": "Answer range queries.", "difficulty": "hard",
    "estimated_minutes": 20, "input_format": "N then N numbers", "output_format": "One line per query",
    "constraints": "1 <= N <= 10^5",
    "examples": [
      {"input": "3\n1 2 3\n", "output": "6\n", "explanation": "1+2+3"},
      {"input": "1\n5", "output": "5", "explanation": ""}
    ]})");
  ASSERT_TRUE(t) << t.error().text();
  auto md = renderStdioTaskMD(*t, {"go"});
  expectGolden("task_stdio.md", md);
  EXPECT_TRUE(has(md, "**Input:**\n```\n3\n1 2 3\n```\n\n"));
  // Without a final line feed the closing fence would join the last line.
  EXPECT_TRUE(has(md, "**Input:**\n```\n1\n5\n```\n\n**Output:**\n```\n5\n```\n\n### ") ||
              md.ends_with("**Output:**\n```\n5\n```\n\n"));
  EXPECT_EQ(md.find("**Explanation:**"), md.rfind("**Explanation:**"));

  stdioSpecJSON untitled;
  untitled.Title = "T";
  auto bare = renderStdioTaskMD(untitled, {});
  EXPECT_TRUE(bare.ends_with("## Input Format\n\n\n\n## Output Format\n\n\n\n"));
}

TEST(TaskTextTest, BrowserAppTask) {
  auto t = decodeWebSpecJSON(R"({
    "title": "Memory Game", "description": "Flip cards.", "difficulty": "easy", "estimated_minutes": 30,
    "app_type": "game",
    "core_requirements": ["Show a 4x4 grid"], "interaction_requirements": [],
    "state_requirements": ["Count moves"], "ui_requirements": ["Show the score"],
    "test_hooks": [{"name": "Board", "selector": "#board", "description": "The grid"}],
    "seed_files": [{"filename": "src/cards.json", "description": "Card faces"}]})");
  ASSERT_TRUE(t) << t.error().text();
  auto md = renderWebTaskMD(*t, {"javascript"});
  expectGolden("task_web.md", md);
  EXPECT_FALSE(has(md, "## Interaction Requirements"));
  EXPECT_TRUE(has(md, "## Core Requirements\n\n- Show a 4x4 grid\n\n## State Requirements\n\n- Count moves\n\n"
                      "## UI Requirements\n\n"));
  EXPECT_FALSE(has(md, "CRITICAL"));

  t->AppType.clear();
  auto plain = renderWebTaskMD(*t, {});
  EXPECT_FALSE(has(plain, "**App Type:**"));
  EXPECT_TRUE(has(plain, "minutes  \n**Type:** Browser web app  \n\n"));
}

}  // namespace
}  // namespace brelvox::taskgen
