#include "safepath/contained_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "safepath/safe_path.h"

namespace brelvox::safepath {
namespace {

namespace fs = std::filesystem;

class ContainedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "contained-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "ws";
    outside_ = tmp_ / "outside";
    fs::create_directories(root_ / "inner");
    fs::create_directories(outside_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path tmp_, root_, outside_;
};

TEST_F(ContainedFiles, CreatesMissingDirectoriesAndFollowsLinksThatStayInside) {
  auto dir = MakeDirsUnder(root_, "a/b/c", 0755);
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  EXPECT_EQ(*dir, fs::canonical(root_ / "a/b/c"));

  fs::create_directory_symlink("inner", root_ / "alias");
  auto via_link = MakeDirsUnder(root_, "alias/x", 0755);
  ASSERT_TRUE(via_link.has_value()) << via_link.error().text();
  EXPECT_TRUE(fs::is_directory(root_ / "inner/x"));

  // The root itself may be missing, and may be reached through a link.
  fs::create_directory_symlink(root_, tmp_ / "ws-link");
  auto fresh = MakeDirsUnder(tmp_ / "ws-link", "", 0755);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, fs::canonical(root_));
  ASSERT_TRUE(MakeDirsUnder(tmp_ / "new-root", "d", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(tmp_ / "new-root/d"));
}

TEST_F(ContainedFiles, RefusesLinksLeadingOutside) {
  fs::create_directory_symlink(outside_, root_ / "escape");
  fs::create_directory_symlink("../../outside", root_ / "inner/up");
  for (const char* rel : {"escape", "escape/new", "inner/up/new"}) {
    auto dir = MakeDirsUnder(root_, rel, 0755);
    ASSERT_FALSE(dir.has_value()) << rel;
    EXPECT_TRUE(is(dir.error(), ErrTraversal)) << dir.error().text();
  }
  EXPECT_TRUE(fs::is_empty(outside_));

  // A file where a directory is due.
  std::ofstream(root_ / "file") << "x";
  auto dir = MakeDirsUnder(root_, "file/sub", 0755);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().text().find("not a directory"), std::string::npos) << dir.error().text();
}

TEST_F(ContainedFiles, WriteRefusesLinksAndSpecialFiles) {
  ASSERT_TRUE(WriteFileNoFollow(root_ / "f", "first content", 0644).has_value());
  ASSERT_TRUE(WriteFileNoFollow(root_ / "f", "second", 0600).has_value());
  EXPECT_EQ(read(root_ / "f"), "second");
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);  // an existing file keeps its mode

  std::ofstream(outside_ / "target") << "keep";
  fs::create_symlink(outside_ / "target", root_ / "link");
  auto st1 = WriteFileNoFollow(root_ / "link", "evil", 0644);
  ASSERT_FALSE(st1.has_value());
  EXPECT_NE(st1.error().text().find("symbolic link"), std::string::npos);
  EXPECT_EQ(read(outside_ / "target"), "keep");

  // A pipe without a reader must not block the writer.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(WriteFileNoFollow(root_ / "fifo", "x", 0644).has_value());
  EXPECT_FALSE(WriteFileNoFollow(root_ / "inner", "x", 0644).has_value());
}

}  // namespace
}  // namespace brelvox::safepath
