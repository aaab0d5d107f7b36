#include "client/task_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "safepath/safe_path.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class TaskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "taskfiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    ws_ = tmp_ / "workspace";
    outside_ = tmp_ / "outside";
    fs::create_directories(ws_ / "real");
    fs::create_directories(outside_);
    fs::create_directory_symlink(outside_, ws_ / "escape");
    fs::create_directory_symlink("real", ws_ / "alias");
    std::ofstream(outside_ / "victim.txt") << "untouched";
    fs::create_symlink(outside_ / "victim.txt", ws_ / "victim-link");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  static std::optional<std::string> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  Status receive(const std::string& filename, const std::string& content, const std::string& save_to) {
    protocol::FilePushMsg push{filename, base64::encode(content), save_to};
    return ReceiveFile(&push, ws_.string());
  }

  fs::path tmp_, ws_, outside_;
};

TEST_F(TaskFiles, StoresUnderTheWorkspaceOrRefuses) {
  struct Case {
    std::string save_to;
    std::string filename;
    std::string stored_at;  // relative to the workspace; empty: refused
    std::string error = "";  // expected error text (with the workspace path as WS)
  } cases[] = {
      {"tests/", "a.txt", "tests/a.txt"},
      {"notes", "a.txt", "notes"},  // without the slash save_to names the file
      {"", "dir/b.txt", "dir/b.txt"},
      {"deep/er/", "c.txt", "deep/er/c.txt"},
      {"a/../d.txt", "x", "d.txt"},
      {"alias/in.txt", "x", "real/in.txt"},  // a link that stays inside is fine
      {"../escape.txt", "x", "", "file_receiver: path traversal detected: path escapes base directory \"../escape.txt\" (path=../escape.txt)"},
      {"/etc/passwd", "x", "", "file_receiver: path traversal detected: absolute path \"/etc/passwd\" (path=/etc/passwd)"},
      {"C:evil.txt", "x", "", "file_receiver: path traversal detected: absolute path \"C:evil.txt\" (path=C:evil.txt)"},
      {"", "..\\..\\x", "..\\..\\x"},  // backslashes are ordinary characters here
      {"a\0b"s, "x", "", "file_receiver: path traversal detected: null byte in filename (path=a\0b)"s},
      {"", "", "", "file_receiver: message has no filename or save_to path"},
      // The parent is a link leading out of the workspace.
      {"escape/", "planted.txt", "", "file_receiver: failed to create directory WS/escape: path traversal detected"},
      {"escape/sub/x.txt", "x", "", "file_receiver: failed to create directory WS/escape/sub: path traversal detected"},
      // The file itself is a link.
      {"victim-link", "x", "", "file_receiver: failed to write file WS/victim-link: open WS/victim-link: refusing to write through a symbolic link"},
      // The name resolves to the workspace itself.
      {"sub/..", "x", "", "file_receiver: failed to write file WS: open WS: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("save_to=" + c.save_to + " filename=" + c.filename);
    auto st = receive(c.filename, "payload", c.save_to);
    if (!c.stored_at.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(read(ws_ / c.stored_at), "payload");
      continue;
    }
    ASSERT_FALSE(st.has_value());
    std::string want = c.error;
    for (std::size_t at; (at = want.find("WS")) != std::string::npos;) want.replace(at, 2, ws_.string());
    EXPECT_TRUE(st.error().text().starts_with(want)) << st.error().text() << "\nwant prefix: " << want;
    if (c.error.find("traversal") != std::string::npos) {
      EXPECT_TRUE(is(st.error(), safepath::ErrTraversal));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);  // victim.txt only
  EXPECT_EQ(read(outside_ / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::exists(tmp_ / "escape.txt"));
}

TEST_F(TaskFiles, ContentAndModes) {
  // Invalid Base64 is refused before the path is looked at.
  protocol::FilePushMsg bad_push{"x", "not base64!", "../out"};
  auto bad = ReceiveFile(&bad_push, ws_.string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("file_receiver: failed to decode base64 content for ../out: "))
      << bad.error().text();

  auto none = ReceiveFile(nullptr, ws_.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "file_receiver: nil file push message");

  ASSERT_TRUE(receive("empty.txt", "", "").has_value());
  EXPECT_EQ(read(ws_ / "empty.txt"), "");

  ASSERT_TRUE(receive("f.txt", "a much longer first version", "new/dir/").has_value());
  ASSERT_TRUE(receive("f.txt", "second", "new/dir/").has_value());
  EXPECT_EQ(read(ws_ / "new/dir/f.txt"), "second");

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat((ws_ / "new/dir/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat((ws_ / "new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  // The workspace itself is created when missing.
  fs::path fresh = tmp_ / "fresh-ws";
  protocol::FilePushMsg task{"t.md", base64::encode("# T"), "tasks/"};
  ASSERT_TRUE(ReceiveFile(&task, fresh.string()).has_value());
  EXPECT_EQ(read(fresh / "tasks/t.md"), "# T");
}

}  // namespace
}  // namespace brelvox::client
