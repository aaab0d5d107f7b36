#include "taskgen/task_answers.h"

#include "taskgen/answer_reader.h"

namespace brelvox::taskgen {
namespace {

Result<seedFile> decodeSeedFile(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  seedFile f;
  BRELVOX_TRY(o->get("filename", f.Filename));
  BRELVOX_TRY(o->get("description", f.Description));
  BRELVOX_TRY(o->getRaw("content", f.Content));
  return f;
}

Result<webTestHook> decodeTestHook(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  webTestHook h;
  BRELVOX_TRY(o->get("name", h.Name));
  BRELVOX_TRY(o->get("selector", h.Selector));
  BRELVOX_TRY(o->get("description", h.Description));
  return h;
}

Result<stdioExample> decodeExample(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  stdioExample e;
  BRELVOX_TRY(o->get("input", e.Input));
  BRELVOX_TRY(o->get("output", e.Output));
  BRELVOX_TRY(o->get("explanation", e.Explanation));
  return e;
}

Result<testFileJSON> decodeTestFile(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  testFileJSON f;
  BRELVOX_TRY(o->get("filename", f.Filename));
  BRELVOX_TRY(o->get("content", f.Content));
  return f;
}

Result<stdioTestCase> decodeTestCase(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  stdioTestCase c;
  BRELVOX_TRY(o->get("input", c.Input));
  BRELVOX_TRY(o->get("expected", c.Expected));
  return c;
}

}  // namespace

Result<taskSpecJSON> decodeTaskSpecJSON(std::string_view text) {
  auto o = AnswerObject::open(text);
  if (!o) return fail(o.error());
  taskSpecJSON t;
  BRELVOX_TRY(o->get("title", t.Title));
  BRELVOX_TRY(o->get("topic", t.Topic));
  BRELVOX_TRY(o->get("difficulty", t.Difficulty));
  BRELVOX_TRY(o->get("description", t.Description));
  BRELVOX_TRY(o->getRaw("data_models", t.DataModels));
  BRELVOX_TRY(o->getRaw("endpoints", t.Endpoints));
  BRELVOX_TRY(o->getRaw("business_rules", t.BusinessRules));
  BRELVOX_TRY(o->getRaw("constraints", t.Constraints));
  BRELVOX_TRY(o->getList("seed_data", t.SeedData, decodeSeedFile));
  BRELVOX_TRY(o->getObject("living_manifest", t.LivingManifest, decodeLivingManifest));
  BRELVOX_TRY(o->getObject("wave_schedule", t.WaveSchedule, decodeWaveStage));
  BRELVOX_TRY(o->get("estimated_minutes", t.EstimatedMinutes));
  return t;
}

Result<webSpecJSON> decodeWebSpecJSON(std::string_view text) {
  auto o = AnswerObject::open(text);
  if (!o) return fail(o.error());
  webSpecJSON t;
  BRELVOX_TRY(o->get("title", t.Title));
  BRELVOX_TRY(o->get("topic", t.Topic));
  BRELVOX_TRY(o->get("difficulty", t.Difficulty));
  BRELVOX_TRY(o->get("description", t.Description));
  BRELVOX_TRY(o->get("app_type", t.AppType));
  BRELVOX_TRY(o->get("core_requirements", t.CoreRequirements));
  BRELVOX_TRY(o->get("interaction_requirements", t.InteractionRequirements));
  BRELVOX_TRY(o->get("state_requirements", t.StateRequirements));
  BRELVOX_TRY(o->get("ui_requirements", t.UIRequirements));
  BRELVOX_TRY(o->getList("test_hooks", t.TestHooks, decodeTestHook));
  BRELVOX_TRY(o->getList("seed_files", t.SeedFiles, decodeSeedFile));
  BRELVOX_TRY(o->getObject("living_manifest", t.LivingManifest, decodeLivingManifest));
  BRELVOX_TRY(o->getObject("wave_schedule", t.WaveSchedule, decodeWaveStage));
  BRELVOX_TRY(o->get("estimated_minutes", t.EstimatedMinutes));
  return t;
}

Result<stdioSpecJSON> decodeStdioSpecJSON(std::string_view text) {
  auto o = AnswerObject::open(text);
  if (!o) return fail(o.error());
  stdioSpecJSON t;
  BRELVOX_TRY(o->get("title", t.Title));
  BRELVOX_TRY(o->get("topic", t.Topic));
  BRELVOX_TRY(o->get("difficulty", t.Difficulty));
  BRELVOX_TRY(o->get("description", t.Description));
  BRELVOX_TRY(o->get("input_format", t.InputFormat));
  BRELVOX_TRY(o->get("output_format", t.OutputFormat));
  BRELVOX_TRY(o->get("constraints", t.Constraints));
  BRELVOX_TRY(o->getList("examples", t.Examples, decodeExample));
  BRELVOX_TRY(o->getObject("wave_schedule", t.WaveSchedule, decodeWaveStage));
  BRELVOX_TRY(o->getObject("living_manifest", t.LivingManifest, decodeLivingManifest));
  BRELVOX_TRY(o->get("estimated_minutes", t.EstimatedMinutes));
  return t;
}

Result<testGenJSON> decodeTestGenJSON(std::string_view text) {
  auto o = AnswerObject::open(text);
  if (!o) return fail(o.error());
  testGenJSON t;
  BRELVOX_TRY(o->getList("test_files", t.TestFiles, decodeTestFile));
  return t;
}

Result<stdioTestGenJSON> decodeStdioTestGenJSON(std::string_view text) {
  auto o = AnswerObject::open(text);
  if (!o) return fail(o.error());
  stdioTestGenJSON t;
  BRELVOX_TRY(o->getList("test_cases", t.TestCases, decodeTestCase));
  return t;
}

}  // namespace brelvox::taskgen
