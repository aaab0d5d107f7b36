#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_env.h"

namespace brelvox {
namespace {

// A pipe whose writer sends data in pieces and then closes.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(ReadToEnd, ReadsEverythingOrStopsPastTheCap) {
  const std::string data(100000, 'x');
  {
    Pipe p;
    std::thread writer([&] {
      EXPECT_EQ(::write(p.fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(p.fds[1]);
      p.fds[1] = -1;
    });
    auto got = read_to_end(p.fds[0], "pipe");
    writer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), data.size());
  }
  {
    // Past the cap the reading stops, though the writer has more: the caller
    // sees a result longer than the cap and refuses it.
    Pipe p;
    ASSERT_EQ(::write(p.fds[1], data.data(), 40000), 40000);
    auto got = read_to_end(p.fds[0], "pipe", 1000);
    ASSERT_TRUE(got.has_value());
    EXPECT_GT(got->size(), 1000u);
    EXPECT_LT(got->size(), 40000u + 1);
  }
  auto bad = read_to_end(-1, "/nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "read /nowhere: bad file descriptor");
}

TEST(OpenRegular, OpensRegularFilesOnlyAndNeverWaits) {
  namespace fs = std::filesystem;
  const fs::path dir = test::test_dir_path(fs::temp_directory_path(), "open-regular");
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "data";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    const char* name;
    bool follow;
    std::string want;  // "" opens
  };
  const std::string refused = ": not a regular file";
  for (const Case& c : std::vector<Case>{
           {"file", false, ""},
           {"link", true, ""},
           {"link", false, refused},
           {"fifo", true, refused},
           {".", true, refused},
           {"missing", true, ": no such file or directory"},
       }) {
    const std::string path = (dir / c.name).string();
    auto fd = open_regular(path, c.follow);
    if (c.want.empty()) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().text();
      EXPECT_EQ(read_to_end(fd->get(), path).value(), "data");
      continue;
    }
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().text(), "open " + path + c.want) << c.name;
    EXPECT_EQ(fd.error().is(ErrNotRegularFile), c.want == refused) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brelvox
