#include "taskgen/generator.h"

#include <fmt/format.h>

#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "taskgen/attempt_context.h"
#include "taskgen/manifests.h"
#include "taskgen/provider_error.h"
#include "taskgen/task_generation.h"
#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {
namespace {

using Clock = std::chrono::steady_clock;

const Sentinel kNoProvider{"AI task generation provider is not available"};

constexpr std::string_view kWaveLine =
    "This task runs in Wave mode. Include a wave_schedule object with a concise base title and 2-3 timed waves; "
    "each wave adds meaningful new requirements after the base task starts, offset_sec values strictly increase, "
    "and no wave repeats the whole base task text.";
constexpr std::string_view kLivingLine =
    "This task will include deterministic living events. Include a living_manifest object only when concrete "
    "participant-visible incidents, traffic phases, bug provocations or test mutation announcements can be "
    "defined: event ids must be unique, offset_sec values deterministic, public_payload safe for participants and "
    "evaluator_payload free of participant-visible secrets.";
constexpr std::string_view kScenarioLine =
    "This task runs in deterministic Scenario mode with sustained-operation phases. Keep the requirements "
    "compatible with the warmup, load, incident, recovery, race and final scoring windows. Any k6 load-test script "
    "references must be relative paths under \"tests/k6\" and must not need runtimes newer than Go 1.24, Node.js 20, "
    "Python 3.12 or Ubuntu 24.04 PHP.";

void appendLine(std::string& prompt, std::string_view line) {
  if (!prompt.empty()) prompt += "\n";
  prompt += line;
}

// The configured generator's fixed label, or a provider name made safe.
std::string logLabel(const std::string& label) {
  return label == "openai-compatible" ? label : SafeProviderLabel(label);
}

std::chrono::milliseconds elapsedMS(Clock::time_point start) {
  return std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

std::string NormalizeTaskType(std::string_view taskType) {
  std::string normalized = to_lower_ascii(trim_space(taskType));
  if (normalized.empty()) normalized = "http";
  log().debug("normalized task type", {{"input", taskType}, {"normalized", normalized}});
  return normalized;
}

bool IsSupportedTaskType(std::string_view taskType, bool allowTest) {
  const std::string t = NormalizeTaskType(taskType);
  return t == "http" || t == "web" || t == "stdio" || (allowTest && t == "test");
}

GenerateOpts normalizeOpts(GenerateOpts opts) {
  if (opts.Difficulty.empty()) opts.Difficulty = "medium";
  if (opts.Topic.empty()) opts.Topic = "random practical domain";
  opts.TaskType = NormalizeTaskType(opts.TaskType);
  if (!opts.Languages.empty()) {
    std::string line = fmt::format(
        "The solution MUST be implemented in one of these languages: {}. Mention the allowed language(s) explicitly "
        "in the task description and constraints.",
        fmt::join(opts.Languages, ", "));
    if (!opts.ExtraPrompt.empty()) line += "\n" + opts.ExtraPrompt;
    opts.ExtraPrompt = std::move(line);
  }
  if (opts.WaveMode) appendLine(opts.ExtraPrompt, kWaveLine);
  if (opts.LivingMode) appendLine(opts.ExtraPrompt, kLivingLine);
  if (opts.ScenarioMode) appendLine(opts.ExtraPrompt, kScenarioLine);
  return opts;
}

Result<ResolvedGeneratorConfig> ResolveGeneratorConfig(const GeneratorConfig& config) {
  ResolvedGeneratorConfig r;
  r.Config = config;
  auto timeout = ResolveTimeout(config.Timeout, "AI_TASK_TIMEOUT", DefaultTaskTimeout);
  if (!timeout) return fail(timeout.error());
  auto providerTimeout = ResolveTimeout(config.ProviderTimeout, "AI_TASK_PROVIDER_TIMEOUT", std::chrono::nanoseconds(0));
  if (!providerTimeout) return fail(providerTimeout.error());
  auto providers = ResolveOpenAIProviders(config.Providers, config.LookupEnv ? config.LookupEnv : EnvLookup(ProcessLookupEnv),
                                          "AI_TASK_PROVIDERS");
  if (!providers) return fail(providers.error());
  r.Timeout = *timeout;
  r.ProviderTimeout = *providerTimeout;
  r.Providers = std::move(*providers);
  r.Available = !r.Providers.empty();
  return r;
}

Result<Generator> NewConfiguredGenerator(const GeneratorConfig& config) {
  auto resolved = ResolveGeneratorConfig(config);
  if (!resolved) return fail(resolved.error());
  if (!resolved->Available) return fail(Error(kNoProvider));
  return NewGeneratorWithTimeouts(resolved->Providers, resolved->Timeout, resolved->ProviderTimeout);
}

Result<Generator> NewGeneratorWithTimeouts(const std::vector<OpenAIProvider>& providers,
                                           std::chrono::nanoseconds timeout, std::chrono::nanoseconds providerTimeout) {
  if (providers.empty()) return fail(Error(kNoProvider));
  if (providers.size() > MaxProviderCount) {
    return failf("AI provider list must contain at most {} entries", MaxProviderCount);
  }
  std::vector<generatorCandidate> candidates;
  for (const auto& p : providers) {
    auto client = p.NewClient();
    if (!client) return failf("configure AI provider {}", quote(p.Name()));
    log().info("task generation provider configured",
               {{"provider", SafeProviderLabel(p.Name())}, {"model", p.Model()}, {"endpoint_id", p.EndpointID()}});
    auto single = NewGeneratorWithClient(p.Name(), std::make_shared<Client>(std::move(*client)));
    candidates.push_back({p, std::make_shared<const Generator>(std::move(single))});
  }
  return NewGeneratorWithCandidates(std::move(candidates), timeout, providerTimeout);
}

Result<Generator> NewGeneratorWithCandidates(std::vector<generatorCandidate> candidates,
                                             std::chrono::nanoseconds timeout, std::chrono::nanoseconds providerTimeout) {
  if (candidates.empty()) return fail(Error(kNoProvider));
  if (candidates.size() > MaxProviderCount) {
    return failf("AI provider list must contain at most {} entries", MaxProviderCount);
  }
  Generator g;
  g.provider_ = "openai-compatible";
  g.timeout_ = timeout;
  g.providerTimeout_ = providerTimeout;
  g.candidates_ = std::move(candidates);
  return g;
}

Generator NewGeneratorWithClient(std::string_view provider, std::shared_ptr<const JSONClient> client) {
  Generator g;
  g.provider_ = std::string(provider);
  g.client_ = std::move(client);
  return g;
}

std::chrono::nanoseconds Generator::taskProviderTimeout() const {
  return providerTimeout_ > std::chrono::nanoseconds(0) ? providerTimeout_ : timeout_;
}

Result<TaskSpec> Generator::Generate(const Context& ctx, const GenerateOpts& opts) const {
  auto task = GenerateTask(ctx, opts);
  if (!task) return task;
  auto tests = GenerateTests(ctx, &*task);
  if (!tests) return fail(tests.error());
  task->TestFiles = std::move(*tests);
  return task;
}

Result<TaskSpec> Generator::GenerateTask(const Context& ctx, const GenerateOpts& given) const {
  const GenerateOpts opts = normalizeOpts(given);
  if (opts.TaskType == "test" || candidates_.empty()) {
    auto [attemptCtx, cancel] = ProviderAttemptContext(ctx, taskProviderTimeout(), 1);
    auto task = generateTaskOnce(attemptCtx, opts);
    cancel();
    if (task) task->TaskProvider = provider_;
    return task;
  }
  return runProviderFallback<TaskSpec>(
      ctx, "task generation", taskProviderTimeout(), candidates_,
      [&](const Context& attemptCtx, const std::shared_ptr<const Generator>& g) -> Result<TaskSpec> {
        auto task = g->generateTaskOnce(attemptCtx, opts);
        if (task) task->TaskProvider = g->provider_;
        return task;
      });
}

Result<TestFiles> Generator::GenerateTests(const Context& ctx, TaskSpec* generated) const {
  if (!generated) return failf("task spec is required");
  if (generated->Metadata.TaskType == "test" || candidates_.empty()) {
    auto [attemptCtx, cancel] = ProviderAttemptContext(ctx, taskProviderTimeout(), 1);
    auto files = generateTestsOnce(attemptCtx, *generated);
    cancel();
    if (files) generated->TestProvider = provider_;
    return files;
  }
  std::string servedBy;
  auto files = runProviderFallback<TestFiles>(
      ctx, "test generation", taskProviderTimeout(), candidates_,
      [&](const Context& attemptCtx, const std::shared_ptr<const Generator>& g) -> Result<TestFiles> {
        auto f = g->generateTestsOnce(attemptCtx, *generated);
        if (f) servedBy = g->provider_;
        return f;
      });
  if (files) generated->TestProvider = servedBy;
  return files;
}

Result<TaskSpec> Generator::generateTaskOnce(const Context& ctx, const GenerateOpts& opts) const {
  const auto start = Clock::now();
  log().info("phase 1 starting", {{"provider", logLabel(provider_)},
                                  {"type", opts.TaskType},
                                  {"waves", opts.WaveMode},
                                  {"living", opts.LivingMode},
                                  {"scenario", opts.ScenarioMode}});
  Result<TaskSpec> generated;
  if (opts.TaskType == "test") {
    generated = GenerateTestStub(opts);
  } else if (opts.TaskType != "http" && opts.TaskType != "web" && opts.TaskType != "stdio") {
    return failf("unsupported task type {}", quote(opts.TaskType));
  } else if (!client_) {
    return failf("task generation provider {} has no client", quote(logLabel(provider_)));
  } else if (opts.TaskType == "web") {
    generated = generateWebTask(ctx, *client_, opts);
  } else if (opts.TaskType == "stdio") {
    generated = generateStdioTask(ctx, *client_, opts);
  } else {
    generated = generateHTTPTask(ctx, *client_, opts);
  }
  if (!generated) return generated;
  if (opts.WaveMode) {
    if (auto st = attachWaveSchedule(*generated); !st) {
      return fail(newProviderError("manifest", "attach wave schedule", st.error()));
    }
  }
  if (opts.LivingMode) {
    if (auto st = attachLivingManifest(*generated); !st) {
      return fail(newProviderError("manifest", "attach living manifest", st.error()));
    }
    const std::string& text = generated->SeedFiles[kLivingFile];
    generated->Metadata.LivingEnabled = true;
    generated->Metadata.LivingEventCount = livingEventCountFromJSON(text);
    generated->Metadata.LivingManifest = json::parse(text).value_or(json::Value());
  }
  if (opts.ScenarioMode) {
    if (auto st = attachScenarioManifest(*generated); !st) {
      return fail(newProviderError("manifest", "attach scenario manifest", st.error()));
    }
    const std::string& text = generated->SeedFiles[kScenarioFile];
    generated->Metadata.ScenarioEnabled = true;
    generated->Metadata.ScenarioPhaseCount = scenarioPhaseCountFromJSON(text);
    generated->Metadata.ScenarioManifest = json::parse(text).value_or(json::Value());
  }
  if (generated->Metadata.TaskVersion.empty()) generated->Metadata.TaskVersion = kTaskVersion;
  log().info("phase 1 complete",
             {{"provider", logLabel(provider_)}, {"duration", elapsedMS(start)}, {"type", opts.TaskType}});
  return generated;
}

Result<TestFiles> Generator::generateTestsOnce(const Context& ctx, const TaskSpec& generated) const {
  const auto start = Clock::now();
  const std::string& type = generated.Metadata.TaskType;
  log().info("phase 2 starting", {{"provider", logLabel(provider_)}, {"type", type}});
  Result<TestFiles> files;
  if (type == "test") {
    files = TestFiles{{"test_stub.txt", "// empty test stub for dev mode"}};
  } else if (type != "http" && type != "web" && type != "stdio") {
    return failf("unsupported task type {}", quote(type));
  } else if (!client_) {
    return failf("task generation provider {} has no client", quote(logLabel(provider_)));
  } else if (type == "web") {
    files = generateWebTests(ctx, *client_, generated.TaskMD);
  } else if (type == "stdio") {
    files = generateStdioTests(ctx, *client_, generated.TaskMD);
  } else {
    files = generateHTTPTests(ctx, *client_, generated.TaskMD);
  }
  if (!files) return files;
  log().info("phase 2 complete", {{"duration", elapsedMS(start)}, {"test_files", files->size()}});
  return files;
}

}  // namespace brelvox::taskgen
