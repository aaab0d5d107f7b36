#include "taskgen/task_generation.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "safepath/safe_path.h"
#include "taskgen/manifests.h"
#include "taskgen/provider_error.h"
#include "taskgen/task_answers.h"
#include "taskgen/task_text.h"

namespace brelvox::taskgen {
namespace {

constexpr std::string_view kHTTPSystemPrompt = R"(You design REST API server tasks for an AI coding championship. AI coding agents implement each task from scratch, and an evaluation server runs their solution and tests it over HTTP.

Every task you design must be:
- A standalone HTTP REST API server with no frontend.
- Backed by in-memory storage only: no external databases, queues or services.
- Listening on the port given by the PORT environment variable (default 8080).
- JSON in and JSON out for every endpoint.
- Using proper HTTP status codes (200, 201, 400, 404, 409 and so on).
- Validating its input and answering invalid input with meaningful error messages.
- Made of 4-8 endpoints mixing CRUD operations with real business logic.
- Implementable with Go 1.24 (GOTOOLCHAIN=local), Node.js 20 LTS or Python 3.12, without newer language features or dependencies.

Answer with exactly this JSON structure:
{
  "title": "Short task title",
  "topic": "Subject area",
  "difficulty": "easy|medium|hard",
  "description": "Two or three paragraphs describing the service and its purpose",
  "data_models": [
    {"name": "Model", "fields": [{"name": "id", "type": "string", "description": "Unique identifier", "required": true}]}
  ],
  "endpoints": [
    {
      "method": "POST",
      "path": "/items",
      "description": "What the endpoint does",
      "request_body": {"name": "string"},
      "response_body": {"id": "string", "name": "string"},
      "status_codes": {"201": "Created", "400": "Invalid input"},
      "business_rules": ["Rule that applies to this endpoint"]
    }
  ],
  "business_rules": ["Rule that applies across the API"],
  "constraints": ["Technical constraint"],
  "seed_data": [{"filename": "data/items.json", "description": "Initial items", "content": [{"id": "1", "name": "First"}]}],
  "wave_schedule": {
    "title": "Concise base title",
    "base": {"title": "Base", "text": "Short summary of the base task"},
    "waves": [{"title": "Wave title", "type": "new_requirement|constraint|incident|integration|performance", "offset_sec": 600, "text": "New requirement", "acceptance_criteria": ["Criterion"]}]
  },
  "living_manifest": {
    "version": 1,
    "events": [{"id": "incident-1", "kind": "incident|external_traffic|test_mutation|bug_provocation|scenario_phase", "offset_sec": 300, "title": "Event title", "public_payload": {"summary": "What participants see"}, "evaluator_payload": {}}]
  },
  "estimated_minutes": 30
}

Include "wave_schedule" only when Wave mode is requested and "living_manifest" only when Living mode is requested; leave both out otherwise. Answer with the JSON object only.)";

constexpr std::string_view kWebSystemPrompt = R"(You design browser-based web app tasks for an AI coding championship. AI coding agents build each app from scratch, automated smoke tests check it, and a human judge may open it in a browser.

Every task you design must be:
- A browser app served from workspace/src. Static HTML/CSS/JS apps are allowed and should include src/index.html.
- When it needs a server or a build step, runnable from src/ and listening on the PORT environment variable.
- Free of external network calls, CDNs and remote assets: every asset is local.
- Inspectable by a human judge: the state and the outcomes are visible in the UI.
- Deterministic: the same interactions give the same state and the same visible result.
- Equipped with explicit DOM/test hooks (ids or data attributes) that smoke tests can find in the HTML, JS or CSS without a full browser engine.
- Compatible with Go 1.24 (GOTOOLCHAIN=local), Node.js 20 LTS and Python 3.12 when a server is used.

Answer with exactly this JSON structure:
{
  "title": "Short task title",
  "topic": "Subject area",
  "difficulty": "easy|medium|hard",
  "description": "Two or three paragraphs describing the app",
  "app_type": "game|dashboard|tool|visualization|editor",
  "core_requirements": ["Requirement"],
  "interaction_requirements": ["Interaction"],
  "state_requirements": ["State rule"],
  "ui_requirements": ["Visible UI element"],
  "test_hooks": [{"name": "Board", "selector": "#board", "description": "The main grid"}],
  "seed_files": [{"filename": "src/data.json", "description": "Local data", "content": {"items": []}}],
  "wave_schedule": {
    "title": "Concise base title",
    "base": {"title": "Base", "text": "Short summary of the base task"},
    "waves": [{"title": "Wave title", "type": "new_requirement|constraint|incident|performance", "offset_sec": 600, "text": "New requirement", "acceptance_criteria": ["Criterion"]}]
  },
  "living_manifest": {
    "version": 1,
    "events": [{"id": "incident-1", "kind": "incident|external_traffic|test_mutation|bug_provocation|scenario_phase", "offset_sec": 300, "title": "Event title", "public_payload": {"summary": "What participants see"}, "evaluator_payload": {}}]
  },
  "estimated_minutes": 30
}

Include "wave_schedule" only when Wave mode is requested and "living_manifest" only when Living mode is requested; leave both out otherwise. Answer with the JSON object only.)";

constexpr std::string_view kStdioSystemPrompt = R"(You design algorithmic problems for an AI coding championship. Solutions read standard input and write standard output, and an evaluation server compares their output with the expected output.

Every problem you design must have:
- A clear statement with well-defined input and output formats.
- Several test cases per input where it fits, the first line typically giving their number or the size of the data.
- Plain text input and output only.
- A solution implementable in Go, Python, Node.js or PHP.
- The requested difficulty.
- 2-3 examples, each with an explanation.
- Compatibility with Go 1.24 (GOTOOLCHAIN=local), Node.js 20 LTS, Python 3.12 and PHP.

Answer with exactly this JSON structure:
{
  "title": "Short problem title",
  "topic": "Subject area",
  "difficulty": "easy|medium|hard",
  "description": "The problem statement",
  "input_format": "How the input is laid out",
  "output_format": "How the output is laid out",
  "constraints": "Limits on the input sizes and values",
  "examples": [{"input": "3\n1 2 3\n", "output": "6\n", "explanation": "Why this is the answer"}],
  "wave_schedule": {
    "title": "Concise base title",
    "base": {"title": "Base", "text": "Short summary of the base problem"},
    "waves": [{"title": "Wave title", "type": "new_requirement|constraint|incident|performance", "offset_sec": 600, "text": "New requirement", "acceptance_criteria": ["Criterion"]}]
  },
  "living_manifest": {
    "version": 1,
    "events": [{"id": "incident-1", "kind": "incident|test_mutation|bug_provocation|scenario_phase", "offset_sec": 300, "title": "Event title", "public_payload": {"summary": "What participants see"}, "evaluator_payload": {}}]
  },
  "estimated_minutes": 20
}

Include "wave_schedule" only when Wave mode is requested and "living_manifest" only when Living mode is requested; leave both out otherwise. Answer with the JSON object only.)";

bool blank(std::string_view s) { return trim_space(s).empty(); }

std::int64_t orDefault(std::int64_t v, std::int64_t fallback) { return v == 0 ? fallback : v; }

std::string withExtra(std::string prompt, const GenerateOpts& opts) {
  prompt += "\n\n";
  prompt += opts.ExtraPrompt;
  return prompt;
}

std::string httpPrompt(const GenerateOpts& opts) {
  return withExtra(
      fmt::format("Generate a {} difficulty REST API task about \"{}\".\n\n"
                  "Design {}-{} endpoints with interesting business logic beyond simple CRUD: realistic data models "
                  "with relationships and validation rules, and at least one endpoint that computes something or "
                  "filters in a non-trivial way.",
                  opts.Difficulty, opts.Topic, orDefault(opts.MinEndpoints, 4), orDefault(opts.MaxEndpoints, 8)),
      opts);
}

std::string webPrompt(const GenerateOpts& opts) {
  return withExtra(fmt::format("Generate a {} difficulty browser web app task about \"{}\".\n\n"
                               "- Make it a complete browser experience that a human judge can inspect.\n"
                               "- Keep its behaviour deterministic and its acceptance criteria visible.\n"
                               "- Name the DOM hooks that smoke tests look for.\n"
                               "- Include at least one meaningful user interaction.\n"
                               "- Prefer static HTML/CSS/JS unless the task clearly needs an app server.",
                               opts.Difficulty, opts.Topic),
                   opts);
}

std::string stdioPrompt(const GenerateOpts& opts) {
  return withExtra(fmt::format("Generate a {} difficulty algorithmic problem about \"{}\".\n\n"
                               "- Give a clear input/output specification.\n"
                               "- Make it solvable with standard algorithms or data structures.\n"
                               "- Include edge cases that test correctness.\n"
                               "- Make it interesting and non-trivial (not just sorting an array).",
                               opts.Difficulty, opts.Topic),
                   opts);
}

// A seed file's content written back as indented JSON with no final line
// feed; absent content is null.
std::string seedText(const std::optional<std::string>& content) {
  json::Writer w(true);
  w.raw(content ? *content : "null");
  std::string s = w.take();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Status addSeedFiles(TaskSpec& generated, const std::vector<seedFile>& files, std::string_view validateOp) {
  for (const auto& f : files) {
    auto name = seedFileName(f.Filename);
    if (!name) return fail(newProviderError("output_decode", validateOp, name.error()));
    generated.SeedFiles[*name] = seedText(f.Content);
  }
  return {};
}

// Steps shared by the three types once the answer is decoded and rendered.
struct answerParts {
  std::string_view typeName;  // "http", "web", "stdio"
  std::string title;
  const std::optional<waveStageJSON>* waves;
  const std::optional<livingManifestJSON>* living;
};

Status attachModeManifests(TaskSpec& generated, const GenerateOpts& opts, const answerParts& a) {
  if (opts.WaveMode) {
    auto text = renderGeneratedWaveStageJSON(a.title, generated.TaskMD, a.typeName, *a.waves ? &**a.waves : nullptr);
    if (!text) return fail(newProviderError("manifest", "render wave schedule", text.error()));
    generated.SeedFiles[kWavesFile] = std::move(*text);
  }
  if (opts.LivingMode && *a.living) {
    auto text = renderGeneratedLivingManifestJSON(a.title, &**a.living);
    if (!text) return fail(newProviderError("manifest", "render living manifest", text.error()));
    generated.SeedFiles[kLivingFile] = std::move(*text);
  }
  return {};
}

TaskMetadata metadataOf(const std::string& title, const std::string& topic, const std::string& difficulty,
                        std::int64_t minutes, const GenerateOpts& opts, std::string type, std::int64_t endpoints) {
  TaskMetadata m;
  m.Title = title;
  m.Topic = topic;
  m.Difficulty = difficulty;
  m.TaskType = std::move(type);
  m.Languages = opts.Languages;
  m.EndpointsCount = endpoints;
  m.EstimatedMinutes = minutes;
  return m;
}

// The entries of the endpoints member when it is an array.
std::int64_t endpointCount(const std::optional<std::string>& raw) {
  if (!raw) return 0;
  auto elements = json::scan_elements(*raw);
  return elements ? static_cast<std::int64_t>(elements->size()) : 0;
}

}  // namespace

Result<std::string> seedFileName(std::string_view name) {
  auto clean = safepath::SafeName(name);
  if (!clean) return fail(clean.error());
  if (*clean == ".") return fail(errorf("seed file name {} names no file", quote(name)));
  // The task text, the metadata and the tests are written beside the seeds;
  // the timed manifests are made and checked here, never taken as given.
  for (std::string_view reserved : {"TASK.md", "metadata.json", kWavesFile, kLivingFile, kScenarioFile}) {
    if (equal_fold_ascii(*clean, reserved)) return fail(errorf("seed file name {} is reserved", quote(name)));
  }
  if (to_lower_ascii(*clean).starts_with("tests/")) return fail(errorf("seed file name {} is reserved", quote(name)));
  return *clean;
}

Result<TaskSpec> generateHTTPTask(const Context& ctx, const JSONClient& client, const GenerateOpts& opts) {
  auto answer = client.ChatJSON(ctx, kHTTPSystemPrompt, httpPrompt(opts));
  if (!answer) return fail(wrap(answer.error(), "generate task spec"));
  auto t = decodeTaskSpecJSON(*answer);
  if (!t) return fail(newProviderError("output_decode", "decode HTTP task", t.error()));
  if (blank(t->Title) || blank(t->Description) || !t->Endpoints) {
    return fail(newProviderError("output_decode", "validate HTTP task"));
  }
  TaskSpec generated;
  generated.TaskMD = renderTaskMD(*t, opts.Languages);
  BRELVOX_TRY(addSeedFiles(generated, t->SeedData, "validate HTTP task"));
  BRELVOX_TRY(attachModeManifests(generated, opts, {"http", t->Title, &t->WaveSchedule, &t->LivingManifest}));
  generated.Metadata = metadataOf(t->Title, t->Topic, t->Difficulty, t->EstimatedMinutes, opts, opts.TaskType,
                             endpointCount(t->Endpoints));
  return generated;
}

Result<TaskSpec> generateWebTask(const Context& ctx, const JSONClient& client, const GenerateOpts& opts) {
  auto answer = client.ChatJSON(ctx, kWebSystemPrompt, webPrompt(opts));
  if (!answer) return fail(wrap(answer.error(), "generate web task spec"));
  auto t = decodeWebSpecJSON(*answer);
  if (!t) return fail(newProviderError("output_decode", "decode web task", t.error()));
  if (blank(t->Title) || blank(t->Description)) return fail(newProviderError("output_decode", "validate web task"));
  TaskSpec generated;
  generated.TaskMD = renderWebTaskMD(*t, opts.Languages);
  BRELVOX_TRY(addSeedFiles(generated, t->SeedFiles, "validate web task"));
  BRELVOX_TRY(attachModeManifests(generated, opts, {"web", t->Title, &t->WaveSchedule, &t->LivingManifest}));
  generated.Metadata = metadataOf(t->Title, t->Topic, t->Difficulty, t->EstimatedMinutes, opts, "web",
                             static_cast<std::int64_t>(t->TestHooks.size()));
  return generated;
}

Result<TaskSpec> generateStdioTask(const Context& ctx, const JSONClient& client, const GenerateOpts& opts) {
  auto answer = client.ChatJSON(ctx, kStdioSystemPrompt, stdioPrompt(opts));
  if (!answer) return fail(wrap(answer.error(), "generate stdio task spec"));
  auto t = decodeStdioSpecJSON(*answer);
  if (!t) return fail(newProviderError("output_decode", "decode stdio task", t.error()));
  if (blank(t->Title) || blank(t->Description)) return fail(newProviderError("output_decode", "validate stdio task"));
  TaskSpec generated;
  generated.TaskMD = renderStdioTaskMD(*t, opts.Languages);
  BRELVOX_TRY(attachModeManifests(generated, opts, {"stdio", t->Title, &t->WaveSchedule, &t->LivingManifest}));
  generated.Metadata = metadataOf(t->Title, t->Topic, t->Difficulty, t->EstimatedMinutes, opts, "stdio", 0);
  return generated;
}

TaskSpec GenerateTestStub(const GenerateOpts& opts) {
  TaskSpec generated;
  generated.TaskMD = "# Test Task (dev mode)\n\nThis is a stub task for development testing.\n";
  generated.Metadata = metadataOf("Test Task", "dev", opts.Difficulty, 1, opts, "test", 0);
  if (opts.WaveMode) {
    // The stub never fails; without its schedule it is still a usable task.
    if (auto text = renderGeneratedWaveStageJSON("Test Task", generated.TaskMD, "test", nullptr)) {
      generated.SeedFiles[kWavesFile] = std::move(*text);
    }
  }
  return generated;
}

}  // namespace brelvox::taskgen
