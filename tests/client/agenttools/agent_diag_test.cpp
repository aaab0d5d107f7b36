// The local review input: source and task trees walked in byte order without
// following links, what each walk skips, and the refusals of unreadable,
// oversized and special files.

#include "client/agenttools/agent_diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "judge/source_policy_error.h"
#include "reviewcontract/review_limits.h"
#include "support/scratch_env.h"

namespace brelvox::client::agenttools {
namespace {

namespace fs = std::filesystem;

class AgentDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-agent-diag");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& rel, std::string_view content) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  static std::vector<std::string> names(const std::vector<protocol::SubmissionFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename);
    return out;
  }

  fs::path dir_;
};

TEST_F(AgentDiagTest, SourceTreeSkipsHiddenVendoredBinaryAndSpecialFiles) {
  put("src/main.go", "package main\n");
  put("src/sub/a.go", "package sub\n");
  put("src/sub/Util.go", "package sub\n");
  put("src/.env", "SECRET=1\n");
  put("src/.git/config", "[core]\n");
  put("src/vendor/v.go", "package v\n");
  put("src/node_modules/m/index.js", "x\n");
  put("src/__pycache__/c.pyc", "x\n");
  put("src/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  fs::create_symlink(dir_ / "src/main.go", dir_ / "src/link.go");
  ASSERT_EQ(::mkfifo((dir_ / "src/pipe").c_str(), 0600), 0);

  auto got = collectReviewSource((dir_ / "src").string());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"main.go", "sub/Util.go", "sub/a.go"}));
  EXPECT_EQ((*got)[0].content, base64::encode("package main\n"));
}

TEST_F(AgentDiagTest, SourceRootsThatYieldNothing) {
  put("src/main.go", "package main\n");
  put("vendor/main.go", "package main\n");
  fs::create_symlink(dir_ / "src", dir_ / "linked");
  for (const auto& root : {(dir_ / "src/.").string(), (dir_ / "src/..").string(), (dir_ / "vendor").string(),
                           (dir_ / "linked").string()}) {
    auto got = collectReviewSource(root);
    ASSERT_TRUE(got) << root << ": " << got.error().text();
    EXPECT_TRUE(got->empty()) << root;
  }
}

TEST_F(AgentDiagTest, ASourceFileNamedDirectly) {
  // Binary inside a tree is skipped, named directly it is collected.
  const auto bin = put("tool/blob.bin", std::string("\0\1\2\xff", 4));
  auto inTree = collectReviewSource((dir_ / "tool").string());
  ASSERT_TRUE(inTree);
  EXPECT_TRUE(inTree->empty());
  auto direct = collectReviewSource(bin.string());
  ASSERT_TRUE(direct) << direct.error().text();
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ((*direct)[0].filename, "blob.bin");
  EXPECT_EQ(base64::decode((*direct)[0].content).value(), std::string("\0\1\2\xff", 4));

  auto missing = collectReviewSource((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("stat source path: stat ")) << missing.error().text();
  // A device is never read, though it is not a directory.
  auto device = collectReviewSource("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "read source file /dev/zero: open /dev/zero: not a regular file");
}

TEST_F(AgentDiagTest, OversizedSourceIsRefusedBeforeItIsRead) {
  const auto big = put("big/main.go", "package main\n");
  // Sparse: the size says too much, so nothing but its first bytes is read.
  fs::resize_file(big, static_cast<std::uintmax_t>(kMaxReviewSourceBytes) + 1);
  for (const auto& path : {(dir_ / "big").string(), big.string()}) {
    auto got = collectReviewSource(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), "review_source_too_large");
    EXPECT_EQ(judge::reviewSourcePolicyCode(got.error()), "review_source_too_large");
  }
}

TEST_F(AgentDiagTest, TaskDirectoryFilesAndOrder) {
  put("t/task.md", "# Task\n");
  put("t/API.md", "api\n");
  put("t/.hidden.md", "kept\n");
  put("t/notes.log", "dropped\n");
  put("t/x.tmp", "dropped\n");
  put("t/.DS_Store", "dropped\n");
  put("t/.git/HEAD", "dropped\n");
  put("t/tests/a_test.go", "dropped\n");
  put("t/data/seed.json", "{}\n");
  put("shared.md", "linked\n");
  fs::create_symlink(dir_ / "shared.md", dir_ / "t/shared.md");
  ASSERT_EQ(::mkfifo((dir_ / "t/pipe").c_str(), 0600), 0);

  auto files = collectReviewTaskFiles((dir_ / "t").string());
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(names(*files), (std::vector<std::string>{"task.md", ".hidden.md", "API.md", "data/seed.json", "shared.md"}));

  auto ctx = collectReviewTaskContext((dir_ / "t").string());
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_EQ(ctx->files, 5u);
  EXPECT_EQ(ctx->label, (dir_ / "t").string());
  // "TASK.md" does not name task.md exactly, so byte order decides.
  EXPECT_TRUE(ctx->context.starts_with("--- .hidden.md ---\nkept\n\n\n--- API.md ---\napi\n")) << ctx->context;
}

TEST_F(AgentDiagTest, TaskContextRefusals) {
  put("nested/docs/TASK.md", "# Task\n");
  put("tests/TASK.md", "# Task\n");
  put("image/TASK.md", "# Task\n");
  put("image/logo.png", std::string("\x89PNG\r\n\x1a\n\xff", 9));
  put("huge/TASK.md", std::string(static_cast<std::size_t>(reviewcontract::MaxReviewTaskContextBytes) + 1, 'x'));
  put("real/TASK.md", "# Task\n");
  fs::create_symlink(dir_ / "real", dir_ / "linked");

  auto nested = collectReviewTaskContext((dir_ / "nested").string());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "task directory must contain TASK.md: " + (dir_ / "nested").string());
  auto skipped = collectReviewTaskContext((dir_ / "tests").string());
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text(), "task directory must contain TASK.md: " + (dir_ / "tests").string());
  auto image = collectReviewTaskContext((dir_ / "image").string());
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "review_invalid_source");
  auto huge = collectReviewTaskContext((dir_ / "huge").string());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "review_input_too_large");
  auto linked = collectReviewTaskContext((dir_ / "linked").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "walk task path: read " + (dir_ / "linked").string() + ": is a directory");
  auto missing = collectReviewTaskContext((dir_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("stat task path: ")) << missing.error().text();
  auto device = collectReviewTaskContext("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "read task file: open /dev/zero: not a regular file");
}

TEST_F(AgentDiagTest, TaskFileNamedDirectly) {
  const auto task = put("x/README.md", "# Sum\nAdd numbers.\n");
  auto ctx = collectReviewTaskContext(task.string());
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_EQ(ctx->context, "--- README.md ---\n# Sum\nAdd numbers.\n");
  EXPECT_EQ(ctx->files, 1u);
}

TEST(AgentDiagRulesTest, PathBase) {
  EXPECT_EQ(pathBase(""), ".");
  EXPECT_EQ(pathBase("."), ".");
  EXPECT_EQ(pathBase(".."), "..");
  EXPECT_EQ(pathBase("/"), "/");
  EXPECT_EQ(pathBase("///"), "/");
  EXPECT_EQ(pathBase("a/b/"), "b");
  EXPECT_EQ(pathBase("vendor"), "vendor");
}

TEST(AgentDiagRulesTest, ReviewerConfigTakesTheOverrides) {
  auto cfg = reviewerConfigFromEnv(" Main ", "gpt-x");
  EXPECT_EQ(cfg.SelectedProvider, " Main ");
  EXPECT_EQ(cfg.ModelOverride, "gpt-x");
}

}  // namespace
}  // namespace brelvox::client::agenttools
