#include "taskgen/test_generation.h"

#include <fmt/format.h>

#include "base/json.h"
#include "taskgen/go_check.h"
#include "taskgen/provider_error.h"
#include "taskgen/task_answers.h"
#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {
namespace {

constexpr std::string_view kHTTPTestSystemPrompt = R"(You are a test engineer writing integration tests for a REST API server. Write the tests as Go test files that use only the standard library packages testing, net/http and encoding/json (plus other standard library packages where needed). The server runs locally; its base URL is in the TEST_SERVER_URL environment variable.

Rules:
- One test function per endpoint or scenario; cover positive and negative cases.
- Check status codes, the structure of response bodies and their values, business logic and edge cases.
- Use subtests (t.Run) where useful; keep tests independent of each other; give them descriptive names.
- The code must compile: import every package you use and nothing you do not use.
- Use only the standard status constants for 200, 201, 400, 404, 409 and 500 (http.StatusOK, http.StatusCreated, http.StatusBadRequest, http.StatusNotFound, http.StatusConflict, http.StatusInternalServerError); never invent others.
- Do not use packages outside the Go standard library.

Answer with exactly this JSON structure:
{"test_files": [{"filename": "api_test.go", "content": "package apitest\n\nimport (\n\t\"net/http\"\n\t\"os\"\n\t\"testing\"\n)\n\nfunc TestHealth(t *testing.T) {\n\tresp, err := http.Get(os.Getenv(\"TEST_SERVER_URL\") + \"/items\")\n\tif err != nil {\n\t\tt.Fatal(err)\n\t}\n\tdefer resp.Body.Close()\n\tif resp.StatusCode != http.StatusOK {\n\t\tt.Fatalf(\"status %d\", resp.StatusCode)\n\t}\n}\n"}]})";

constexpr std::string_view kWebTestSystemPrompt = R"(You are a test engineer writing smoke tests for browser app submissions. Write Go test files that check the app served over HTTP at the base URL in the TEST_SERVER_URL environment variable. Use only the Go standard library. Fetch the root page and the local static assets the checks need, check for HTTP 200, and check that the required DOM/test hook strings or stable markers appear in the HTML, JS or CSS. No browser automation and no packages outside the standard library; the code must compile with Go 1.24.

Answer with exactly this JSON structure:
{"test_files": [{"filename": "web_smoke_test.go", "content": "package apitest\n\nimport \"testing\"\n\nfunc TestRootPage(t *testing.T) {}\n"}]})";

constexpr std::string_view kStdioTestSystemPrompt = R"(You are a test engineer creating test cases for an algorithmic problem: pairs of an input and its expected output. Include simple cases, edge cases and stress cases, 10-20 in total, with boundary conditions and at least 2-3 large inputs. Every input and every expected output ends with a line feed.

Answer with exactly this JSON structure:
{"test_cases": [{"input": "3\n1 2 3\n", "expected": "6\n"}, {"input": "1\n5\n", "expected": "5\n"}]})";

std::string httpTestRequest(std::string_view taskMD) {
  return fmt::format(
      "Generate comprehensive integration tests for the following REST API task:\n\n{}\n\n"
      "Test:\n"
      "- every endpoint, with success and error cases\n"
      "- input validation: missing fields, invalid types, boundary values\n"
      "- the business rules\n"
      "- data persistence: create, then retrieve\n"
      "- edge cases: duplicate ids, not found, empty collections\n\n"
      "The server's base URL is in the environment variable TEST_SERVER_URL (a local address with a port); "
      "use it for all requests.",
      taskMD);
}

std::string webTestRequest(std::string_view taskMD) {
  return fmt::format(
      "Generate smoke tests for this browser web app task:\n\n{}\n\n"
      "The tests should verify that:\n"
      "- the app serves an HTML page at TEST_SERVER_URL + \"/\"\n"
      "- the required DOM hooks and visible app markers exist\n"
      "- the base HTML needs no remote CDN or network-only assets where practical\n"
      "- at least one deterministic state marker or local data reference from the task is present",
      taskMD);
}

std::string stdioTestRequest(std::string_view taskMD) {
  return fmt::format(
      "Generate comprehensive test cases for the following problem:\n\n{}\n\n"
      "Create 10-20 test cases covering:\n"
      "- basic functionality (simple inputs)\n"
      "- edge cases (empty, single element, boundaries)\n"
      "- large inputs (stress tests for performance)\n"
      "- corner cases specific to this problem",
      taskMD);
}

TestFiles filesOf(const testGenJSON& answer) {
  TestFiles files;
  for (const auto& f : answer.TestFiles) files[f.Filename] = f.Content;
  return files;
}

}  // namespace

Result<TestFiles> generateHTTPTests(const Context& ctx, const JSONClient& client, std::string_view taskMD) {
  const std::string request = httpTestRequest(taskMD);
  std::string complaint;
  constexpr int kAttempts = 2;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::string prompt = request;
    if (attempt > 1) {
      log().info("retrying test generation after compile failure", {{"attempt", attempt}});
      prompt += "\n\nIMPORTANT: The previous attempt failed to compile with these errors:\n";
      prompt += complaint;
      prompt += "\n\nFix ALL compilation errors. Make sure every package is imported and only valid Go identifiers "
                "are used.";
    }
    auto answer = client.ChatJSON(ctx, kHTTPTestSystemPrompt, prompt);
    if (!answer) return fail(wrap(answer.error(), "generate tests (attempt {})", attempt));
    auto decoded = decodeTestGenJSON(*answer);
    if (!decoded) return fail(newProviderError("output_decode", "decode HTTP tests", decoded.error()));
    if (decoded->TestFiles.empty()) return fail(newProviderError("output_decode", "validate HTTP tests"));
    TestFiles files = filesOf(*decoded);
    auto checked = validateGoTests(ctx, files);
    if (!checked) return fail(checked.error());
    if (checked->empty()) {
      if (attempt > 1) log().info("test compilation succeeded on retry", {{"attempt", attempt}});
      return files;
    }
    log().warn("generated tests failed to compile", {{"attempt", attempt}, {"error_class", "validation"}});
    complaint = std::move(*checked);
  }
  return fail(newProviderError("validation", "validate HTTP tests", Error(complaint)));
}

Result<TestFiles> generateWebTests(const Context& ctx, const JSONClient& client, std::string_view taskMD) {
  auto answer = client.ChatJSON(ctx, kWebTestSystemPrompt, webTestRequest(taskMD));
  if (!answer) return fail(wrap(answer.error(), "generate web tests"));
  auto decoded = decodeTestGenJSON(*answer);
  if (!decoded) return fail(newProviderError("output_decode", "decode web tests", decoded.error()));
  if (decoded->TestFiles.empty()) return fail(newProviderError("output_decode", "validate web tests"));
  TestFiles files = filesOf(*decoded);
  auto checked = validateGoTests(ctx, files);
  if (!checked) return fail(checked.error());
  if (!checked->empty()) return fail(newProviderError("validation", "validate web tests", Error(*checked)));
  return files;
}

Result<TestFiles> generateStdioTests(const Context& ctx, const JSONClient& client, std::string_view taskMD) {
  auto answer = client.ChatJSON(ctx, kStdioTestSystemPrompt, stdioTestRequest(taskMD));
  if (!answer) return fail(wrap(answer.error(), "generate stdio tests"));
  auto decoded = decodeStdioTestGenJSON(*answer);
  if (!decoded) return fail(newProviderError("output_decode", "decode stdio tests", decoded.error()));
  if (decoded->TestCases.empty()) return fail(newProviderError("output_decode", "validate stdio tests"));
  json::Writer w(true);
  w.begin_array();
  for (const auto& c : decoded->TestCases) {
    w.begin_object().member("input", c.Input).member("expected", c.Expected).end_object();
  }
  w.end_array();
  std::string text = w.take();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return TestFiles{{"test_cases.json", std::move(text)}};
}

}  // namespace brelvox::taskgen
