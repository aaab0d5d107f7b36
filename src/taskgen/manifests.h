#pragma once
// The timed manifests of a generated task: "WAVES.json" (waves of new
// requirements released at offsets after the start), "LIVING.json" (living
// events announced during the task) and "SCENARIO.json" (five fixed
// sustained-operation phases). A schedule or manifest proposed by a model is
// normalised and checked here; without one, the default is written. Offsets
// and durations are whole seconds after the task starts.
//
// Every file is JSON indented by two spaces with no final line feed, <, > and
// & inside texts escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "taskgen/task_spec.h"

namespace brelvox::taskgen {

inline constexpr const char* kWavesFile = "WAVES.json";
inline constexpr const char* kLivingFile = "LIVING.json";
inline constexpr const char* kScenarioFile = "SCENARIO.json";

// The latest a wave or a living event may be released: a week after the
// start.
inline constexpr std::int64_t kMaxManifestOffsetSec = 7 * 24 * 3600;

struct livingEventJSON {
  std::string ID;
  std::string EventID;
  std::string Kind;
  std::int64_t OffsetSec = 0;
  std::string Title;
  std::string Seed;
  // Raw JSON source texts; "null" when the model gave null.
  std::optional<std::string> Config;
  std::optional<std::string> PublicPayload;
  std::optional<std::string> EvaluatorPayload;
  std::optional<bool> PublicVisible;
  std::optional<bool> ReplayVisible;
  std::vector<std::string> ActivationFilenames;
  std::vector<std::string> AcceptanceCriteria;
};

struct livingManifestJSON {
  std::int64_t Version = 0;
  std::vector<livingEventJSON> Events;
};

struct waveBlockJSON {
  std::string Title;
  std::string Text;
  std::vector<std::string> VideoContext;
  std::string Filename;
};

struct waveStepJSON {
  std::int64_t Number = 0;
  std::string Title;
  std::string Type;
  std::string Format;
  std::int64_t OffsetSec = 0;
  std::string Text;
  std::vector<std::string> AcceptanceCriteria;
  std::string Filename;
};

struct waveStageJSON {
  std::string Title;
  waveBlockJSON Base;
  std::vector<waveStepJSON> Waves;
  std::optional<livingManifestJSON> Living;
  // Events given loosely by a model; merged into Living, never written.
  std::vector<livingEventJSON> LivingEvents;
  // Raw JSON, passed through.
  std::optional<std::string> ReviewerNote;
};

// Model answers read into the records (see answer_reader.h for the rules).
Result<livingManifestJSON> decodeLivingManifest(std::string_view text, const std::string& path = "");
Result<waveStageJSON> decodeWaveStage(std::string_view text, const std::string& path = "");

Result<std::string> renderGeneratedWaveStageJSON(std::string_view title, std::string_view taskText,
                                                 std::string_view taskType, const waveStageJSON* stage);
Result<std::string> renderGeneratedLivingManifestJSON(std::string_view title, const livingManifestJSON* manifest);
Result<std::string> renderGeneratedScenarioManifestJSON(std::string_view title);

waveStageJSON defaultGeneratedWaveStage(std::string_view title, std::string_view taskType);

Status normalizeGeneratedLivingManifest(waveStageJSON& stage);
Status normalizeGeneratedLivingEvents(livingManifestJSON& manifest);

// Each adds its default file to the task's seed files unless a file of that
// name is already there (which is left as it is).
Status attachWaveSchedule(TaskSpec& generated);
Status attachLivingManifest(TaskSpec& generated);
Status attachScenarioManifest(TaskSpec& generated);

// Entries of "events" / "phases"; 0 when the text does not read as such an
// object.
std::int64_t livingEventCountFromJSON(std::string_view text);
std::int64_t scenarioPhaseCountFromJSON(std::string_view text);

}  // namespace brelvox::taskgen
