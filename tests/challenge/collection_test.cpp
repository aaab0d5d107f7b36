#include "challenge/collection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_env.h"

namespace brelvox::challenge {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "collect");
    src_ = dir_ / "src";
    fs::create_directories(src_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string error_of(const ArchiveLimits& limits = DefaultArchiveLimits()) {
    auto r = CollectChallengeWorkspace(src_.string(), limits);
    return r ? "ok" : r.error().text();
  }
  std::vector<std::string> names(const ArchiveLimits& limits = DefaultArchiveLimits()) {
    auto r = CollectChallengeWorkspace(src_.string(), limits);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    std::vector<std::string> out;
    if (r) {
      for (const auto& f : *r) out.push_back(f.name);
    }
    return out;
  }

  fs::path dir_, src_;
};

TEST_F(Collection, SortedNamesUnderSrcWithExcludedDirectoriesPruned) {
  write_file(src_ / "main.py", "print(1)\n");
  write_file(src_ / ".gitignore", "*.pyc\n");
  write_file(src_ / "a/b.txt", "b");
  write_file(src_ / "a.txt", "a");
  write_file(src_ / "src/x.txt", "nested src");
  write_file(src_ / "x.txt", "top");
  // Left out silently, however they are spelt, with whatever lies inside
  // (a link or a pipe there would stop the walk if it were entered).
  write_file(src_ / "node_modules/pkg/index.js", "x");
  fs::create_symlink("/etc/passwd", src_ / "node_modules/pkg/link");
  write_file(src_ / "Build/out.o", "x");
  fs::create_directories(src_ / "lib/.git");
  ASSERT_EQ(::mkfifo((src_ / "lib/.git/pipe").c_str(), 0644), 0);
  write_file(src_ / "lib/__pycache__/m.pyc", "x");

  EXPECT_EQ(names(), (std::vector<std::string>{"src/.gitignore", "src/a.txt", "src/a/b.txt", "src/main.py",
                                               "src/src/x.txt", "src/x.txt"}));
  auto files = CollectChallengeWorkspace(src_.string(), DefaultArchiveLimits());
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[4].data, "nested src");

  // src/src/x.txt keeps its place in the archive beside src/x.txt.
  auto archive = BuildSubmissionArchive(*files);
  ASSERT_TRUE(archive) << archive.error().text();
  auto back = ValidateSubmissionArchive(archive->bytes, DefaultArchiveLimits(), archive->checksum);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->files[4].name, "src/x.txt");
  EXPECT_EQ(back->files[4].data, "nested src");
  EXPECT_EQ(back->files[5].name, "x.txt");
}

TEST_F(Collection, SourceDirectoryErrors) {
  EXPECT_EQ(error_of(), "challenge source directory contains no files");
  fs::create_directories(src_ / "node_modules/deep");
  EXPECT_EQ(error_of(), "challenge source directory contains no files");
  fs::remove_all(src_);
  EXPECT_EQ(error_of(), "challenge source directory src is missing");
  write_file(src_, "a file");
  EXPECT_EQ(error_of(), "challenge source directory src is missing");
  fs::remove(src_);
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere/a.txt", "a");
  fs::create_directory_symlink(dir_ / "elsewhere", src_);
  EXPECT_EQ(error_of(), "collect challenge workspace: submission contains a non-regular file");
  EXPECT_EQ(error_of(ArchiveLimits{}), "archive: byte limits must be positive");
}

TEST_F(Collection, PolicyRefusalsStopTheWalk) {
  const std::string collection = "collect challenge workspace: workspace file is excluded by collection policy";
  const std::string secret = "collect challenge workspace: workspace file is excluded by secret policy";
  const std::string special = "collect challenge workspace: submission contains a non-regular file";
  const struct {
    const char* name;
    const char* kind;  // "file", "link", "fifo"
    std::string err;
  } cases[] = {
      {"build", "file", collection},
      {"dist", "file", collection},
      {"config/.env.local", "file", secret},
      {"keys/server.PEM", "file", secret},
      {"lib/link.py", "link", special},
      {"dir-link", "dirlink", special},
      {"pipe", "fifo", special},
  };
  write_file(src_ / "ok.py", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = src_ / c.name;
    fs::create_directories(p.parent_path());
    const std::string kind = c.kind;
    if (kind == "file") write_file(p, "SECRET=1");
    if (kind == "link") fs::create_symlink(src_ / "ok.py", p);
    if (kind == "dirlink") fs::create_directory_symlink(dir_, p);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    }
    EXPECT_EQ(error_of(), c.err);
    fs::remove(p);
  }
}

TEST_F(Collection, Limits) {
  write_file(src_ / "a.txt", "1234");
  write_file(src_ / "b.txt", "12345678");
  write_file(src_ / "c.txt", "12");
  ArchiveLimits l = DefaultArchiveLimits();
  l.max_files = 2;
  EXPECT_EQ(error_of(l),
            "collect challenge workspace: submission has 3 files at \"c.txt\", exceeding file-count limit of 2");
  l = DefaultArchiveLimits();
  l.max_file_bytes = 7;
  EXPECT_EQ(error_of(l),
            "collect challenge workspace: submission file \"b.txt\" is 8 bytes, exceeding per-file limit of 7 bytes");
  l = ArchiveLimits{.max_compressed_bytes = 10, .max_expanded_bytes = 13, .max_file_bytes = 10, .max_files = 10,
                    .max_path_depth = 8, .max_expansion_ratio = 100};
  EXPECT_EQ(error_of(l), "collect challenge workspace: submission total is 14 bytes after \"c.txt\", exceeding "
                         "expanded limit of 13 bytes");
  l.max_expanded_bytes = 14;
  EXPECT_EQ(error_of(l), "ok");
}

TEST_F(Collection, FilesChangedAfterTheWalkAreNotFollowed) {
  write_file(src_ / "a/b.txt", "b");
  write_file(src_ / "c.txt", "c");
  write_file(dir_ / "secret.txt", "not for the server");
  auto entries = walkChallengeWorkspace(src_.string(), DefaultArchiveLimits());
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);

  const std::string special = "collect challenge workspace: submission contains a non-regular file";
  // The file swapped for a link to another file.
  fs::remove(src_ / "c.txt");
  fs::create_symlink(dir_ / "secret.txt", src_ / "c.txt");
  auto r = readChallengeWorkspace(src_.string(), *entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), special);
  // A directory on the way swapped for a link.
  fs::remove(src_ / "c.txt");
  write_file(src_ / "c.txt", "c");
  fs::rename(src_ / "a", dir_ / "a-moved");
  fs::create_directory_symlink(dir_ / "a-moved", src_ / "a");
  r = readChallengeWorkspace(src_.string(), *entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), special);
  // A file that grew is not read past its size.
  fs::remove(src_ / "a");
  fs::rename(dir_ / "a-moved", src_ / "a");
  write_file(src_ / "c.txt", std::string(1 << 20, 'c'));
  r = readChallengeWorkspace(src_.string(), *entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "collect challenge workspace: submission file \"c.txt\" changed while it was collected");
  write_file(src_ / "c.txt", "c");
  r = readChallengeWorkspace(src_.string(), *entries);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[1].name, "src/c.txt");
}

}  // namespace
}  // namespace brelvox::challenge
