#include "taskgen/manifests.h"

#include <array>
#include <set>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "taskgen/answer_reader.h"

namespace brelvox::taskgen {
namespace {

constexpr std::string_view kDefaultTitle = "Generated Task";

constexpr std::array<std::string_view, 6> kLivingKinds = {
    "bug_provocation", "external_traffic", "incident", "scenario_phase", "test_mutation", "wave_release",
};

bool blank(std::string_view s) { return trim_space(s).empty(); }

// Indented text without the writer's final line feed.
std::string fileText(json::Writer& w) {
  std::string s = w.take();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void writeTexts(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void writeLivingEvent(json::Writer& w, const livingEventJSON& e) {
  w.begin_object();
  if (!e.ID.empty()) w.member("id", e.ID);
  if (!e.EventID.empty()) w.member("event_id", e.EventID);
  w.member("kind", e.Kind);
  w.member("offset_sec", e.OffsetSec);
  if (!e.Title.empty()) w.member("title", e.Title);
  if (!e.Seed.empty()) w.member("seed", e.Seed);
  if (e.Config) w.key("config").raw(*e.Config);
  if (e.PublicPayload) w.key("public_payload").raw(*e.PublicPayload);
  if (e.EvaluatorPayload) w.key("evaluator_payload").raw(*e.EvaluatorPayload);
  if (e.PublicVisible) w.member("public_visible", *e.PublicVisible);
  if (e.ReplayVisible) w.member("replay_visible", *e.ReplayVisible);
  writeTexts(w, "activation_filenames", e.ActivationFilenames);
  writeTexts(w, "acceptance_criteria", e.AcceptanceCriteria);
  w.end_object();
}

void writeLivingManifest(json::Writer& w, const livingManifestJSON& m) {
  w.begin_object();
  if (m.Version != 0) w.member("version", m.Version);
  w.key("events").begin_array();
  for (const auto& e : m.Events) writeLivingEvent(w, e);
  w.end_array();
  w.end_object();
}

void writeWaveStage(json::Writer& w, const waveStageJSON& s) {
  w.begin_object();
  if (!s.Title.empty()) w.member("title", s.Title);
  w.key("base").begin_object();
  if (!s.Base.Title.empty()) w.member("title", s.Base.Title);
  if (!s.Base.Text.empty()) w.member("text", s.Base.Text);
  writeTexts(w, "video_context", s.Base.VideoContext);
  if (!s.Base.Filename.empty()) w.member("filename", s.Base.Filename);
  w.end_object();
  w.key("waves").begin_array();
  for (const auto& wave : s.Waves) {
    w.begin_object();
    if (wave.Number != 0) w.member("number", wave.Number);
    if (!wave.Title.empty()) w.member("title", wave.Title);
    if (!wave.Type.empty()) w.member("type", wave.Type);
    if (!wave.Format.empty()) w.member("format", wave.Format);
    w.member("offset_sec", wave.OffsetSec);
    w.member("text", wave.Text);
    writeTexts(w, "acceptance_criteria", wave.AcceptanceCriteria);
    if (!wave.Filename.empty()) w.member("filename", wave.Filename);
    w.end_object();
  }
  w.end_array();
  if (s.Living) {
    w.key("living");
    writeLivingManifest(w, *s.Living);
  }
  if (!s.LivingEvents.empty()) {
    w.key("living_events").begin_array();
    for (const auto& e : s.LivingEvents) writeLivingEvent(w, e);
    w.end_array();
  }
  if (s.ReviewerNote) w.key("reviewer_note").raw(*s.ReviewerNote);
  w.end_object();
}

Result<livingEventJSON> decodeLivingEvent(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  livingEventJSON e;
  BRELVOX_TRY(o->get("id", e.ID));
  BRELVOX_TRY(o->get("event_id", e.EventID));
  BRELVOX_TRY(o->get("kind", e.Kind));
  BRELVOX_TRY(o->get("offset_sec", e.OffsetSec));
  BRELVOX_TRY(o->get("title", e.Title));
  BRELVOX_TRY(o->get("seed", e.Seed));
  BRELVOX_TRY(o->getRaw("config", e.Config));
  BRELVOX_TRY(o->getRaw("public_payload", e.PublicPayload));
  BRELVOX_TRY(o->getRaw("evaluator_payload", e.EvaluatorPayload));
  BRELVOX_TRY(o->get("public_visible", e.PublicVisible));
  BRELVOX_TRY(o->get("replay_visible", e.ReplayVisible));
  BRELVOX_TRY(o->get("activation_filenames", e.ActivationFilenames));
  BRELVOX_TRY(o->get("acceptance_criteria", e.AcceptanceCriteria));
  return e;
}

Result<waveStepJSON> decodeWaveStep(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  waveStepJSON s;
  BRELVOX_TRY(o->get("number", s.Number));
  BRELVOX_TRY(o->get("title", s.Title));
  BRELVOX_TRY(o->get("type", s.Type));
  BRELVOX_TRY(o->get("format", s.Format));
  BRELVOX_TRY(o->get("offset_sec", s.OffsetSec));
  BRELVOX_TRY(o->get("text", s.Text));
  BRELVOX_TRY(o->get("acceptance_criteria", s.AcceptanceCriteria));
  BRELVOX_TRY(o->get("filename", s.Filename));
  return s;
}

Result<waveBlockJSON> decodeWaveBlock(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  waveBlockJSON b;
  BRELVOX_TRY(o->get("title", b.Title));
  BRELVOX_TRY(o->get("text", b.Text));
  BRELVOX_TRY(o->get("video_context", b.VideoContext));
  BRELVOX_TRY(o->get("filename", b.Filename));
  return b;
}

struct defaultWave {
  std::int64_t offset;
  std::string_view title, type, text, criterion1, criterion2;
};

constexpr std::array<defaultWave, 2> kStdioWaves = {{
    {300, "Hidden edge cases", "constraint",
     "Extend your solution to handle edge cases not covered by the examples. Preserve the exact input/output "
     "contract and keep the implementation efficient for boundary-size inputs.",
     "Existing examples still pass exactly.",
     "Boundary values and repeated values are handled without special-case crashes."},
    {900, "Performance hardening", "performance",
     "Review algorithmic complexity and memory usage. Replace brute-force approaches that will not scale to the "
     "stated constraints.",
     "Large generated inputs complete within the evaluation timeout.",
     "The solution does not rely on non-deterministic output ordering."},
}};

constexpr std::array<defaultWave, 3> kServerWaves = {{
    {300, "Validation and error semantics", "constraint",
     "Tighten request validation and error responses across the API. Keep all Base endpoints working while making "
     "invalid input behavior explicit and consistent.",
     "Malformed or missing required fields return appropriate 4xx responses.",
     "Error responses are JSON and do not panic the server."},
    {900, "Stateful workflow checks", "new_requirement",
     "Add integration behavior that combines multiple endpoints or operations. The API should maintain consistent "
     "in-memory state across create, update, list, and retrieval flows.",
     "Data created through one endpoint is visible through related read/list endpoints.",
     "Conflicting or duplicate operations are handled deterministically."},
    {1500, "Operational readiness", "incident",
     "Harden startup, health responses, and edge-case behavior before final submission. Do not introduce external "
     "services or persistent databases unless the Base task explicitly requires them.",
     "The server starts within the evaluation readiness window.",
     "Health and normal API responses use the documented content types."},
}};

std::string displayTitle(std::string_view title) {
  return blank(title) ? std::string(kDefaultTitle) : std::string(title);
}

std::string trimmedTitle(std::string_view title) {
  std::string t(trim_space(title));
  return t.empty() ? std::string(kDefaultTitle) : t;
}

livingEventJSON defaultLivingEvent(std::string id, std::string_view kind, std::int64_t offset, std::string title,
                                   std::string seed, std::string_view summary) {
  livingEventJSON e;
  e.ID = id;
  e.EventID = std::move(id);
  e.Kind = std::string(kind);
  e.OffsetSec = offset;
  e.Title = std::move(title);
  e.Seed = std::move(seed);
  json::Writer w;
  w.begin_object().member("summary", summary).end_object();
  e.PublicPayload = w.take();
  return e;
}

livingManifestJSON defaultLivingManifest(const std::string& title) {
  livingManifestJSON m;
  m.Version = 1;
  m.Events.push_back(defaultLivingEvent(
      "incident-1", "incident", 300, "Operational incident", title + "-incident-1",
      "A deterministic incident has been released. Preserve base behavior while handling the new condition."));
  m.Events.push_back(defaultLivingEvent("traffic-1", "external_traffic", 600, "Traffic phase", title + "-traffic-1",
                                        "Expect a sustained traffic phase. Keep latency and error handling stable."));
  m.Events.push_back(defaultLivingEvent(
      "provocation-1", "bug_provocation", 900, "Bug provocation", title + "-provocation-1",
      "A deterministic edge-case probe has started. Fix root causes without regressing earlier requirements."));
  return m;
}

bool validJSON(const std::optional<std::string>& raw) { return !raw || json::parse(*raw).has_value(); }

Result<json::Value> objectOf(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return failf("not an object");
  return v;
}

std::int64_t arrayCount(std::string_view text, std::string_view member) {
  auto v = objectOf(text);
  if (!v) return 0;
  auto r = json::ObjectReader::open(*v);
  if (!r) return 0;
  const json::Value* list = r->find(member);
  if (!list) return 0;
  if (!list->is_array()) return 0;
  return static_cast<std::int64_t>(list->size());
}

}  // namespace

Result<livingManifestJSON> decodeLivingManifest(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  livingManifestJSON m;
  BRELVOX_TRY(o->get("version", m.Version));
  BRELVOX_TRY(o->getList("events", m.Events, decodeLivingEvent));
  return m;
}

Result<waveStageJSON> decodeWaveStage(std::string_view text, const std::string& path) {
  auto o = AnswerObject::open(text, path);
  if (!o) return fail(o.error());
  waveStageJSON s;
  BRELVOX_TRY(o->get("title", s.Title));
  std::optional<waveBlockJSON> base;
  BRELVOX_TRY(o->getObject("base", base, decodeWaveBlock));
  if (base) s.Base = std::move(*base);
  BRELVOX_TRY(o->getList("waves", s.Waves, decodeWaveStep));
  BRELVOX_TRY(o->getObject("living", s.Living, decodeLivingManifest));
  BRELVOX_TRY(o->getList("living_events", s.LivingEvents, decodeLivingEvent));
  BRELVOX_TRY(o->getRaw("reviewer_note", s.ReviewerNote));
  return s;
}

waveStageJSON defaultGeneratedWaveStage(std::string_view title, std::string_view taskType) {
  const std::string shown = displayTitle(title);
  waveStageJSON s;
  s.Title = shown;
  s.Base.Title = shown;
  s.Base.Filename = "TASK.md";
  auto add = [&](const auto& table) {
    for (const defaultWave& d : table) {
      waveStepJSON w;
      w.Title = std::string(d.title);
      w.Type = std::string(d.type);
      w.Format = "markdown";
      w.OffsetSec = d.offset;
      w.Text = std::string(d.text);
      w.AcceptanceCriteria = {std::string(d.criterion1), std::string(d.criterion2)};
      s.Waves.push_back(std::move(w));
    }
  };
  if (taskType == "stdio") {
    add(kStdioWaves);
  } else {
    add(kServerWaves);
  }
  return s;
}

Status normalizeGeneratedLivingEvents(livingManifestJSON& m) {
  if (m.Version == 0) m.Version = 1;
  if (m.Version != 1) return failf("living manifest version {} is not supported", m.Version);
  if (m.Events.empty()) return failf("living manifest must include at least one event");
  std::set<std::string> seen;
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < m.Events.size(); ++i) {
    auto& e = m.Events[i];
    e.ID = std::string(trim_space(e.ID));
    e.EventID = std::string(trim_space(e.EventID));
    if (e.ID.empty()) e.ID = e.EventID;
    if (e.EventID.empty()) e.EventID = e.ID;
    if (e.ID.empty()) return failf("living event {} id is required", i + 1);
    if (!seen.insert(e.ID).second) return failf("living event id {} is duplicated", quote(e.ID));
    e.Kind = std::string(trim_space(e.Kind));
    bool known = false;
    for (auto k : kLivingKinds) known = known || k == e.Kind;
    if (!known) return failf("living event {} kind {} is not supported", quote(e.ID), quote(e.Kind));
    if (e.OffsetSec < 0) return failf("living event {} offset_sec must be zero or greater", quote(e.ID));
    if (e.OffsetSec < previous) return failf("living event {} offset_sec must not go backwards", quote(e.ID));
    if (e.OffsetSec > kMaxManifestOffsetSec) {
      return failf("living event {} offset_sec must not exceed {}", quote(e.ID), kMaxManifestOffsetSec);
    }
    if (!e.Config) e.Config = "{}";
    if (!e.PublicPayload) e.PublicPayload = "{}";
    if (!e.EvaluatorPayload) e.EvaluatorPayload = "{}";
    if (!validJSON(e.Config) || !validJSON(e.PublicPayload) || !validJSON(e.EvaluatorPayload)) {
      return failf("living event {} payloads must be valid JSON", quote(e.ID));
    }
    if (!e.PublicVisible) e.PublicVisible = true;
    if (!e.ReplayVisible) e.ReplayVisible = true;
    previous = e.OffsetSec;
  }
  return {};
}

Status normalizeGeneratedLivingManifest(waveStageJSON& stage) {
  if (!stage.LivingEvents.empty()) {
    if (!stage.Living) stage.Living.emplace();
    for (auto& e : stage.LivingEvents) stage.Living->Events.push_back(std::move(e));
    stage.LivingEvents.clear();
  }
  if (stage.Living) BRELVOX_TRY(normalizeGeneratedLivingEvents(*stage.Living));
  return {};
}

Result<std::string> renderGeneratedWaveStageJSON(std::string_view title, std::string_view taskText,
                                                 std::string_view taskType, const waveStageJSON* given) {
  const std::string shown = displayTitle(title);
  waveStageJSON s = given && !given->Waves.empty() ? *given : defaultGeneratedWaveStage(shown, taskType);
  if (blank(s.Title)) s.Title = shown;
  if (blank(s.Base.Title)) s.Base.Title = shown;
  if (blank(s.Base.Filename)) s.Base.Filename = "TASK.md";
  s.Base.Text = std::string(trim_space(s.Base.Text));
  if (s.Base.Text == trim_space(taskText)) s.Base.Text.clear();
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < s.Waves.size(); ++i) {
    auto& w = s.Waves[i];
    const auto n = static_cast<std::int64_t>(i + 1);
    w.Number = n;
    if (blank(w.Title)) w.Title = fmt::format("Wave {}", n);
    if (blank(w.Type)) w.Type = "new_requirement";
    if (blank(w.Format)) w.Format = "markdown";
    // previous is at most a week here, so the repair cannot overflow.
    if (w.OffsetSec <= previous) w.OffsetSec = previous + 300;
    if (w.OffsetSec > kMaxManifestOffsetSec) {
      return failf("wave {} offset_sec must not exceed {}", n, kMaxManifestOffsetSec);
    }
    if (blank(w.Text)) return failf("wave {} text is required", n);
    if (blank(w.Filename)) w.Filename = fmt::format("WAVE_{}.md", n);
    previous = w.OffsetSec;
  }
  BRELVOX_TRY(normalizeGeneratedLivingManifest(s));
  json::Writer w(true);
  writeWaveStage(w, s);
  return fileText(w);
}

Result<std::string> renderGeneratedLivingManifestJSON(std::string_view title, const livingManifestJSON* given) {
  const std::string t = trimmedTitle(title);
  livingManifestJSON m = given && !given->Events.empty() ? *given : defaultLivingManifest(t);
  BRELVOX_TRY(normalizeGeneratedLivingEvents(m));
  json::Writer w(true);
  writeLivingManifest(w, m);
  return fileText(w);
}

Result<std::string> renderGeneratedScenarioManifestJSON(std::string_view title) {
  const std::string t = trimmedTitle(title);
  struct phase {
    std::string_view id, title;
    std::int64_t offset, duration;
    std::string_view script, summary;
  };
  constexpr std::array<phase, 5> kPhases = {{
      {"warmup", "Warmup", 0, 60, "", "Initial readiness window"},
      {"load", "Load", 60, 180, "k6/load.js", "Sustained load window"},
      {"incident", "Incident", 240, 120, "", "Deterministic incident window"},
      {"recovery", "Recovery", 360, 120, "", "Recovery observation window"},
      {"final", "Final scoring", 480, 60, "", "Final scoring window"},
  }};
  json::Writer w(true);
  w.begin_object().key("phases").begin_array();
  for (const auto& p : kPhases) {
    w.begin_object();
    w.member("duration_sec", p.duration);
    w.member("id", p.id);
    if (!p.script.empty()) w.member("k6_script", p.script);
    w.member("offset_sec", p.offset);
    w.key("public_payload").begin_object().member("summary", p.summary).end_object();
    w.member("seed", t + "-" + std::string(p.id));
    w.member("title", p.title);
    w.member("type", p.id);
    w.end_object();
  }
  w.end_array().member("version", 1).end_object();
  return fileText(w);
}

Status attachWaveSchedule(TaskSpec& generated) {
  if (generated.SeedFiles.contains(kWavesFile)) return {};
  auto text = renderGeneratedWaveStageJSON(generated.Metadata.Title, generated.TaskMD, generated.Metadata.TaskType, nullptr);
  if (!text) return fail(text.error());
  generated.SeedFiles[kWavesFile] = std::move(*text);
  return {};
}

Status attachLivingManifest(TaskSpec& generated) {
  if (generated.SeedFiles.contains(kLivingFile)) return {};
  auto text = renderGeneratedLivingManifestJSON(generated.Metadata.Title, nullptr);
  if (!text) return fail(text.error());
  generated.SeedFiles[kLivingFile] = std::move(*text);
  return {};
}

Status attachScenarioManifest(TaskSpec& generated) {
  if (generated.SeedFiles.contains(kScenarioFile)) return {};
  auto text = renderGeneratedScenarioManifestJSON(generated.Metadata.Title);
  if (!text) return fail(text.error());
  generated.SeedFiles[kScenarioFile] = std::move(*text);
  return {};
}

std::int64_t livingEventCountFromJSON(std::string_view text) { return arrayCount(text, "events"); }
std::int64_t scenarioPhaseCountFromJSON(std::string_view text) { return arrayCount(text, "phases"); }

}  // namespace brelvox::taskgen
