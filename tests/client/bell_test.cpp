#include "client/bell.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brelvox::client {
namespace {

TEST(Bell, EnvValue) {
  for (const char* off : {" Off ", "FALSE", "0", "disabled", "no", "\tNo\n"}) {
    EXPECT_FALSE(BellEnabledFromEnvValue(off)) << off;
  }
  for (const char* on : {"", "1", "on", "yes", "true", "nope", "0 0"}) EXPECT_TRUE(BellEnabledFromEnvValue(on)) << on;
}

TEST(Bell, FlagWinsOverEnvironment) {
  ::setenv("BRELVOX_BELL", "on", 1);
  EXPECT_FALSE(BellEnabled(true));
  EXPECT_TRUE(BellEnabled(false));
  ::setenv("BRELVOX_BELL", "off", 1);
  EXPECT_FALSE(BellEnabled(false));
  ::unsetenv("BRELVOX_BELL");
  EXPECT_TRUE(BellEnabled(false));
}

// Outside Windows the bell goes to standard error, and never to a file named
// after the Windows console device.
TEST(Bell, RingsOnStandardError) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "bell-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);

  const std::string capture = (dir / "stderr").string();
  int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  auto st = writeBell();
  ringBell(true, "muted");  // writes nothing
  ringBell(false, "timer_started");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  fs::current_path(old_cwd);

  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(fs::file_size(capture), 2u);
  EXPECT_FALSE(fs::exists(dir / "CONOUT$"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brelvox::client
