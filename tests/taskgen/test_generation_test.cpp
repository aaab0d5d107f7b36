#include "taskgen/test_generation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "proxy/log_capture.h"
#include "scripted_client.h"
#include "support/fake_chat_server.h"
#include "support/scratch_env.h"
#include "taskgen/go_check.h"
#include "taskgen/provider_error.h"
#include "support/tool_skip.h"

namespace brelvox::taskgen {
namespace {

using proxy::testing::LogCapture;
using testing::ScriptedClient;

std::string filesAnswer(std::string_view name, std::string_view content) {
  return fmt::format(R"({{"test_files":[{{"filename":{},"content":{}}}]}})", json::quote(name), json::quote(content));
}

// An undefined name long enough that vet's complaint runs past the cut.
std::string brokenGo() {
  return "package apitest\n\nimport \"testing\"\n\nfunc TestBroken(t *testing.T) {\n\t_ = undefinedName" +
         std::string(600, 'x') + "\n}\n";
}

constexpr std::string_view kGoodGo = "package apitest\n\nimport \"testing\"\n\nfunc TestOK(t *testing.T) {}\n";

bool haveGo() { return look_path("go").has_value(); }

TEST(TestGenerationTest, RestAPITestsGetASecondAttemptWithTheComplaint) {
  if (!haveGo()) BRELVOX_SKIP_WITHOUT_TOOL("no go tool; scripts/setup installs it");
  LogCapture logs;
  ScriptedClient client({filesAnswer("api_test.go", brokenGo()), filesAnswer("api_test.go", kGoodGo)});
  auto files = generateHTTPTests(Context::background(), client, "# Task\n");
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->at("api_test.go"), kGoodGo);

  const auto prompts = client.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[0].starts_with("Generate comprehensive integration tests for the following REST API task:\n\n"
                                     "# Task\n\n\n"));
  const std::string marker = "\n\nIMPORTANT: The previous attempt failed to compile with these errors:\n";
  ASSERT_TRUE(prompts[1].starts_with(prompts[0] + marker));
  const std::string fix = "\n\nFix ALL compilation errors. Make sure every package is imported and only valid Go "
                          "identifiers are used.";
  ASSERT_TRUE(prompts[1].ends_with(fix));
  const std::string complaint =
      prompts[1].substr(prompts[0].size() + marker.size(), prompts[1].size() - prompts[0].size() - marker.size() - fix.size());
  EXPECT_EQ(complaint.size(), kGoComplaintBytes);
  EXPECT_NE(complaint.find(": undefinedNamexxx"), std::string::npos) << complaint;

  EXPECT_EQ(logs.find("generated tests failed to compile").size(), 1u);
  EXPECT_EQ(logs.find("test compilation succeeded on retry").size(), 1u);
}

TEST(TestGenerationTest, RestAPITestsFailAfterTwoComplaints) {
  if (!haveGo()) BRELVOX_SKIP_WITHOUT_TOOL("no go tool; scripts/setup installs it");
  const std::string second = "package apitest\n\nimport \"testing\"\n\nfunc TestB(t *testing.T) { secondMistake() }\n";
  ScriptedClient client({filesAnswer("api_test.go", brokenGo()), filesAnswer("api_test.go", second)});
  auto files = generateHTTPTests(Context::background(), client, "# Task\n");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "validate HTTP tests failed (validation)");
  const auto* pe = files.error().as<ProviderError>();
  ASSERT_NE(pe, nullptr);
  ASSERT_TRUE(pe->cause);
  EXPECT_NE(pe->cause->text().find("secondMistake"), std::string::npos) << pe->cause->text();
}

std::string twoFilesAnswer(std::string_view a, std::string_view aText, std::string_view b, std::string_view bText) {
  return fmt::format(R"({{"test_files":[{{"filename":{},"content":{}}},{{"filename":{},"content":{}}}]}})",
                     json::quote(a), json::quote(aText), json::quote(b), json::quote(bText));
}

// A model answer that also carries a cgo file including a local file: with
// a C compiler run on it, the compiler's complaint would quote the file, and
// the complaint goes back to the model in the second prompt.
TEST(TestGenerationTest, NoLocalFileReachesTheProviderThroughTheCheck) {
  namespace fs = std::filesystem;
  const fs::path dir = test::test_dir_path(fs::temp_directory_path(), "cgo-marker");
  fs::create_directories(dir);
  const fs::path marker = dir / "secret.txt";
  const std::string secret = "BRELVOX-SECRET-MARKER-7f3a";
  std::ofstream(marker) << secret << "\n";
  const std::string helper = "package apitest\n\n/*\n#include \"" + marker.string() + "\"\n*/\nimport \"C\"\n";
  const std::string answer = twoFilesAnswer("api_test.go", kGoodGo, "helper.go", helper);

  test::FakeChatServer server;
  server.set_default(test::ChatAnswer::content(answer));
  auto client = NewClientWithBaseURL("", "gpt-4o", server.base_url());
  ASSERT_TRUE(client) << client.error().text();
  auto files = generateHTTPTests(Context::background(), *client, "# Task\n");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "validate HTTP tests failed (validation)");
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
  fs::remove_all(dir);
}

// A directory named go.mod used to break the module set-up, and a failed
// set-up let tests that do not compile through.
TEST(TestGenerationTest, AModuleFileAnywhereInTheAnswerIsRefused) {
  const std::string answer = twoFilesAnswer("api_test.go", brokenGo(), "go.mod/notes.txt", "notes\n");
  ScriptedClient client({answer, answer});
  auto files = generateHTTPTests(Context::background(), client, "# Task\n");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "validate HTTP tests failed (validation)");
  ASSERT_EQ(client.prompts().size(), 2u);
  EXPECT_NE(client.prompts()[1].find("must not include go.mod"), std::string::npos);
}

TEST(TestGenerationTest, AnswerFailures) {
  struct Case {
    const char* name;
    Result<TestFiles> (*fn)(const Context&, const JSONClient&, std::string_view);
    Result<std::string> answer;
    std::string text;
  };
  const Case cases[] = {
      {"http not json", generateHTTPTests, std::string("nope"), "decode HTTP tests failed (output_decode)"},
      {"http no files", generateHTTPTests, std::string(R"({"test_files":[]})"),
       "validate HTTP tests failed (output_decode)"},
      {"web wrong type", generateWebTests, std::string(R"({"test_files":"x"})"),
       "decode web tests failed (output_decode)"},
      {"web no files", generateWebTests, std::string("{}"), "validate web tests failed (output_decode)"},
      {"stdio no cases", generateStdioTests, std::string(R"({"test_cases":null})"),
       "validate stdio tests failed (output_decode)"},
      {"stdio wrong type", generateStdioTests, std::string(R"({"test_cases":[{"input":3}]})"),
       "decode stdio tests failed (output_decode)"},
      {"http call", generateHTTPTests, fail(newProviderError("timeout", "chat completion")),
       "generate tests (attempt 1): chat completion failed (timeout)"},
      {"web call", generateWebTests, fail(newProviderError("timeout", "chat completion")),
       "generate web tests: chat completion failed (timeout)"},
      {"stdio call", generateStdioTests, fail(newProviderError("timeout", "chat completion")),
       "generate stdio tests: chat completion failed (timeout)"},
  };
  for (const auto& c : cases) {
    ScriptedClient client({c.answer});
    auto got = c.fn(Context::background(), client, "# Task\n");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
}

TEST(TestGenerationTest, WebTestsAreCheckedOnce) {
  if (!haveGo()) BRELVOX_SKIP_WITHOUT_TOOL("no go tool; scripts/setup installs it");
  ScriptedClient bad({filesAnswer("web_smoke_test.go", brokenGo())});
  auto got = generateWebTests(Context::background(), bad, "# App\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "validate web tests failed (validation)");
  EXPECT_EQ(bad.prompts().size(), 1u);
  EXPECT_TRUE(bad.prompts()[0].starts_with("Generate smoke tests for this browser web app task:\n\n# App\n"));

  ScriptedClient good({filesAnswer("web_smoke_test.go", kGoodGo)});
  auto files = generateWebTests(Context::background(), good, "# App\n");
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->size(), 1u);
}

TEST(TestGenerationTest, AlgorithmicCasesKeepTheirOrder) {
  ScriptedClient client({std::string(R"({"test_cases":[
    {"input":"3\n1 2 3\n","expected":"6\n"},{"input":"<&>\n","expected":"0\n"},{"input":"1\n9\n","expected":"9\n"}]})")});
  auto files = generateStdioTests(Context::background(), client, "# Sums\n");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at("test_cases.json"), R"([
  {
    "input": "3\n1 2 3\n",
    "expected": "6\n"
  },
  {
    "input": "\u003c\u0026\u003e\n",
    "expected": "0\n"
  },
  {
    "input": "1\n9\n",
    "expected": "9\n"
  }
])");
}

}  // namespace
}  // namespace brelvox::taskgen
