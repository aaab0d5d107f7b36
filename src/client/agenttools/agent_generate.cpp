#include "client/agenttools/agent_generate.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/file_write.h"
#include "base/quote.h"
#include "base/sys_error.h"
#include "base/terminal_safe.h"
#include "client/agenttools/agent_diag.h"
#include "client/console_text.h"
#include "logging/logging.h"
#include "safepath/contained_files.h"
#include "safepath/safe_path.h"
#include "taskgen/generator.h"

namespace brelvox::client::agenttools {

namespace fs = std::filesystem;

namespace {

const logging::Logger& diagLog() {
  static const logging::Logger l = logging::For("agent-diagnostics");
  return l;
}

class configuredGenerator final : public agentTaskGenerator {
 public:
  explicit configuredGenerator(taskgen::Generator g) : g_(std::move(g)) {}
  Result<taskgen::TaskSpec> Generate(const Context& ctx, const taskgen::GenerateOpts& opts) const override {
    return g_.Generate(ctx, opts);
  }
  Result<taskgen::TaskSpec> GenerateTask(const Context& ctx, const taskgen::GenerateOpts& opts) const override {
    return g_.GenerateTask(ctx, opts);
  }
  Result<taskgen::TestFiles> GenerateTests(const Context& ctx, taskgen::TaskSpec* task) const override {
    return g_.GenerateTests(ctx, task);
  }

 private:
  taskgen::Generator g_;
};

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> buf(::realpath(path.c_str(), nullptr), &std::free);
  if (!buf) return std::nullopt;
  return std::string(buf.get());
}

// dir is other itself or one of its parents (both real paths).
bool holds(const std::string& dir, const std::string& other) {
  if (dir == "/" || dir == other) return true;
  return other.size() > dir.size() && other.starts_with(dir) && other[dir.size()] == '/';
}

// Emptying a directory is refused where it would take the player's own
// files: the root, the home directory, the working directory, or a parent of
// either.
Status checkEmptiable(const std::string& dir, const std::vector<std::string>& entries) {
  const auto real = realPath(dir);
  if (!real) return failf("refusing to empty {}: cannot resolve its path", dir);
  std::vector<std::string> guarded = {"/"};
  if (const char* home = ::getenv("HOME"); home && *home) {
    if (auto h = realPath(home)) guarded.push_back(*h);
  }
  if (auto cwd = realPath(".")) guarded.push_back(*cwd);
  for (const auto& g : guarded) {
    if (holds(*real, g)) {
      return failf("refusing to empty {}: it is the root, home or working directory, or one of their parents", dir);
    }
  }
  // Only a previous preview is ours to replace.
  const auto has_file = [&](std::string_view name) {
    if (std::find(entries.begin(), entries.end(), name) == entries.end()) return false;
    struct stat st{};
    return ::lstat((fs::path(dir) / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (!has_file("TASK.md") || !has_file("metadata.json")) {
    return failf("refusing to empty {}: it does not hold a previous task preview (TASK.md and metadata.json)", dir);
  }
  return {};
}

// A new empty directory beside the output directory, hidden and named after
// it, for a preview being written or one being replaced. It is made with the
// mode any new directory gets (0755 less the umask).
Result<std::string> makeSibling(const fs::path& parent, const std::string& name, std::string_view what) {
  std::random_device random;
  for (int tries = 0;; ++tries) {
    const std::string path = (parent / fmt::format(".{}.{}-{:08x}", name, what, random())).string();
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST || tries == 100) return fail(sys_error("mkdir", path, errno));
  }
}

// Removes a directory tree on the way out unless its path was cleared.
struct TempTree {
  std::string path;
  ~TempTree() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The directories made for a preview's parent, removed again (while empty)
// when the run fails.
struct MadeParents {
  fs::path leaf, top;  // top: the outermost one made; empty when none was
  ~MadeParents() {
    if (top.empty()) return;
    for (fs::path p = leaf;; p = p.parent_path()) {
      std::error_code ec;
      if (!fs::remove(p, ec) || p == top || !p.has_parent_path()) return;
    }
  }
};

std::string safeShown(std::string_view text) { return terminalSafeBounded(text, 512, false); }

}  // namespace

Result<std::shared_ptr<const agentTaskGenerator>> newAgentTaskGenerator(const taskgen::GeneratorConfig& config) {
  auto g = taskgen::NewConfiguredGenerator(config);
  if (!g) return fail(g.error());
  return std::shared_ptr<const agentTaskGenerator>(std::make_shared<configuredGenerator>(std::move(*g)));
}

Status checkPreviewDir(const std::string& dir, bool overwrite) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(wrap(sys_error("stat", dir, errno), "stat output directory"));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return failf("output path exists and is not a directory: {}", dir);

  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  if (ec) return fail(wrap(sys_error("open", dir, ec.value()), "read output directory"));
  std::sort(entries.begin(), entries.end());
  if (!entries.empty() && !overwrite) {
    return failf("output directory is not empty: {} (pass --overwrite to reuse it)", dir);
  }
  diagLog().debug("output directory exists",
                  {{"dir", dir}, {"entries", static_cast<std::int64_t>(entries.size())}, {"overwrite", overwrite}});
  if (entries.empty()) return {};
  return checkEmptiable(dir, entries);
}

Status writePreviewFile(const std::string& base, std::string_view name, std::string_view content) {
  auto target = safepath::Safe(base, name);
  if (!target) return fail(wrap(target.error(), "unsafe generated filename {}", quote(name)));
  const fs::path rel(safepath::Clean(name));
  auto parent = safepath::MakeDirsUnder(base, rel.parent_path(), 0755);
  if (!parent) return fail(wrap(parent.error(), "create parent for {}", name));
  const fs::path file = *parent / rel.filename();
  diagLog().debug("writing generated preview file",
                  {{"path", file.string()}, {"bytes", static_cast<std::int64_t>(content.size())}});
  if (auto st = safepath::WriteFileNoFollow(file, content, 0644); !st) {
    return fail(wrap(st.error(), "write preview file {}", name));
  }
  return {};
}

Result<std::vector<std::string>> writeTaskPreview(const std::string& dir, const taskgen::TaskSpec* task,
                                                  bool includeTests) {
  if (!task) return failf("task spec is nil");
  std::vector<std::string> names;
  BRELVOX_TRY(writePreviewFile(dir, "TASK.md", task->TaskMD));
  names.emplace_back("TASK.md");
  for (const auto& [name, content] : task->SeedFiles) {
    BRELVOX_TRY(writePreviewFile(dir, name, content));
    names.push_back(safepath::Clean(name));
  }
  if (includeTests) {
    const std::string tests = (fs::path(dir) / "tests").string();
    for (const auto& [name, content] : task->TestFiles) {
      BRELVOX_TRY(writePreviewFile(tests, name, content));
      names.push_back("tests/" + safepath::Clean(name));
    }
  }
  BRELVOX_TRY(writePreviewFile(dir, "metadata.json", json::encode_record(task->Metadata, true)));
  names.emplace_back("metadata.json");
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> replacePreviewDir(const std::string& dir, bool overwrite,
                                                   const taskgen::TaskSpec& task, bool includeTests) {
  fs::path target = fs::path(dir).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  MadeParents made;
  if (std::error_code ec; !fs::exists(parent, ec)) {
    made.leaf = parent;
    for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) made.top = p;
    diagLog().debug("creating output directory", {{"dir", parent.string()}});
    BRELVOX_TRY(make_dirs(parent.string(), 0755));
  }
  auto staging = makeSibling(parent, target.filename().string(), "staging");
  if (!staging) return fail(wrap(staging.error(), "create staging directory for {}", dir));
  TempTree stagingTree{*staging};

  auto written = writeTaskPreview(*staging, &task, includeTests);
  if (!written) return fail(written.error());

  // The directory may have changed while the task was generated.
  BRELVOX_TRY(checkPreviewDir(dir, overwrite));
  if (::rename(staging->c_str(), target.c_str()) == 0) {
    stagingTree.path.clear();
    made.top.clear();
    return written;
  }
  if (errno != ENOTEMPTY && errno != EEXIST) return fail(sys_error("rename", target.string(), errno));
  // A previous preview: the two are exchanged in one step, and the old one,
  // now at the staging path, is removed.
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    diagLog().debug("replaced previous preview", {{"dir", dir}});
    return written;
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(sys_error("rename", target.string(), errno));
  // A file system without the exchange: the old one is moved aside first.
  auto aside = makeSibling(parent, target.filename().string(), "old");
  if (!aside) return fail(wrap(aside.error(), "move previous preview aside"));
  TempTree asideTree{*aside};
  if (::rename(target.c_str(), aside->c_str()) != 0) return fail(sys_error("rename", target.string(), errno));
  if (::rename(staging->c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside->c_str(), target.c_str());
    asideTree.path.clear();
    return fail(sys_error("rename", target.string(), err));
  }
  stagingTree.path.clear();
  diagLog().debug("replaced previous preview", {{"dir", dir}});
  return written;
}

Status RunAgentGenerate(const Context& ctx, const AgentGenerateOptions& opts) {
  const OutputWriter writer = opts.Stdout ? opts.Stdout : OutputWriter(writeStdout);
  if (opts.OutputDir.empty()) return failf("output directory is required");
  const std::string taskType = taskgen::NormalizeTaskType(opts.TaskType.empty() ? "http" : opts.TaskType);
  if (taskType != "http" && taskType != "stdio" && taskType != "web") {
    return failf("invalid task type {}: must be http, stdio, or web", quote(taskType));
  }
  if (opts.ScenarioMode && taskType == "stdio") return failf("scenario mode requires task type http or web");
  const std::string difficulty = opts.Difficulty.empty() ? "medium" : opts.Difficulty;

  auto cfg = taskGeneratorConfigFromEnv();
  if (opts.Timeout.count() > 0) cfg.Timeout = format_duration(opts.Timeout);
  auto timeout = taskgen::ResolveTimeout(cfg.Timeout, "AI_TASK_TIMEOUT", taskgen::DefaultTaskTimeout);
  if (!timeout) return fail(timeout.error());
  auto providerTimeout =
      taskgen::ResolveTimeout(cfg.ProviderTimeout, "AI_TASK_PROVIDER_TIMEOUT", std::chrono::nanoseconds(0));
  if (!providerTimeout) return fail(providerTimeout.error());
  diagLog().debug("resolved agent-generate timeouts", {{"timeout", *timeout}, {"provider_timeout", *providerTimeout}});

  auto [runCtx, release] = with_timeout(ctx, *timeout);
  struct releaseOnExit {
    CancelFunc f;
    ~releaseOnExit() { f(); }
  } releaser{release};

  diagLog().info("starting agent-generate", {{"type", taskType},
                                             {"waves", opts.WaveMode},
                                             {"living", opts.LivingMode},
                                             {"scenario", opts.ScenarioMode},
                                             {"out", opts.OutputDir},
                                             {"no_tests", opts.NoTests}});
  // Checked now so that a refused directory is said before the wait; nothing
  // is written until the task is complete.
  if (auto st = checkPreviewDir(opts.OutputDir, opts.Overwrite); !st) {
    diagLog().error("agent-generate output preparation failed", {{"out", opts.OutputDir}, {"error", st.error()}});
    return fail(st.error());
  }
  const auto& factory = opts.NewGenerator ? opts.NewGenerator : AgentTaskGeneratorFactory(newAgentTaskGenerator);
  auto generator = factory(cfg);
  if (!generator) {
    diagLog().error("agent-generate provider unavailable", {{"error", generator.error()}});
    return fail(generator.error());
  }

  taskgen::GenerateOpts g;
  g.TaskType = taskType;
  g.Topic = opts.Topic;
  g.Difficulty = difficulty;
  g.Languages = opts.Languages;
  g.WaveMode = opts.WaveMode;
  g.LivingMode = opts.LivingMode;
  g.ScenarioMode = opts.ScenarioMode;
  auto task = opts.NoTests ? (*generator)->GenerateTask(runCtx, g) : (*generator)->Generate(runCtx, g);
  if (!task) {
    diagLog().error("agent-generate failed", {{"error", task.error()}});
    return fail(task.error());
  }
  auto written = replacePreviewDir(opts.OutputDir, opts.Overwrite, *task, !opts.NoTests);
  if (!written) {
    diagLog().error("agent-generate write failed", {{"out", opts.OutputDir}, {"error", written.error()}});
    return fail(written.error());
  }

  const auto& meta = task->Metadata;
  const std::size_t testFiles = opts.NoTests ? 0 : task->TestFiles.size();
  std::string s;
  uiHeader(s, "Generated task preview");
  uiField(s, "Title", safeShown(meta.Title));
  uiField(s, "Type", safeShown(meta.TaskType));
  uiField(s, "Difficulty", safeShown(meta.Difficulty));
  uiField(s, "Output", safeShown(opts.OutputDir));
  uiField(s, "Seed files", std::to_string(task->SeedFiles.size()));
  uiField(s, "Test files", std::to_string(testFiles));
  if (!task->TaskProvider.empty()) uiField(s, "Task provider", taskgen::SafeProviderLabel(task->TaskProvider));
  if (!task->TestProvider.empty()) uiField(s, "Test provider", taskgen::SafeProviderLabel(task->TestProvider));
  if (meta.LivingEnabled) uiField(s, "Living events", std::to_string(meta.LivingEventCount));
  if (meta.ScenarioEnabled) uiField(s, "Scenario phases", std::to_string(meta.ScenarioPhaseCount));
  uiSection(s, fmt::format("Files ({})", written->size()));
  for (const auto& name : *written) {
    s += fmt::format("    {} {}\n", styleBullet.render("•"), styleValue.render(safeShown(name)));
  }
  uiSection(s, "Next: review locally");
  s += "    " +
       styleHintCmd.render("brelvox agent-review --src <solution-src> --task " + safeShown(opts.OutputDir)) + "\n";
  (void)writer(s);  // the preview is written; a closed terminal loses only the summary

  diagLog().info("agent-generate complete",
                 {{"type", taskType},
                  {"seed_files", static_cast<std::int64_t>(task->SeedFiles.size())},
                  {"test_files", static_cast<std::int64_t>(testFiles)},
                  {"task_provider", taskgen::SafeProviderLabel(task->TaskProvider)},
                  {"test_provider", taskgen::SafeProviderLabel(task->TestProvider)},
                  {"living_events", meta.LivingEventCount},
                  {"scenario_phases", meta.ScenarioPhaseCount}});
  return {};
}

}  // namespace brelvox::client::agenttools
