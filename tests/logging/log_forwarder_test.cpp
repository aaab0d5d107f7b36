#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/dev_log.h"
#include "logging/log_forwarder.h"

namespace brelvox::logging {
namespace {

using namespace std::chrono_literals;

class MemoryWriter : public LineWriter {
 public:
  explicit MemoryWriter(bool failing = false) : failing_(failing) {}
  Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    data_ += bytes;
    if (failing_) return fail(Error("write: disk full"));
    return bytes.size();
  }
  std::string data() const {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
  bool failing_;
};

// Records forwarded lines; can hold the sender inside a call until released.
class Recorder {
 public:
  LogForwarder::Sender sender() {
    return [this](const std::string& line) {
      std::unique_lock lk(mu_);
      lines_.push_back(line);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
    };
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits (bounded, to catch a hang) until n lines arrived.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 30s, [&] { return lines_.size() >= n; })) << "have " << lines_.size();
    return lines_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t entered_ = 0;
  bool hold_ = false;
};

TEST(LogForwarder, ForwardsLinesWithKeywordsOnce) {
  struct Case {
    const char* line;
    const char* forwarded;  // nullptr: not forwarded
  };
  const Case cases[] = {
      {"time=t level=DEBUG msg=\"read Error from peer\"\n", "time=t level=DEBUG msg=\"read Error from peer\""},
      {"time=t level=INFO msg=\"proxy started\"\n", nullptr},
      {"  upload failed after panic  \n", "upload failed after panic"},
      {"3 errors\n", "3 errors"},
      {"ended Unexpectedly\n", "ended Unexpectedly"},
      {"WARNING: low disk\n", "WARNING: low disk"},
      {"fatal\n", "fatal"},
      {"level=ERROR msg=x\n", "level=ERROR msg=x"},
      {" \t\r\n", nullptr},
      {"", nullptr},
      {"err fail warn\n", nullptr},
  };
  Recorder rec;  // outlives the forwarder's thread
  auto dest = std::make_shared<MemoryWriter>();
  LogForwarder fwd(dest);
  fwd.set_sender(rec.sender());
  std::string all;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto n = fwd.write(c.line);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, std::string_view(c.line).size());
    all += c.line;
    if (c.forwarded) want.push_back(c.forwarded);
  }
  // A marker last: lines are handed on in order, so once it is in, every
  // earlier hand-over is too.
  ASSERT_TRUE(fwd.write("marker error\n").has_value());
  want.push_back("marker error");
  EXPECT_EQ(rec.wait_for(want.size()), want);
  EXPECT_EQ(dest->data(), all + "marker error\n");  // every line reaches the destination unchanged
  EXPECT_EQ(fwd.dropped(), 0u);
}

TEST(LogForwarder, WithoutSenderOnlyWrites) {
  Recorder rec;
  auto dest = std::make_shared<MemoryWriter>();
  auto fwd = make_log_forwarder(dest);
  auto n = fwd->write("request failed\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 15u);
  EXPECT_EQ(dest->data(), "request failed\n");
  EXPECT_EQ(fwd->dropped(), 0u);

  // Cleared again: later lines stay local.
  fwd->set_sender(rec.sender());
  ASSERT_TRUE(fwd->write("first error\n").has_value());
  rec.wait_for(1);
  fwd->set_sender(nullptr);
  ASSERT_TRUE(fwd->write("second error\n").has_value());
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"first error"});
}

TEST(LogForwarder, FailingDestinationStillForwards) {
  Recorder rec;
  auto dest = std::make_shared<MemoryWriter>(/*failing=*/true);
  LogForwarder fwd(dest);
  fwd.set_sender(rec.sender());
  auto n = fwd.write("connect failed\n");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "write: disk full");
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"connect failed"});
}

// A sender that throws loses that line only; its failure is written to the
// destination once, and is not itself forwarded (it would feed itself).
TEST(LogForwarder, ThrowingSenderIsLoggedAndForwardingGoesOn) {
  Recorder rec;
  auto dest = std::make_shared<MemoryWriter>();
  LogForwarder fwd(dest);
  fwd.set_sender([&](const std::string& line) {
    if (line == "first error") throw std::runtime_error("upload refused");
    rec.sender()(line);
  });
  ASSERT_TRUE(fwd.write("first error\n").has_value());
  ASSERT_TRUE(fwd.write("second error\n").has_value());
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"second error"});
  const std::string data = dest->data();
  EXPECT_NE(data.find("first error\n"), std::string::npos) << data;
  EXPECT_NE(data.find("second error\n"), std::string::npos) << data;
  EXPECT_NE(data.find("level=ERROR msg=\"log forwarder: sender failed\" error=\"upload refused\""),
            std::string::npos)
      << data;
}

TEST(LogForwarder, BlockedSenderNeverBlocksWriteAndOverflowIsCounted) {
  Recorder rec;
  auto dest = std::make_shared<MemoryWriter>();
  LogForwarder fwd(dest, /*queue_capacity=*/4);
  rec.hold();
  fwd.set_sender(rec.sender());
  ASSERT_TRUE(fwd.write("error 0\n").has_value());
  rec.wait_for(1);  // the sender now sits inside the call
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(fwd.write("error " + std::to_string(i) + "\n").has_value());
  }
  // 4 queued behind the held call, 6 dropped; the writes all returned.
  EXPECT_EQ(fwd.dropped(), 6u);
  EXPECT_NE(dest->data().find("error 10\n"), std::string::npos);
  rec.release();
  EXPECT_EQ(rec.wait_for(5), (std::vector<std::string>{"error 0", "error 1", "error 2", "error 3", "error 4"}));
}

TEST(LogForwarder, ClearingTheSenderWaitsForItAndDropsItsQueue) {
  Recorder rec, next;
  LogForwarder fwd(std::make_shared<MemoryWriter>());
  rec.hold();
  fwd.set_sender(rec.sender());
  ASSERT_TRUE(fwd.write("error a\n").has_value());
  rec.wait_for(1);
  ASSERT_TRUE(fwd.write("error b\n").has_value());  // queued behind the held call

  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    fwd.set_sender(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cleared.load());  // still waiting for the call in progress
  rec.release();
  clearer.join();
  // "error b" was queued for a sender that is no longer current.
  fwd.set_sender(next.sender());
  ASSERT_TRUE(fwd.write("error c\n").has_value());
  EXPECT_EQ(next.wait_for(1), std::vector<std::string>{"error c"});
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"error a"});
}

class DevLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brelvox-devlog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DevLogTest, AppendsAndCreatesWithMode0644) {
  const auto path = dir_ / ".brelvox.log";
  const mode_t old = ::umask(022);
  {
    auto w = open_dev_log(dir_);
    ASSERT_TRUE(w.has_value()) << w.error().text();
    ASSERT_TRUE((*w)->write("one\n").has_value());
    EXPECT_TRUE((*w)->close().has_value());
    auto after = (*w)->write("lost\n");
    EXPECT_FALSE(after.has_value());
  }
  {
    auto w = open_dev_log(dir_);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->write("two\n").has_value());
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "one\ntwo\n");
}

TEST_F(DevLogTest, MissingDirectoryFails) {
  auto w = open_dev_log(dir_ / "missing");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().text().find(".brelvox.log"), std::string::npos);
}

}  // namespace
}  // namespace brelvox::logging
