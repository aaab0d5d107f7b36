#include "base/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brelvox
