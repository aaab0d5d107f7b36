#pragma once
// The model's task and test answers as records, read by the rules of
// answer_reader.h. Members kept raw hold the model's source text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "taskgen/manifests.h"

namespace brelvox::taskgen {

struct seedFile {
  std::string Filename;
  std::string Description;
  std::optional<std::string> Content;  // raw JSON
};

// A REST API task.
struct taskSpecJSON {
  std::string Title;
  std::string Topic;
  std::string Difficulty;
  std::string Description;
  std::optional<std::string> DataModels;  // raw JSON
  std::optional<std::string> Endpoints;
  std::optional<std::string> BusinessRules;
  std::optional<std::string> Constraints;
  std::vector<seedFile> SeedData;
  std::optional<livingManifestJSON> LivingManifest;
  std::optional<waveStageJSON> WaveSchedule;
  std::int64_t EstimatedMinutes = 0;
};

struct webTestHook {
  std::string Name;
  std::string Selector;
  std::string Description;
};

// A browser app task.
struct webSpecJSON {
  std::string Title;
  std::string Topic;
  std::string Difficulty;
  std::string Description;
  std::string AppType;
  std::vector<std::string> CoreRequirements;
  std::vector<std::string> InteractionRequirements;
  std::vector<std::string> StateRequirements;
  std::vector<std::string> UIRequirements;
  std::vector<webTestHook> TestHooks;
  std::vector<seedFile> SeedFiles;
  std::optional<livingManifestJSON> LivingManifest;
  std::optional<waveStageJSON> WaveSchedule;
  std::int64_t EstimatedMinutes = 0;
};

struct stdioExample {
  std::string Input;
  std::string Output;
  std::string Explanation;
};

// An algorithmic stdin/stdout task.
struct stdioSpecJSON {
  std::string Title;
  std::string Topic;
  std::string Difficulty;
  std::string Description;
  std::string InputFormat;
  std::string OutputFormat;
  std::string Constraints;
  std::vector<stdioExample> Examples;
  std::optional<waveStageJSON> WaveSchedule;
  std::optional<livingManifestJSON> LivingManifest;
  std::int64_t EstimatedMinutes = 0;
};

struct testFileJSON {
  std::string Filename;
  std::string Content;
};
struct testGenJSON {
  std::vector<testFileJSON> TestFiles;
};

struct stdioTestCase {
  std::string Input;
  std::string Expected;
};
struct stdioTestGenJSON {
  std::vector<stdioTestCase> TestCases;
};

// A text that is not one JSON object (or null), or a member of the wrong
// type, fails.
Result<taskSpecJSON> decodeTaskSpecJSON(std::string_view text);
Result<webSpecJSON> decodeWebSpecJSON(std::string_view text);
Result<stdioSpecJSON> decodeStdioSpecJSON(std::string_view text);
Result<testGenJSON> decodeTestGenJSON(std::string_view text);
Result<stdioTestGenJSON> decodeStdioTestGenJSON(std::string_view text);

}  // namespace brelvox::taskgen
