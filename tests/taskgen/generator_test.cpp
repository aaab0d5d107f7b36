#include "taskgen/generator.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "base/json.h"
#include "base/process.h"
#include "proxy/log_capture.h"
#include "scripted_client.h"
#include "support/fake_chat_server.h"
#include "taskgen/manifests.h"
#include "taskgen/provider_error.h"
#include "support/tool_skip.h"

namespace brelvox::taskgen {
namespace {

using namespace std::chrono_literals;
using proxy::testing::LogCapture;
using test::ChatAnswer;
using test::FakeChatServer;
using testing::ScriptedClient;

EnvLookup lookupIn(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) -> std::pair<std::string, bool> {
    auto it = vars.find(k);
    return it == vars.end() ? std::pair<std::string, bool>{"", false} : std::pair<std::string, bool>{it->second, true};
  };
}

// Providers named as given, each at an address that is never dialled here.
std::vector<OpenAIProvider> providers(const std::vector<std::string>& names) {
  std::map<std::string, std::string> vars;
  std::string list;
  for (const auto& n : names) {
    std::string up = n;
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    vars["AI_PROVIDER_" + up + "_MODEL"] = "m";
    vars["AI_PROVIDER_" + up + "_BASE_URL"] = "https://" + n + ".example/v1";
    list += (list.empty() ? "" : ",") + n;
  }
  auto got = ResolveOpenAIProviders(list, lookupIn(vars));
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : std::vector<OpenAIProvider>{};
}

struct Fleet {
  std::vector<std::shared_ptr<ScriptedClient>> clients;
  Generator generator;
};

// A configured generator whose providers answer from scripts.
Fleet fleet(const std::vector<std::vector<Result<std::string>>>& scripts) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < scripts.size(); ++i) names.push_back(std::string(1, static_cast<char>('a' + i)));
  auto ps = providers(names);
  Fleet f;
  std::vector<generatorCandidate> candidates;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    auto client = std::make_shared<ScriptedClient>(scripts[i]);
    f.clients.push_back(client);
    candidates.push_back({ps[i], std::make_shared<const Generator>(NewGeneratorWithClient(ps[i].Name(), client))});
  }
  auto g = NewGeneratorWithCandidates(std::move(candidates), 0ns, 0ns);
  EXPECT_TRUE(g);
  f.generator = *g;
  return f;
}

const std::string kStdioTask = R"({"title":"Sums","topic":"math","difficulty":"easy","description":"Add.",
  "estimated_minutes":15})";
const std::string kStdioTests = R"({"test_cases":[{"input":"1\n","expected":"1\n"}]})";

TEST(GeneratorTest, OptionsAreNormalisedOnce) {
  GenerateOpts o;
  o.TaskType = "  STDIO ";
  o.Languages = {"go", "python"};
  auto n = normalizeOpts(o);
  EXPECT_EQ(n.TaskType, "stdio");
  EXPECT_EQ(n.Difficulty, "medium");
  EXPECT_EQ(n.Topic, "random practical domain");
  EXPECT_EQ(n.ExtraPrompt,
            "The solution MUST be implemented in one of these languages: go, python. Mention the allowed "
            "language(s) explicitly in the task description and constraints.");

  o.ExtraPrompt = "Mine.";
  o.WaveMode = o.LivingMode = o.ScenarioMode = true;
  n = normalizeOpts(o);
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; at <= n.ExtraPrompt.size(); at = next + 1) {
    next = n.ExtraPrompt.find('\n', at);
    if (next == std::string::npos) next = n.ExtraPrompt.size();
    lines.push_back(n.ExtraPrompt.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 5u) << n.ExtraPrompt;
  EXPECT_TRUE(lines[0].starts_with("The solution MUST"));
  EXPECT_EQ(lines[1], "Mine.");
  EXPECT_TRUE(lines[2].starts_with("This task runs in Wave mode."));
  EXPECT_NE(lines[3].find("living_manifest"), std::string::npos);
  EXPECT_NE(lines[4].find("tests/k6"), std::string::npos);

  GenerateOpts waveOnly;
  waveOnly.WaveMode = true;
  EXPECT_TRUE(normalizeOpts(waveOnly).ExtraPrompt.starts_with("This task runs in Wave mode."));

  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "http"}, {" \t", "http"}, {"Web", "web"}, {" TEST ", "test"}, {"grpc", "grpc"}}) {
    EXPECT_EQ(NormalizeTaskType(given), want) << given;
  }
  EXPECT_TRUE(IsSupportedTaskType(" HTTP", false));
  EXPECT_FALSE(IsSupportedTaskType("test", false));
  EXPECT_TRUE(IsSupportedTaskType("test", true));
  EXPECT_FALSE(IsSupportedTaskType("grpc", true));
}

TEST(GeneratorTest, Configuration) {
  GeneratorConfig blank;
  blank.Providers = "  ";
  blank.LookupEnv = lookupIn({});
  auto none = NewConfiguredGenerator(blank);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "AI task generation provider is not available");

  GeneratorConfig c;
  c.Providers = "a";
  c.Timeout = "90s";
  c.LookupEnv = lookupIn({{"AI_PROVIDER_A_MODEL", "m"}, {"AI_PROVIDER_A_BASE_URL", "https://a.example/v1"}});
  auto r = ResolveGeneratorConfig(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Timeout, 90s);
  EXPECT_EQ(r->ProviderTimeout, 0ns);
  EXPECT_TRUE(r->Available);
  c.ProviderTimeout = "20s";
  EXPECT_EQ(ResolveGeneratorConfig(c)->ProviderTimeout, 20s);
  c.Timeout = "-1s";
  EXPECT_EQ(ResolveGeneratorConfig(c).error().text(), "AI_TASK_TIMEOUT must be a positive duration");

  EXPECT_EQ(NewGeneratorWithTimeouts(providers({"a", "b", "c", "d", "e", "f", "g", "h"}), 0ns, 0ns).has_value(), true);
  auto nine = providers({"a", "b", "c", "d", "e", "f", "g", "h"});
  nine.push_back(nine[0]);
  EXPECT_EQ(NewGeneratorWithTimeouts(nine, 0ns, 0ns).error().text(), "AI provider list must contain at most 8 entries");
}

TEST(GeneratorTest, TestTypeCallsNoModel) {
  auto f = fleet({{}});
  GenerateOpts o;
  o.TaskType = " TEST ";
  o.ScenarioMode = true;
  auto generated = f.generator.Generate(Context::background(), o);
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(generated->TaskProvider, "openai-compatible");
  EXPECT_EQ(generated->TestProvider, "openai-compatible");
  EXPECT_EQ(generated->TestFiles, (TestFiles{{"test_stub.txt", "// empty test stub for dev mode"}}));
  EXPECT_EQ(generated->Metadata.TaskVersion, "generated.v1");
  EXPECT_EQ(generated->Metadata.ScenarioPhaseCount, 5);
  EXPECT_TRUE(f.clients[0]->prompts().empty());
}

TEST(GeneratorTest, EachPhaseFallsBackFromTheFirstProvider) {
  LogCapture logs;
  // a fails the task and serves the tests; b serves the task.
  auto f = fleet({{std::string("{not json"), kStdioTests}, {kStdioTask}});
  GenerateOpts o;
  o.TaskType = "stdio";
  o.LivingMode = true;
  auto generated = f.generator.Generate(Context::background(), o);
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(generated->TaskProvider, "b");
  EXPECT_EQ(generated->TestProvider, "a");
  EXPECT_TRUE(generated->TestFiles.contains("test_cases.json"));
  EXPECT_EQ(generated->Metadata.LivingEventCount, 3);
  EXPECT_TRUE(generated->Metadata.LivingEnabled);
  EXPECT_EQ(generated->Metadata.LivingManifest["events"].size(), 3u);
  EXPECT_EQ(logs.find("task generation provider fallback").size(), 1u);

  auto metadata = json::encode_record(generated->Metadata);
  EXPECT_TRUE(metadata.starts_with(R"({"task_version":"generated.v1","title":"Sums","topic":"math",)"
                                   R"("difficulty":"easy","task_type":"stdio","endpoints_count":0,)"
                                   R"("estimated_minutes":15,"living_enabled":true,"living_event_count":3,)"
                                   R"("living_manifest":{"version":1,)"))
      << metadata;
  EXPECT_EQ(metadata.find("scenario"), std::string::npos);
  EXPECT_EQ(metadata.find("languages"), std::string::npos);
}

TEST(GeneratorTest, EveryProviderFailing) {
  auto f = fleet({{}, {}});
  GenerateOpts o;
  o.TaskType = "grpc";
  auto generated = f.generator.GenerateTask(Context::background(), o);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().text(), "task generation failed for all providers: a(unknown), b(unknown)");

  // The task phase succeeded, the tests did not: no task.
  auto g = fleet({{kStdioTask, std::string("[]")}, {std::string(R"({"test_cases":[]})")}});
  o.TaskType = "stdio";
  auto whole = g.generator.Generate(Context::background(), o);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "test generation failed for all providers: a(output_decode), b(output_decode)");

  EXPECT_EQ(g.generator.GenerateTests(Context::background(), nullptr).error().text(), "task spec is required");
}

TEST(GeneratorTest, CallerCancelEndsTheFallback) {
  auto f = fleet({{}, {}});
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  GenerateOpts o;
  o.TaskType = "stdio";
  auto generated = f.generator.GenerateTask(ctx, o);
  ASSERT_FALSE(generated);
  EXPECT_TRUE(generated.error().text().starts_with("task generation canceled: ")) << generated.error().text();
}

// The whole pipeline over HTTP: the real chat client against the fake
// OpenAI-compatible server, and the real go tool checking the tests.
TEST(GeneratorTest, WholePipelineAgainstAChatServer) {
  if (!look_path("go")) BRELVOX_SKIP_WITHOUT_TOOL("no go tool; scripts/setup installs it");
  FakeChatServer server;
  const std::string task = R"({"title":"Notes API","topic":"notes","difficulty":"medium",
    "description":"Keep notes.","estimated_minutes":30,
    "endpoints":[{"method":"GET","path":"/notes","description":"List notes.","status_codes":{"200":"OK"}}],
    "seed_data":[{"filename":"data/notes.json","description":"Notes","content":[{"id":"n1"}]}]})";
  const std::string goTest =
      "package apitest\n\nimport (\n\t\"net/http\"\n\t\"os\"\n\t\"testing\"\n)\n\n"
      "func TestList(t *testing.T) {\n\tresp, err := http.Get(os.Getenv(\"TEST_SERVER_URL\") + \"/notes\")\n"
      "\tif err != nil {\n\t\tt.Fatal(err)\n\t}\n\tdefer resp.Body.Close()\n"
      "\tif resp.StatusCode != http.StatusOK {\n\t\tt.Fatalf(\"status %d\", resp.StatusCode)\n\t}\n}\n";
  json::Writer tests;
  tests.begin_object().key("test_files").begin_array().begin_object();
  tests.member("filename", "api_test.go").member("content", goTest).end_object().end_array().end_object();
  server.play({ChatAnswer::content(task), ChatAnswer::content(tests.take())});

  GeneratorConfig c;
  c.Providers = "local";
  c.LookupEnv = lookupIn({{"AI_PROVIDER_LOCAL_API_KEY", "sk-test"},
                          {"AI_PROVIDER_LOCAL_MODEL", "gpt-4o"},
                          {"AI_PROVIDER_LOCAL_BASE_URL", server.base_url()}});
  auto g = NewConfiguredGenerator(c);
  ASSERT_TRUE(g) << g.error().text();
  GenerateOpts o;
  o.Languages = {"go"};
  o.WaveMode = true;
  auto [ctx, cancel] = with_timeout(Context::background(), 120s);
  auto generated = g->Generate(ctx, o);
  cancel();
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(generated->TaskProvider, "local");
  EXPECT_EQ(generated->TestProvider, "local");
  EXPECT_TRUE(generated->TaskMD.starts_with("# Notes API\n\nKeep notes.\n\n"));
  EXPECT_NE(generated->TaskMD.find("**Allowed languages for this task:** go"), std::string::npos);
  EXPECT_EQ(generated->TestFiles.at("api_test.go"), goTest);
  EXPECT_EQ(generated->SeedFiles.at("data/notes.json"), "[\n  {\n    \"id\": \"n1\"\n  }\n]");
  EXPECT_TRUE(generated->SeedFiles.contains(kWavesFile));
  EXPECT_EQ(generated->Metadata.EndpointsCount, 1);
  EXPECT_EQ(generated->Metadata.TaskType, "http");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto first = json::parse(requests[0].body);
  ASSERT_TRUE(first);
  const std::string user = (*first)["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("Generate a medium difficulty REST API task about \"random practical domain\"."));
  EXPECT_NE(user.find("Wave mode"), std::string::npos);
}

}  // namespace
}  // namespace brelvox::taskgen
