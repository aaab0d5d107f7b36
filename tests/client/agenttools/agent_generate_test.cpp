// agent-generate over a scripted generator: the option checks, the preview
// directory (reuse, overwrite and what may never be emptied), safe file
// names, the summary, and the no-tests mode.

#include "client/agenttools/agent_generate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/scratch_env.h"
#include "ui/color.h"

namespace brelvox::client::agenttools {
namespace {

namespace fs = std::filesystem;

taskgen::TaskSpec sampleTask() {
  taskgen::TaskSpec t;
  t.TaskMD = "# Notes API\n";
  t.SeedFiles = {{"data/notes.json", "[]\n"}, {"WAVES.json", "{}\n"}};
  t.TestFiles = {{"api_test.go", "package apitest\n"}};
  t.Metadata.TaskVersion = "generated.v1";
  t.Metadata.Title = "Notes <API>";
  t.Metadata.Topic = "notes";
  t.Metadata.Difficulty = "medium";
  t.Metadata.TaskType = "http";
  t.Metadata.EndpointsCount = 1;
  t.Metadata.EstimatedMinutes = 30;
  t.TaskProvider = "local";
  t.TestProvider = "Bad Name";
  return t;
}

struct scriptedGenerator : agentTaskGenerator {
  taskgen::TaskSpec task = sampleTask();
  mutable std::vector<std::string> calls;
  mutable taskgen::GenerateOpts seen;

  Result<taskgen::TaskSpec> Generate(const Context&, const taskgen::GenerateOpts& o) const override {
    calls.push_back("Generate");
    seen = o;
    return task;
  }
  Result<taskgen::TaskSpec> GenerateTask(const Context&, const taskgen::GenerateOpts& o) const override {
    calls.push_back("GenerateTask");
    seen = o;
    auto t = task;
    t.TestFiles.clear();
    t.TestProvider.clear();
    return t;
  }
  Result<taskgen::TestFiles> GenerateTests(const Context&, taskgen::TaskSpec*) const override {
    calls.push_back("GenerateTests");
    return task.TestFiles;
  }
};

class AgentGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.save({"AI_TASK_PROVIDERS", "AI_TASK_TIMEOUT", "AI_TASK_PROVIDER_TIMEOUT", "HOME"});
    ::unsetenv("AI_TASK_PROVIDERS");
    ::unsetenv("AI_TASK_TIMEOUT");
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-agent-generate");
    fs::create_directories(dir_);
    opts_.OutputDir = (dir_ / "preview").string();
    opts_.Stdout = [this](std::string_view s) -> Status {
      shown_ += s;
      return {};
    };
    opts_.NewGenerator = [this](const taskgen::GeneratorConfig& cfg)
        -> Result<std::shared_ptr<const agentTaskGenerator>> {
      config_ = cfg;
      return std::shared_ptr<const agentTaskGenerator>(generator_);
    };
  }
  void TearDown() override {
    env_.restore();
    fs::remove_all(dir_);
  }

  std::string run() {
    auto st = RunAgentGenerate(Context::background(), opts_);
    return st ? "ok" : st.error().text();
  }

  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
  test::SavedEnvironment env_;
  fs::path dir_;
  AgentGenerateOptions opts_;
  std::string shown_;
  std::shared_ptr<scriptedGenerator> generator_ = std::make_shared<scriptedGenerator>();
  std::optional<taskgen::GeneratorConfig> config_;
};

TEST_F(AgentGenerateTest, WritesThePreviewAndItsSummary) {
  opts_.TaskType = "HTTP";
  opts_.Languages = {"go", "rust"};
  opts_.WaveMode = true;
  opts_.Timeout = std::chrono::minutes(5);
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(generator_->calls, std::vector<std::string>{"Generate"});
  EXPECT_EQ(generator_->seen.TaskType, "http");
  EXPECT_EQ(generator_->seen.Difficulty, "medium");
  EXPECT_EQ(generator_->seen.Languages, (std::vector<std::string>{"go", "rust"}));
  EXPECT_TRUE(generator_->seen.WaveMode);
  ASSERT_TRUE(config_);
  EXPECT_EQ(config_->Timeout, "5m0s");

  const fs::path out = opts_.OutputDir;
  EXPECT_EQ(test::slurp(out / "TASK.md"), "# Notes API\n");
  EXPECT_EQ(test::slurp(out / "data/notes.json"), "[]\n");
  EXPECT_EQ(test::slurp(out / "tests/api_test.go"), "package apitest\n");
  const std::string meta = test::slurp(out / "metadata.json");
  EXPECT_TRUE(meta.starts_with("{\n  \"task_version\": \"generated.v1\",\n  \"title\": \"Notes \\u003cAPI\\u003e\",\n"))
      << meta;
  EXPECT_TRUE(meta.ends_with("}\n"));
  EXPECT_EQ(meta.find("living_enabled"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((out / "TASK.md").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777u, 0644u & ~mask);

  EXPECT_NE(shown_.find("◆ Generated task preview"), std::string::npos) << shown_;
  EXPECT_NE(shown_.find("  Title          Notes <API>\n"), std::string::npos) << shown_;
  EXPECT_NE(shown_.find("  Seed files     2\n  Test files     1\n"), std::string::npos) << shown_;
  EXPECT_NE(shown_.find("  Task provider  local\n  Test provider  invalid\n"), std::string::npos) << shown_;
  EXPECT_EQ(shown_.find("Living events"), std::string::npos);
  // Byte order: upper-case names first.
  EXPECT_NE(shown_.find("  Files (5)\n    • TASK.md\n    • WAVES.json\n    • data/notes.json\n"
                        "    • metadata.json\n    • tests/api_test.go\n"),
            std::string::npos)
      << shown_;
  EXPECT_NE(shown_.find("  Next: review locally\n    brelvox agent-review --src <solution-src> --task " +
                        opts_.OutputDir + "\n"),
            std::string::npos)
      << shown_;
}

TEST_F(AgentGenerateTest, LongLabelsOfTheSummaryStayOnOneLine) {
  generator_->task.Metadata.ScenarioEnabled = true;
  generator_->task.Metadata.ScenarioPhaseCount = 5;
  generator_->task.Metadata.LivingEnabled = true;
  generator_->task.Metadata.LivingEventCount = 3;
  ASSERT_EQ(run(), "ok");
  EXPECT_NE(shown_.find("\n  Living events  3\n  Scenario phases 5\n"), std::string::npos) << shown_;
}

TEST_F(AgentGenerateTest, NoTests) {
  opts_.NoTests = true;
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(generator_->calls, std::vector<std::string>{"GenerateTask"});
  EXPECT_FALSE(fs::exists(fs::path(opts_.OutputDir) / "tests"));
  EXPECT_NE(shown_.find("  Test files     0\n"), std::string::npos) << shown_;
  EXPECT_EQ(shown_.find("Test provider"), std::string::npos);
}

TEST_F(AgentGenerateTest, OptionChecks) {
  opts_.TaskType = "test";
  EXPECT_EQ(run(), "invalid task type \"test\": must be http, stdio, or web");
  opts_.TaskType = "stdio";
  opts_.ScenarioMode = true;
  EXPECT_EQ(run(), "scenario mode requires task type http or web");
  opts_.ScenarioMode = false;
  opts_.OutputDir.clear();
  EXPECT_EQ(run(), "output directory is required");
  EXPECT_TRUE(generator_->calls.empty());
  opts_.OutputDir = (dir_ / "p").string();
  ::setenv("AI_TASK_TIMEOUT", "-1s", 1);
  EXPECT_NE(run().find("AI_TASK_TIMEOUT"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "p"));
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AgentGenerateTest, AFailedFirstRunLeavesNoDirectory) {
  opts_.OutputDir = (dir_ / "new" / "preview").string();
  opts_.NewGenerator = nullptr;
  EXPECT_EQ(run(), "AI task generation provider is not available");
  EXPECT_FALSE(fs::exists(dir_ / "new"));

  opts_.NewGenerator = [this](const taskgen::GeneratorConfig&) -> Result<std::shared_ptr<const agentTaskGenerator>> {
    return std::shared_ptr<const agentTaskGenerator>(generator_);
  };
  generator_->task.TestFiles = {{"../../escape_test.go", "package apitest\n"}};
  EXPECT_TRUE(run().starts_with("unsafe generated filename \"../../escape_test.go\""));
  // Neither the parent made for it nor a staging directory stays.
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{});

  // A run that succeeds makes the missing parents.
  generator_->task.TestFiles = {{"api_test.go", "package apitest\n"}};
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(entries(dir_ / "new"), std::vector<std::string>{"preview"});
}

TEST_F(AgentGenerateTest, AFailedRunLeavesThePreviousPreviewAsItWas) {
  const fs::path out = opts_.OutputDir;
  ASSERT_EQ(run(), "ok");
  const std::string task = test::slurp(out / "TASK.md");
  const std::string meta = test::slurp(out / "metadata.json");
  const auto before = entries(out);
  const auto around = entries(dir_);
  opts_.Overwrite = true;

  // No provider.
  auto saved = opts_.NewGenerator;
  opts_.NewGenerator = nullptr;
  EXPECT_EQ(run(), "AI task generation provider is not available");
  opts_.NewGenerator = saved;
  // A generator that fails (a time-out, say).
  struct failing : scriptedGenerator {
    Result<taskgen::TaskSpec> Generate(const Context&, const taskgen::GenerateOpts&) const override {
      return fail(Error("context deadline exceeded"));
    }
  };
  auto keep = generator_;
  generator_ = std::make_shared<failing>();
  EXPECT_EQ(run(), "context deadline exceeded");
  generator_ = keep;
  // A name the preview writer refuses, in the tests or in the seeds.
  generator_->task.TestFiles = {{"../../escape_test.go", "package apitest\n"}};
  generator_->task.TaskMD = "# Something else\n";
  EXPECT_TRUE(run().starts_with("unsafe generated filename \"../../escape_test.go\""));
  generator_->task.TestFiles = {};
  generator_->task.SeedFiles = {{"A.md", "a"}, {"c/../../escape.txt", "x"}};
  EXPECT_TRUE(run().starts_with("unsafe generated filename \"c/../../escape.txt\""));

  EXPECT_EQ(test::slurp(out / "TASK.md"), task);
  EXPECT_EQ(test::slurp(out / "metadata.json"), meta);
  EXPECT_EQ(entries(out), before);
  EXPECT_EQ(entries(dir_), around);
  EXPECT_FALSE(fs::exists(dir_ / "escape_test.go"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));

  // A run that succeeds replaces it whole.
  generator_->task.SeedFiles = {{"only.json", "1"}};
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(test::slurp(out / "TASK.md"), "# Something else\n");
  EXPECT_EQ(entries(out), (std::vector<std::string>{"TASK.md", "metadata.json", "only.json"}));
  EXPECT_EQ(entries(dir_), around);
}

TEST_F(AgentGenerateTest, UnsafeNamesStopTheWrite) {
  generator_->task.SeedFiles = {{"c/../../escape.txt", "x"}, {"B.md", "kept"}};
  const std::string err = run();
  EXPECT_TRUE(err.starts_with("unsafe generated filename \"c/../../escape.txt\": path traversal detected")) << err;
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  // Nothing reaches the output directory.
  EXPECT_FALSE(fs::exists(opts_.OutputDir));
  fs::create_directories(opts_.OutputDir);

  for (const auto& name : {"/etc/x", "tests/../../y", ""}) {
    auto st = writePreviewFile(opts_.OutputDir, name, "x");
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().text().starts_with("unsafe generated filename ")) << st.error().text();
  }
  // A link planted in the directory is not written through.
  fs::create_symlink(dir_ / "outside", fs::path(opts_.OutputDir) / "sub");
  fs::create_directories(dir_ / "outside");
  auto st = writePreviewFile(opts_.OutputDir, "sub/f.txt", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create parent for sub/f.txt: path traversal detected"))
      << st.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "f.txt"));
  auto nil = writeTaskPreview(opts_.OutputDir, nullptr, true);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().text(), "task spec is nil");
}

TEST_F(AgentGenerateTest, PreviewDirectoryCases) {
  const fs::path out = opts_.OutputDir;
  // An empty directory is reused as it is.
  fs::create_directories(out);
  ASSERT_EQ(run(), "ok");

  // A previous preview (hidden files included) is refused, then emptied
  // with overwrite.
  std::ofstream(out / ".hidden") << "x";
  std::ofstream(out / "stale.txt") << "x";
  EXPECT_EQ(run(), "output directory is not empty: " + out.string() + " (pass --overwrite to reuse it)");
  opts_.Overwrite = true;
  ASSERT_EQ(run(), "ok");
  EXPECT_FALSE(fs::exists(out / ".hidden"));
  EXPECT_FALSE(fs::exists(out / "stale.txt"));
  EXPECT_TRUE(fs::exists(out / "metadata.json"));

  // A directory that is not a preview is never emptied.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::ofstream(other / ".hidden") << "x";
  opts_.OutputDir = other.string();
  EXPECT_EQ(run(), "refusing to empty " + other.string() +
                       ": it does not hold a previous task preview (TASK.md and metadata.json)");
  opts_.Overwrite = false;
  EXPECT_EQ(run(), "output directory is not empty: " + other.string() + " (pass --overwrite to reuse it)");
  EXPECT_TRUE(fs::exists(other / ".hidden"));

  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  opts_.OutputDir = file.string();
  EXPECT_EQ(run(), "output path exists and is not a directory: " + file.string());
}

TEST_F(AgentGenerateTest, HomeWorkingDirectoryAndTheirParentsAreNeverEmptied) {
  // A home that looks like a previous preview, inside the scratch directory.
  const fs::path home = dir_ / "home" / "player";
  fs::create_directories(home);
  std::ofstream(home / "TASK.md") << "x";
  std::ofstream(home / "metadata.json") << "{}";
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& target : {home, home.parent_path(), fs::path("/")}) {
    auto st = checkPreviewDir(target.string(), true);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().text(), "refusing to empty " + target.string() +
                                     ": it is the root, home or working directory, or one of their parents");
  }
  EXPECT_TRUE(fs::exists(home / "TASK.md"));

  const fs::path work = dir_ / "work" / "project";
  fs::create_directories(work);
  std::ofstream(work / "TASK.md") << "x";
  std::ofstream(work / "metadata.json") << "{}";
  const fs::path saved = fs::current_path();
  fs::current_path(work);
  auto here = checkPreviewDir(".", true);
  auto parent = checkPreviewDir("..", true);
  fs::current_path(saved);
  ASSERT_FALSE(here);
  EXPECT_TRUE(here.error().text().starts_with("refusing to empty .: it is the root, home or working directory"));
  ASSERT_FALSE(parent);
  EXPECT_TRUE(fs::exists(work / "TASK.md"));
}

}  // namespace
}  // namespace brelvox::client::agenttools
