#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/signal_hub.h"
#include "client/diag_logging.h"
#include "logging/logging.h"
#include "support/scratch_env.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs each test in a fresh directory as the current directory, and puts the
// log handler and DEV_MODE back afterwards.
class DiagLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_handler_ = logging::handler();
    if (const char* v = getenv("DEV_MODE")) saved_dev_ = v;
    old_cwd_ = fs::current_path();
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-diag");
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
    logging::set_handler(saved_handler_);
    if (saved_dev_) setenv("DEV_MODE", saved_dev_->c_str(), 1); else unsetenv("DEV_MODE");
  }
  std::string read_log() {
    std::ifstream in(dir_ / ".brelvox.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::shared_ptr<logging::Handler> saved_handler_;
  std::optional<std::string> saved_dev_;
  fs::path old_cwd_, dir_;
};

TEST_F(DiagLoggingTest, DevModeAppendsToLogInCurrentDirectory) {
  setenv("DEV_MODE", "True", 1);
  const logging::Logger log = logging::For("agent-diagnostics");
  auto cleanup = setupAgentDiagLogging();
  log.debug("review started", {{"files", 3}});
  log.error("provider failed");  // matches a keyword, but no sender: stays local
  cleanup();
  log.info("after clean-up");  // the file is closed: dropped, no crash
  const std::string text = read_log();
  EXPECT_NE(text.find("level=DEBUG msg=\"review started\" component=agent-diagnostics files=3\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("level=ERROR msg=\"provider failed\" component=agent-diagnostics\n"), std::string::npos);
  EXPECT_EQ(text.find("after clean-up"), std::string::npos);
}

TEST_F(DiagLoggingTest, OutsideDevModeNothingIsWritten) {
  setenv("DEV_MODE", "1", 1);
  testing::internal::CaptureStderr();
  auto cleanup = setupAgentDiagLogging();
  logging::For("x").error("something failed");
  cleanup();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir_ / ".brelvox.log"));
}

// The log cannot be opened: a read-only directory (not read-only for root, so
// there a directory in the file's place stands in).
TEST_F(DiagLoggingTest, UnopenableLogIsIgnoredSilently) {
  setenv("DEV_MODE", "true", 1);
  if (::geteuid() == 0) {
    fs::create_directory(dir_ / ".brelvox.log");
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  testing::internal::CaptureStderr();
  auto cleanup = setupAgentDiagLogging();
  logging::For("x").error("something failed");
  cleanup();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::is_regular_file(dir_ / ".brelvox.log"));
}

TEST(AgentDiagContext, SignalsCancelIt) {
  for (Signal s : {Signal::Interrupt, Signal::Terminate}) {
    auto [ctx, cancel] = agentDiagContext();
    auto [other, cancel_other] = agentDiagContext();
    EXPECT_FALSE(ctx.done());
    SignalHub::instance().deliver(s);
    EXPECT_TRUE(ctx.wait_for(30s));
    EXPECT_TRUE(other.wait_for(30s));
    ASSERT_TRUE(ctx.err().has_value());
    EXPECT_EQ(ctx.err()->text(), "context canceled");
    cancel();
    cancel_other();
  }
}

TEST(AgentDiagContext, CancelEndsItWithoutSignal) {
  auto [ctx, cancel] = agentDiagContext();
  cancel();
  EXPECT_TRUE(ctx.done());
  cancel();  // twice is fine
  // A later signal reaches no one left over from it.
  SignalHub::instance().deliver(Signal::Interrupt);
  // Dropping both handles without cancelling also ends the watcher.
  { auto [c2, cancel2] = agentDiagContext(); }
}

}  // namespace
}  // namespace brelvox::client
