#pragma once
// agent-generate: one task made by the configured AI task generator, written
// as a preview directory (TASK.md, the seed files, the tests under "tests"
// and metadata.json) without creating a match, with a summary and a hint for
// reviewing a solution against it.
//
// Every generated name is joined under the preview directory safely and
// written without following links. An existing directory is reused only when
// it is empty or, with overwrite, when it holds a previous preview; the root,
// the home and the working directory (and their parents) are never replaced.
//
// Nothing is touched until the task is generated: the preview is then written
// into a staging directory beside the output directory and swapped in only
// once it is complete, so a run that fails (no provider, a time-out, a
// refused name) leaves a previous preview exactly as it was and no new or
// half-written directory behind.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/agenttools/agent_review_output.h"
#include "taskgen/provider_config.h"
#include "taskgen/task_spec.h"
#include "taskgen/test_generation.h"

namespace brelvox::client::agenttools {

// The operations agent-generate needs of a task generator.
class agentTaskGenerator {
 public:
  virtual ~agentTaskGenerator() = default;
  virtual Result<taskgen::TaskSpec> Generate(const Context& ctx, const taskgen::GenerateOpts& opts) const = 0;
  virtual Result<taskgen::TaskSpec> GenerateTask(const Context& ctx, const taskgen::GenerateOpts& opts) const = 0;
  virtual Result<taskgen::TestFiles> GenerateTests(const Context& ctx, taskgen::TaskSpec* task) const = 0;
};

using AgentTaskGeneratorFactory =
    std::function<Result<std::shared_ptr<const agentTaskGenerator>>(const taskgen::GeneratorConfig& config)>;

// The configured generator of the environment (NewConfiguredGenerator).
Result<std::shared_ptr<const agentTaskGenerator>> newAgentTaskGenerator(const taskgen::GeneratorConfig& config);

struct AgentGenerateOptions {
  std::string Topic;       // empty: the generator's default
  std::string Difficulty;  // empty: "medium"
  std::string TaskType;    // "http" (also empty), "stdio" or "web"
  std::vector<std::string> Languages;
  bool WaveMode = false;
  bool LivingMode = false;
  bool ScenarioMode = false;
  std::string OutputDir;
  bool Overwrite = false;
  bool NoTests = false;
  std::chrono::nanoseconds Timeout{0};  // 0 or less: AI_TASK_TIMEOUT or 5m
  OutputWriter Stdout;                  // standard output when empty
  AgentTaskGeneratorFactory NewGenerator;  // newAgentTaskGenerator when empty
};

Status RunAgentGenerate(const Context& ctx, const AgentGenerateOptions& opts);

// Checks that the preview may go to dir (see above); changes nothing.
Status checkPreviewDir(const std::string& dir, bool overwrite);

// Writes the task's files and gives their relative names in byte order. The
// first failure ends it; the files written before it stay.
Result<std::vector<std::string>> writeTaskPreview(const std::string& dir, const taskgen::TaskSpec* task,
                                                  bool includeTests);

// Writes the task into a staging directory beside dir (its missing parents
// are made) and puts it in dir's place once complete, after checking dir
// again; the previous preview is removed only then. On any failure the
// staging directory is removed and dir is left as it was.
Result<std::vector<std::string>> replacePreviewDir(const std::string& dir, bool overwrite,
                                                   const taskgen::TaskSpec& task, bool includeTests);

// content at the untrusted name under base.
Status writePreviewFile(const std::string& base, std::string_view name, std::string_view content);

}  // namespace brelvox::client::agenttools
