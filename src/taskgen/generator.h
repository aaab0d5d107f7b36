#pragma once
// The task generator: a short request (type, topic, difficulty, languages,
// three mode switches) turned into a competition task and its tests, asked
// of model providers in two phases, each with its own ordered fallback over
// the configured providers. It writes nothing but the check's temporary
// directory, starts no threads and keeps no state between calls.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "taskgen/chat_client.h"
#include "taskgen/provider_config.h"
#include "taskgen/task_spec.h"
#include "taskgen/test_generation.h"

namespace brelvox::taskgen {

struct ResolvedGeneratorConfig {
  GeneratorConfig Config;
  std::vector<OpenAIProvider> Providers;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ProviderTimeout{0};
  bool Available = false;
};

// Trimmed and lower-cased; empty becomes "http". Unknown types pass.
std::string NormalizeTaskType(std::string_view taskType);
bool IsSupportedTaskType(std::string_view taskType, bool allowTest);

Result<ResolvedGeneratorConfig> ResolveGeneratorConfig(const GeneratorConfig& config);

class Generator;

struct generatorCandidate {
  OpenAIProvider provider;
  std::shared_ptr<const Generator> generator;
};

class Generator {
 public:
  // Phase 1, then phase 2 with the test files attached.
  Result<TaskSpec> Generate(const Context& ctx, const GenerateOpts& opts) const;
  // Phase 1 only.
  Result<TaskSpec> GenerateTask(const Context& ctx, const GenerateOpts& opts) const;
  // Phase 2 for a task from phase 1; sets its TestProvider.
  Result<TestFiles> GenerateTests(const Context& ctx, TaskSpec* generated) const;

  const std::string& provider() const { return provider_; }

 private:
  friend Result<Generator> NewGeneratorWithTimeouts(const std::vector<OpenAIProvider>& providers,
                                                    std::chrono::nanoseconds timeout,
                                                    std::chrono::nanoseconds providerTimeout);
  friend Generator NewGeneratorWithClient(std::string_view provider, std::shared_ptr<const JSONClient> client);
  friend Result<Generator> NewGeneratorWithCandidates(std::vector<generatorCandidate> candidates,
                                                      std::chrono::nanoseconds timeout,
                                                      std::chrono::nanoseconds providerTimeout);

  std::chrono::nanoseconds taskProviderTimeout() const;
  Result<TaskSpec> generateTaskOnce(const Context& ctx, const GenerateOpts& opts) const;
  Result<TestFiles> generateTestsOnce(const Context& ctx, const TaskSpec& generated) const;

  std::shared_ptr<const JSONClient> client_;
  std::string provider_;
  std::chrono::nanoseconds timeout_{0};
  std::chrono::nanoseconds providerTimeout_{0};
  std::vector<generatorCandidate> candidates_;
};

// Resolve, then NewGeneratorWithTimeouts.
Result<Generator> NewConfiguredGenerator(const GeneratorConfig& config);
// One candidate per provider, in order (1 to 8 of them).
Result<Generator> NewGeneratorWithTimeouts(const std::vector<OpenAIProvider>& providers,
                                           std::chrono::nanoseconds timeout, std::chrono::nanoseconds providerTimeout);
// The configured generator over candidates whose clients are already made
// (1 to 8 of them).
Result<Generator> NewGeneratorWithCandidates(std::vector<generatorCandidate> candidates,
                                             std::chrono::nanoseconds timeout, std::chrono::nanoseconds providerTimeout);
// A generator of one provider's client, without fallback.
Generator NewGeneratorWithClient(std::string_view provider, std::shared_ptr<const JSONClient> client);

// The request as the phases see it: defaults filled in, the type
// normalised, and the language and mode lines added to the extra prompt.
GenerateOpts normalizeOpts(GenerateOpts opts);

}  // namespace brelvox::taskgen
