#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_env.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;

class FileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "file-write");
    fs::create_directories(dir_);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  std::size_t entries(const fs::path& d) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), {}));
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FileWriteTest, ReplaceWritesWholeFilesWithTheirModeAndLeavesNothingBehind) {
  const fs::path target = dir_ / "creds.json";
  struct Case {
    std::string data;
    mode_t mode;
  };
  for (const Case& c : {Case{"first", 0600}, Case{std::string(1 << 20, 'x'), 0644}, Case{"", 0600}}) {
    ASSERT_TRUE(replace_file(target.string(), c.data, c.mode)) << c.mode;
    EXPECT_EQ(test::slurp(target), c.data);
    // The mode is set on the descriptor, so the umask does not narrow it.
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(entries(dir_), 1u);
  }
  // A bare name lands in the current directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto st = replace_file("bare", "b", 0600);
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(test::slurp(dir_ / "bare"), "b");
}

TEST_F(FileWriteTest, TargetsThatAreNotPlainFilesOfTheUserAreRefusedBeforeWriting) {
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"symlink", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
      {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / (std::string("t-") + c.name);
    c.plant(target);
    const auto before = entries(dir_);
    auto st = replace_file(target.string(), "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "refusing to replace " + target.string() + ": not a regular file owned by the current user");
    EXPECT_EQ(entries(dir_), before);  // no temporary file was made
  }
  EXPECT_EQ(test::slurp(elsewhere), "keep");

  if (::geteuid() == 0) {
    const fs::path foreign = dir_ / "foreign";
    std::ofstream(foreign) << "theirs";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(replace_file(foreign.string(), "ours", 0600));
    EXPECT_EQ(test::slurp(foreign), "theirs");
  }
}

TEST_F(FileWriteTest, AnUncommittedFileIsRemovedAndTheTargetKept) {
  const fs::path target = dir_ / "exe";
  std::ofstream(target) << "old";
  {
    auto f = PendingFile::create(target.string(), 0750);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(fs::path(f->path()).parent_path(), dir_);
    EXPECT_EQ(mode_of(f->path()), 0750u);
    EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(f->write("half"));
  }
  EXPECT_EQ(test::slurp(target), "old");
  EXPECT_EQ(entries(dir_), 1u);

  // A directory the file cannot be made in.
  auto missing = PendingFile::create((dir_ / "no" / "such").string(), 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "create temporary file in " + (dir_ / "no").string() + ": no such file or directory");
}

TEST_F(FileWriteTest, MakeDirsCreatesParentsAndRefusesFilesOnTheWay) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(make_dirs(deep.string(), 0700));
  for (const auto& d : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(d), 0700u) << d;
  // Again, and through a trailing slash, a dot and a link to a directory.
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  for (const auto& again : {deep.string(), deep.string() + "/", (dir_ / "a" / "." / "b").string(),
                            (dir_ / "link" / "b" / "d").string()}) {
    auto st = make_dirs(again, 0755);
    EXPECT_TRUE(st) << again << ": " << st.error().text();
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "d"));

  std::ofstream(dir_ / "file") << "x";
  auto st = make_dirs((dir_ / "file" / "sub").string(), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");
  auto* sys = st.error().as<SysErrno>();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code, ENOTDIR);
  EXPECT_FALSE(make_dirs("", 0700));
}

TEST(WriteAll, WritesEverythingAndNamesTheFileOnFailure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // A reader that went away: an error, not a SIGPIPE.
  auto st = write_all(fds[1], "nobody reads this", "pipe");
  ::close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write pipe: broken pipe");

  auto bad = write_all(-1, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "write: bad file descriptor");
}

}  // namespace
}  // namespace brelvox
