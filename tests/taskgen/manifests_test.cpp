#include "taskgen/manifests.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "golden.h"

namespace brelvox::taskgen {
namespace {

using testing::expectGolden;

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

waveStageJSON stage(std::string_view text) {
  auto s = decodeWaveStage(text);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : waveStageJSON{};
}

TEST(ManifestsTest, DefaultFilesAreByteExact) {
  // The title carries the characters that must be escaped inside texts.
  const std::string title = "Orders & <Returns>";
  auto waves = renderGeneratedWaveStageJSON(title, "# Orders\n\nBody", "http", nullptr);
  ASSERT_TRUE(waves) << waves.error().text();
  expectGolden("waves_default_http.json", *waves);
  auto stdioWaves = renderGeneratedWaveStageJSON("", "text", "stdio", nullptr);
  ASSERT_TRUE(stdioWaves);
  expectGolden("waves_default_stdio.json", *stdioWaves);
  auto living = renderGeneratedLivingManifestJSON(title, nullptr);
  ASSERT_TRUE(living) << living.error().text();
  expectGolden("living_default.json", *living);
  auto scenario = renderGeneratedScenarioManifestJSON(title);
  ASSERT_TRUE(scenario);
  expectGolden("scenario.json", *scenario);

  EXPECT_EQ(livingEventCountFromJSON(*living), 3);
  EXPECT_EQ(scenarioPhaseCountFromJSON(*scenario), 5);
  for (const auto* text : {&*waves, &*living, &*scenario}) {
    EXPECT_NE(text->back(), '\n');
    EXPECT_EQ(text->find('<'), std::string::npos);
    EXPECT_EQ(text->find('&'), std::string::npos);
  }
}

TEST(ManifestsTest, WaveOffsetsRiseStrictlyAndStayWithinAWeek) {
  struct Case {
    std::vector<std::int64_t> given;
    std::vector<std::int64_t> released;  // empty: refused
  };
  const std::int64_t week = kMaxManifestOffsetSec;
  const Case cases[] = {
      {{0, 600, 600}, {300, 600, 900}},
      {{900, 300}, {900, 1200}},
      {{-5}, {300}},
      {{week}, {week}},
      {{week + 1}, {}},
      {{std::numeric_limits<std::int64_t>::max()}, {}},
      // The repair of the second wave would pass the week.
      {{week, 0}, {}},
  };
  for (const auto& c : cases) {
    waveStageJSON s;
    for (auto offset : c.given) {
      waveStepJSON w;
      w.OffsetSec = offset;
      w.Text = "do more";
      s.Waves.push_back(w);
    }
    auto text = renderGeneratedWaveStageJSON("T", "task", "http", &s);
    if (c.released.empty()) {
      ASSERT_FALSE(text) << c.given[0];
      EXPECT_NE(text.error().text().find("offset_sec must not exceed 604800"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(text) << text.error().text();
    auto v = parsed(*text);
    ASSERT_EQ(v["waves"].size(), c.released.size());
    for (std::size_t i = 0; i < c.released.size(); ++i) {
      EXPECT_EQ(v["waves"][i]["offset_sec"], c.released[i]) << i;
      EXPECT_EQ(v["waves"][i]["number"], i + 1);
    }
  }
}

TEST(ManifestsTest, ModelStageIsFilledInAndCheckedInPlace) {
  auto s = stage(R"({
    "title": "  Spaced  ",
    "base": {"text": "  the whole task \n"},
    "waves": [
      {"number": 7, "offset_sec": 120, "text": "first"},
      {"title": "Named", "type": "incident", "format": "text", "offset_sec": 60, "text": "second",
       "filename": "custom.md", "acceptance_criteria": ["a"]}
    ],
    "living": {"events": [{"id": "given", "kind": "incident", "offset_sec": 10}]},
    "living_events": [{"event_id": "loose-1", "kind": "external_traffic", "offset_sec": 20},
                      {"id": "loose-2", "kind": "test_mutation", "offset_sec": 30}],
    "reviewer_note": {"why": 1.50}
  })");
  auto text = renderGeneratedWaveStageJSON("Display", "the whole task", "web", &s);
  ASSERT_TRUE(text) << text.error().text();
  auto v = parsed(*text);
  EXPECT_EQ(v["title"], "  Spaced  ");
  EXPECT_EQ(v["base"]["title"], "Display");
  EXPECT_EQ(v["base"]["filename"], "TASK.md");
  EXPECT_FALSE(v["base"].contains("text")) << "the base repeats the task";
  EXPECT_EQ(v["waves"][0]["number"], 1);
  EXPECT_EQ(v["waves"][0]["title"], "Wave 1");
  EXPECT_EQ(v["waves"][0]["type"], "new_requirement");
  EXPECT_EQ(v["waves"][0]["format"], "markdown");
  EXPECT_EQ(v["waves"][0]["filename"], "WAVE_1.md");
  EXPECT_EQ(v["waves"][1]["title"], "Named");
  EXPECT_EQ(v["waves"][1]["offset_sec"], 420);
  EXPECT_EQ(v["waves"][1]["filename"], "custom.md");
  ASSERT_EQ(v["living"]["events"].size(), 3u);
  EXPECT_EQ(v["living"]["events"][0]["id"], "given");
  EXPECT_EQ(v["living"]["events"][1]["id"], "loose-1");
  EXPECT_EQ(v["living"]["version"], 1);
  EXPECT_FALSE(v.contains("living_events"));
  // Passed through as written.
  EXPECT_NE(text->find("\"why\": 1.50"), std::string::npos) << *text;

  // A stage whose only wave has no text, and one without waves.
  EXPECT_EQ(renderGeneratedWaveStageJSON(
                "T", "", "http", &(s = stage(R"({"waves":[{"text":"a"},{"text":"   "},{"text":"c"}]})")))
                .error()
                .text(),
            "wave 2 text is required");
  auto none = stage(R"({"title":"ignored","waves":[]})");
  auto fallback = renderGeneratedWaveStageJSON("", "", "stdio", &none);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(parsed(*fallback)["title"], "Generated Task");
  EXPECT_EQ(parsed(*fallback)["waves"].size(), 2u);
}

TEST(ManifestsTest, LivingEventRules) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"equal offsets", R"({"events":[{"id":"a","kind":"incident","offset_sec":300},
                                      {"id":"b","kind":"incident","offset_sec":300}]})", ""},
      {"backwards", R"({"events":[{"id":"a","kind":"incident","offset_sec":300},
                                  {"id":"b","kind":"incident","offset_sec":200}]})",
       "living event \"b\" offset_sec must not go backwards"},
      {"negative", R"({"events":[{"id":"a","kind":"incident","offset_sec":-1}]})",
       "living event \"a\" offset_sec must be zero or greater"},
      {"duplicate after trim", R"({"events":[{"id":"a","kind":"incident"},{"id":" a ","kind":"incident"}]})",
       "living event id \"a\" is duplicated"},
      {"capital kind", R"({"events":[{"id":"a","kind":"Incident"}]})",
       "living event \"a\" kind \"Incident\" is not supported"},
      {"no id", R"({"events":[{"id":"a","kind":"incident"},{"kind":"incident"}]})", "living event 2 id is required"},
      {"version 2", R"({"version":2,"events":[{"id":"a","kind":"incident"}]})",
       "living manifest version 2 is not supported"},
      {"no events", R"({"version":1,"events":[]})", "living manifest must include at least one event"},
      {"a week", R"({"events":[{"id":"a","kind":"incident","offset_sec":604800}]})", ""},
      {"past a week", R"({"events":[{"id":"a","kind":"incident","offset_sec":604801}]})",
       "living event \"a\" offset_sec must not exceed 604800"},
      {"largest integer", R"({"events":[{"id":"a","kind":"incident","offset_sec":9223372036854775807}]})",
       "living event \"a\" offset_sec must not exceed 604800"},
  };
  for (const auto& c : cases) {
    auto m = decodeLivingManifest(c.manifest);
    ASSERT_TRUE(m) << c.name;
    auto st = normalizeGeneratedLivingEvents(*m);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

TEST(ManifestsTest, LivingEventsAreCompletedButKeepWhatWasGiven) {
  auto m = decodeLivingManifest(R"({"events":[
    {"event_id":" only-event-id ","kind":" wave_release ","config":null,"public_payload":{"s":"<b>"},
     "public_visible":false},
    {"id":"x","kind":"scenario_phase","offset_sec":5}]})");
  ASSERT_TRUE(m);
  auto text = renderGeneratedLivingManifestJSON("  T  ", &*m);
  ASSERT_TRUE(text) << text.error().text();
  auto v = parsed(*text);
  EXPECT_EQ(v["version"], 1);
  const auto& first = v["events"][0];
  EXPECT_EQ(first["id"], "only-event-id");
  EXPECT_EQ(first["event_id"], "only-event-id");
  EXPECT_EQ(first["kind"], "wave_release");
  EXPECT_TRUE(first["config"].is_null()) << "a given null stays null";
  EXPECT_EQ(first["public_payload"]["s"], "<b>");
  EXPECT_EQ(first["evaluator_payload"], json::Value::object());
  EXPECT_EQ(first["public_visible"], false);
  EXPECT_EQ(first["replay_visible"], true);
  EXPECT_EQ(v["events"][1]["config"], json::Value::object());
  EXPECT_NE(text->find("\\u003cb\\u003e"), std::string::npos);

  // Raw texts set by hand are checked too.
  livingManifestJSON bad;
  livingEventJSON e;
  e.ID = "a";
  e.Kind = "incident";
  e.Config = "{oops";
  bad.Events.push_back(e);
  EXPECT_EQ(renderGeneratedLivingManifestJSON("T", &bad).error().text(), "living event \"a\" payloads must be valid JSON");
}

TEST(ManifestsTest, AttachAddsDefaultsOnlyWhereMissing) {
  TaskSpec generated;
  generated.TaskMD = "# Stub\n";
  generated.Metadata.Title = " Padded ";
  generated.Metadata.TaskType = "stdio";
  generated.SeedFiles[kLivingFile] = "model file";
  ASSERT_TRUE(attachWaveSchedule(generated));
  ASSERT_TRUE(attachLivingManifest(generated));
  ASSERT_TRUE(attachScenarioManifest(generated));
  EXPECT_EQ(generated.SeedFiles[kLivingFile], "model file");
  auto waves = parsed(generated.SeedFiles[kWavesFile]);
  EXPECT_EQ(waves["title"], " Padded ");
  EXPECT_EQ(waves["waves"].size(), 2u);
  auto scenario = parsed(generated.SeedFiles[kScenarioFile]);
  EXPECT_EQ(scenario["phases"][0]["seed"], "Padded-warmup");

  TaskSpec untitled;
  ASSERT_TRUE(attachScenarioManifest(untitled));
  ASSERT_TRUE(attachLivingManifest(untitled));
  const auto phases = parsed(untitled.SeedFiles[kScenarioFile])["phases"];
  for (const auto& phase : phases) {
    EXPECT_EQ(phase["seed"].get<std::string>().rfind("Generated Task-", 0), 0u);
  }
  EXPECT_EQ(parsed(untitled.SeedFiles[kLivingFile])["events"][2]["seed"], "Generated Task-provocation-1");
}

TEST(ManifestsTest, CountsReadOnlyTheirObject) {
  EXPECT_EQ(livingEventCountFromJSON(R"({"events":[{},{}]})"), 2);
  EXPECT_EQ(livingEventCountFromJSON(R"({"events":"many"})"), 0);
  EXPECT_EQ(livingEventCountFromJSON("[1,2]"), 0);
  EXPECT_EQ(livingEventCountFromJSON("not json"), 0);
  EXPECT_EQ(scenarioPhaseCountFromJSON(R"({"Phases":[1]})"), 1);
  EXPECT_EQ(scenarioPhaseCountFromJSON(""), 0);
}

}  // namespace
}  // namespace brelvox::taskgen
