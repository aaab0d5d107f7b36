#pragma once
// What the task generator is asked for and what it gives back: the request,
// the generated task with its files, and the metadata record written next to
// the task as "metadata.json".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"

namespace brelvox::taskgen {

struct GenerateOpts {
  std::string TaskType;
  std::string Topic;
  std::string Difficulty;
  std::vector<std::string> Languages;
  std::int64_t MinEndpoints = 0;
  std::int64_t MaxEndpoints = 0;
  std::string ExtraPrompt;
  bool WaveMode = false;
  bool LivingMode = false;
  bool ScenarioMode = false;
};

template <class IO, json::RecordOf<GenerateOpts> R>
void fields(IO& io, R& rec) {
  io("task_type", rec.TaskType);
  io("topic", rec.Topic);
  io("difficulty", rec.Difficulty);
  io("languages", rec.Languages);
  io("min_endpoints", rec.MinEndpoints);
  io("max_endpoints", rec.MaxEndpoints);
  io("extra_prompt", rec.ExtraPrompt);
  io("wave_mode", rec.WaveMode);
  io("living_mode", rec.LivingMode);
  io("scenario_mode", rec.ScenarioMode);
}

struct TaskMetadata {
  std::string TaskVersion;
  std::string Title;
  std::string Topic;
  std::string Difficulty;
  std::string TaskType;
  std::vector<std::string> Languages;
  std::int64_t EndpointsCount = 0;
  std::int64_t EstimatedMinutes = 0;
  bool LivingEnabled = false;
  std::int64_t LivingEventCount = 0;
  // The text of "LIVING.json" as a JSON value; null when there is none.
  json::Value LivingManifest;
  bool ScenarioEnabled = false;
  std::int64_t ScenarioPhaseCount = 0;
  json::Value ScenarioManifest;
};

template <class IO, json::RecordOf<TaskMetadata> R>
void fields(IO& io, R& rec) {
  io("task_version", rec.TaskVersion);
  io("title", rec.Title);
  io("topic", rec.Topic);
  io("difficulty", rec.Difficulty);
  io("task_type", rec.TaskType);
  io("languages", rec.Languages, json::kOmitEmpty);
  io("endpoints_count", rec.EndpointsCount);
  io("estimated_minutes", rec.EstimatedMinutes);
  io("living_enabled", rec.LivingEnabled, json::kOmitEmpty);
  io("living_event_count", rec.LivingEventCount, json::kOmitEmpty);
  io("living_manifest", rec.LivingManifest, json::kOmitEmpty);
  io("scenario_enabled", rec.ScenarioEnabled, json::kOmitEmpty);
  io("scenario_phase_count", rec.ScenarioPhaseCount, json::kOmitEmpty);
  io("scenario_manifest", rec.ScenarioManifest, json::kOmitEmpty);
}

struct TaskSpec {
  std::string TaskMD;
  // Relative file name -> text. Names come from the model unchecked beyond
  // the generator's own refusals: whoever writes them joins each one safely
  // under its directory.
  std::map<std::string, std::string> SeedFiles;
  std::map<std::string, std::string> TestFiles;
  TaskMetadata Metadata;
  // Never serialised.
  std::string TaskProvider;
  std::string TestProvider;
};

inline constexpr const char* kTaskVersion = "generated.v1";

}  // namespace brelvox::taskgen
