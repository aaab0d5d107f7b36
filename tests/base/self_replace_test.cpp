#include "base/self_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace brelvox {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class SelfReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("self-replace-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "prog";
    spit(exe_, "#!/bin/sh\necho old\n");
    ::chmod(exe_.c_str(), 0750);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }

  // An fd whose unread part is `data`.
  int source(const std::string& data, std::size_t skip = 0) {
    auto p = dir_ / "src.bin";
    spit(p, std::string(skip, 'x') + data);
    int fd = ::open(p.c_str(), O_RDONLY);
    ::lseek(fd, static_cast<off_t>(skip), SEEK_SET);
    fs::remove(p);
    return fd;
  }

  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(SelfReplaceTest, ReplacesFromTheCurrentOffsetKeepingModeAndLeavingNothingBehind) {
  int fd = source("#!/bin/sh\necho new\n", 5);
  ASSERT_TRUE(replace_executable(exe_.string(), fd).has_value());
  ::close(fd);
  EXPECT_EQ(slurp(exe_), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(entries(), 1u);  // no replacement file left over
}

TEST_F(SelfReplaceTest, ReplacesTheFileASymbolicLinkLeadsTo) {
  auto link = dir_ / "link";
  fs::create_symlink(exe_, link);
  int fd = source("new");
  ASSERT_TRUE(replace_executable(link.string(), fd).has_value());
  ::close(fd);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(exe_), "new");
}

TEST_F(SelfReplaceTest, FailuresLeaveTheOldFileInPlace) {
  {
    int fd = source("");
    auto st = replace_executable(exe_.string(), fd);
    ::close(fd);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "new executable is empty");
  }
  {
    int fd = source("x");
    auto st = replace_executable(dir_.string(), fd);
    ::close(fd);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("is not a regular file"), std::string::npos);
  }
  {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY);  // read() fails with EISDIR
    auto st = replace_executable(exe_.string(), fd);
    ::close(fd);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("read new executable"), std::string::npos);
  }
  EXPECT_EQ(slurp(exe_), "#!/bin/sh\necho old\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(SelfReplaceTest, AReadOnlyDirectoryIsAPermissionError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ::chmod(dir_.c_str(), 0555);
  int fd = source("new");
  auto st = replace_executable(exe_.string(), fd);
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kPermissionDenied)) << st.error().text();
  EXPECT_EQ(slurp(exe_), "#!/bin/sh\necho old\n");
}

TEST(CurrentExecutablePath, NamesThisTestProgram) {
  auto p = current_executable_path();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(fs::path(*p).is_absolute());
  EXPECT_NE(p->find("test_base"), std::string::npos);
}

}  // namespace
}  // namespace brelvox
