#include "taskgen/task_generation.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "scripted_client.h"
#include "taskgen/manifests.h"
#include "taskgen/provider_error.h"

namespace brelvox::taskgen {
namespace {

using testing::ScriptedClient;

GenerateOpts opts(std::string type) {
  GenerateOpts o;
  o.TaskType = std::move(type);
  o.Topic = "libraries";
  o.Difficulty = "hard";
  o.MinEndpoints = 5;
  o.ExtraPrompt = "EXTRA LINE";
  o.Languages = {"go"};
  return o;
}

using Generate = Result<TaskSpec> (*)(const Context&, const JSONClient&, const GenerateOpts&);

Result<TaskSpec> run(Generate fn, std::string type, std::string answer, GenerateOpts o = {}) {
  if (o.TaskType.empty()) o = opts(type);
  ScriptedClient client({std::move(answer)});
  return fn(Context::background(), client, o);
}

TEST(TaskGenerationTest, DecodeAndValidateTable) {
  struct Case {
    const char* name;
    Generate fn;
    const char* type;
    const char* answer;
    const char* operation;  // "" when accepted
  };
  const Case cases[] = {
      {"not JSON", generateHTTPTask, "http", "{oops", "decode HTTP task"},
      {"array", generateHTTPTask, "http", "[]", "decode HTTP task"},
      {"title of wrong type", generateHTTPTask, "http", R"({"title":1,"description":"d","endpoints":[]})",
       "decode HTTP task"},
      {"fractional minutes", generateHTTPTask, "http",
       R"({"title":"t","description":"d","endpoints":[],"estimated_minutes":1.5})", "decode HTTP task"},
      {"blank title", generateHTTPTask, "http", R"({"title":"   ","description":"d","endpoints":[]})",
       "validate HTTP task"},
      {"no endpoints", generateHTTPTask, "http", R"({"title":"t","description":"d"})", "validate HTTP task"},
      {"null endpoints", generateHTTPTask, "http", R"({"title":"t","description":"d","endpoints":null})", ""},
      {"empty endpoints", generateHTTPTask, "http", R"({"title":"t","description":"d","endpoints":[]})", ""},
      {"null answer", generateWebTask, "web", "null", "validate web task"},
      {"web without description", generateWebTask, "web", R"({"title":"t"})", "validate web task"},
      {"web hooks of wrong type", generateWebTask, "web", R"({"title":"t","description":"d","test_hooks":{}})",
       "decode web task"},
      {"stdio examples wrong", generateStdioTask, "stdio",
       R"({"title":"t","description":"d","examples":[{"input":1}]})", "decode stdio task"},
      {"stdio blank description", generateStdioTask, "stdio", R"({"title":"t","description":" \n"})",
       "validate stdio task"},
      {"stdio case-insensitive keys", generateStdioTask, "stdio", R"({"TITLE":"t","Description":"d"})", ""},
  };
  for (const auto& c : cases) {
    auto got = run(c.fn, c.type, c.answer);
    if (*c.operation == '\0') {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(ProviderErrorClass(got.error()), "output_decode") << c.name;
    EXPECT_EQ(got.error().text(), std::string(c.operation) + " failed (output_decode)") << c.name;
  }
}

TEST(TaskGenerationTest, HTTPTaskIsBuiltFromTheAnswer) {
  ScriptedClient client({std::string(R"({
    "title": "Loans", "topic": "libraries", "difficulty": "hard", "description": "Track loans.",
    "estimated_minutes": 40,
    "endpoints": [{"method": "GET", "path": "/a"}, {"method": "POST", "path": "/b"}],
    "seed_data": [
      {"filename": "data/books.json", "description": "Books", "content": {"items": [1, "<x>"]}},
      {"filename": "note.txt", "content": "line\n\"quoted\""},
      {"filename": "empty.json"},
      {"filename": "data/books.json", "content": [2]}
    ]})")});
  auto generated = generateHTTPTask(Context::background(), client, opts("http"));
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(generated->Metadata.Title, "Loans");
  EXPECT_EQ(generated->Metadata.TaskType, "http");
  EXPECT_EQ(generated->Metadata.EndpointsCount, 2);
  EXPECT_EQ(generated->Metadata.EstimatedMinutes, 40);
  EXPECT_EQ(generated->Metadata.Languages, std::vector<std::string>{"go"});
  EXPECT_TRUE(generated->TaskMD.starts_with("# Loans\n\nTrack loans.\n\n"));
  EXPECT_EQ(generated->SeedFiles.at("data/books.json"), "[\n  2\n]") << "a later entry of the same name wins";
  EXPECT_EQ(generated->SeedFiles.at("note.txt"), R"("line\n\"quoted\"")");
  EXPECT_EQ(generated->SeedFiles.at("empty.json"), "null");
  EXPECT_EQ(generated->SeedFiles.size(), 3u);

  const auto prompt = client.prompts().at(0);
  EXPECT_TRUE(prompt.starts_with("Generate a hard difficulty REST API task about \"libraries\".\n\n"));
  EXPECT_NE(prompt.find("5-8 endpoints"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\nEXTRA LINE"));

  ScriptedClient objectSeed({std::string(R"({"title":"t","description":"d","endpoints":[],
    "seed_data":[{"filename":"a.json","content":{"k":[1,{"z":"<&>"}]}}]})")});
  auto seeded = generateHTTPTask(Context::background(), objectSeed, opts("http"));
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->SeedFiles.at("a.json"),
            "{\n  \"k\": [\n    1,\n    {\n      \"z\": \"\\u003c\\u0026\\u003e\"\n    }\n  ]\n}");
}

TEST(TaskGenerationTest, SeedNamesThatWouldOverwriteOrEscapeAreRefused) {
  for (const char* name : {"../up.json", "/etc/passwd", "TASK.md", "task.MD", "metadata.json", "tests/api_test.go",
                           "./tests/x", "", ".", "a/../TASK.md", "LIVING.json", "living.JSON", "SCENARIO.json",
                           "./scenario.json", "WAVES.json", "Waves.Json"}) {
    auto answer = fmt::format(R"({{"title":"t","description":"d","seed_files":[{{"filename":{},"content":1}}]}})",
                              json::quote(name));
    auto got = run(generateWebTask, "web", answer);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), "validate web task failed (output_decode)") << name;
  }
  auto fine = run(generateWebTask, "web",
                  R"({"title":"t","description":"d","seed_files":[{"filename":"./src/data.json","content":1},
                                                                 {"filename":"testsuite.json","content":2}]})");
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(fine->SeedFiles.at("src/data.json"), "1");
  EXPECT_EQ(fine->SeedFiles.at("testsuite.json"), "2");
}

TEST(TaskGenerationTest, ModeManifestsFollowTheModes) {
  const std::string withSchedule = R"({"title":"T","description":"d","endpoints":[],
    "wave_schedule":{"waves":[{"text":"w1","offset_sec":100}]},
    "living_manifest":{"events":[{"id":"e","kind":"incident"}]}})";
  auto off = run(generateHTTPTask, "http", withSchedule);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->SeedFiles.empty()) << "outside their modes the answer's manifests are ignored";

  auto o = opts("http");
  o.WaveMode = o.LivingMode = true;
  auto on = run(generateHTTPTask, "http", withSchedule, o);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(json::parse(on->SeedFiles.at(kWavesFile))->at("waves").size(), 1u);
  EXPECT_EQ(livingEventCountFromJSON(on->SeedFiles.at(kLivingFile)), 1);

  // Wave mode without a schedule: the type's default; living mode without a
  // manifest: left for the pipeline.
  o.TaskType = "stdio";
  auto defaults = run(generateStdioTask, "stdio", R"({"title":"T","description":"d"})", o);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(json::parse(defaults->SeedFiles.at(kWavesFile))->at("waves").size(), 2u);
  EXPECT_FALSE(defaults->SeedFiles.contains(kLivingFile));

  auto badKind = run(generateWebTask, "web",
                     R"({"title":"T","description":"d","living_manifest":{"events":[{"id":"e","kind":"storm"}]}})", o);
  ASSERT_FALSE(badKind);
  EXPECT_EQ(badKind.error().text(), "render living manifest failed (manifest)");
  auto badWave = run(generateWebTask, "web",
                     R"({"title":"T","description":"d","wave_schedule":{"waves":[{"text":" "}]}})", o);
  ASSERT_FALSE(badWave);
  EXPECT_EQ(ProviderErrorOperation(badWave.error()), "render wave schedule");
}

TEST(TaskGenerationTest, FailedCallKeepsTheProviderErrorVisible) {
  ScriptedClient client({fail(newProviderHTTPError("chat completion HTTP response", 503))});
  auto got = generateStdioTask(Context::background(), client, opts("stdio"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("generate stdio task spec: ")) << got.error().text();
  EXPECT_EQ(ProviderErrorClass(got.error()), "http");
}

TEST(TaskGenerationTest, StubNeedsNoModel) {
  auto o = opts("test");
  o.WaveMode = true;
  auto generated = GenerateTestStub(o);
  EXPECT_EQ(generated.TaskMD, "# Test Task (dev mode)\n\nThis is a stub task for development testing.\n");
  EXPECT_EQ(generated.Metadata.Title, "Test Task");
  EXPECT_EQ(generated.Metadata.Topic, "dev");
  EXPECT_EQ(generated.Metadata.Difficulty, "hard");
  EXPECT_EQ(generated.Metadata.EstimatedMinutes, 1);
  EXPECT_EQ(json::parse(generated.SeedFiles.at(kWavesFile))->at("waves").size(), 3u);
}

}  // namespace
}  // namespace brelvox::taskgen
