#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unhandled.h"
#include "logging/logging.h"

namespace brelvox::logging {
namespace {

using namespace std::chrono_literals;

// Collects whole writes.
class MemoryWriter : public LineWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Restores the process-wide handler and the environment it touches.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = handler();
    if (const char* v = getenv("DEV_MODE")) saved_dev_ = v;
    if (const char* v = getenv("TZ")) saved_tz_ = v;
  }
  void TearDown() override {
    set_handler(saved_);
    if (saved_dev_) setenv("DEV_MODE", saved_dev_->c_str(), 1); else unsetenv("DEV_MODE");
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::shared_ptr<Handler> saved_;
  std::optional<std::string> saved_dev_, saved_tz_;
};

const std::regex kTextLine(
    R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) msg=.*\n)");

TEST_F(LoggingTest, LoggerMadeBeforeSetupFollowsIt) {
  const Logger log = For("proxy");
  set_handler(nullptr);  // the state before any configuration

  testing::internal::CaptureStderr();
  log.info("proxy started", {{"port", 8080}, {"host", "127.0.0.1"}});
  log.debug("dropped before configuration");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO proxy started component=proxy port=8080 host=127.0.0.1\n)")))
      << err;

  auto w = std::make_shared<MemoryWriter>();
  SetupClient(true, w);
  testing::internal::CaptureStderr();
  log.debug("tick", {{"n", 1}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto writes = w->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(std::regex_match(writes[0], kTextLine)) << writes[0];
  EXPECT_NE(writes[0].find(" level=DEBUG msg=tick component=proxy n=1\n"), std::string::npos) << writes[0];
}

TEST_F(LoggingTest, UnhandledExceptionsBecomeRecordsOnceConfigured) {
  auto w = std::make_shared<MemoryWriter>();
  SetupClient(true, w);
  try {
    throw std::runtime_error("queue broke");
  } catch (...) {
    report_unhandled("proxy I/O handler");
  }
  const auto writes = w->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find(R"( level=ERROR msg="unhandled exception" where="proxy I/O handler" error="queue broke")"),
            std::string::npos)
      << writes[0];
}

TEST_F(LoggingTest, DevModeOffWritesNothing) {
  auto w = std::make_shared<MemoryWriter>();
  SetupClient(false, w);
  const Logger log = For("x");
  EXPECT_FALSE(log.enabled(Level::Debug));
  EXPECT_TRUE(log.enabled(Level::Info));
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) log.log(l, "something failed");
  default_logger().error("no component");
  EXPECT_TRUE(w->writes().empty());
}

TEST_F(LoggingTest, DerivedLoggerKeepsComponentFirstAndStaysLazy) {
  const Logger derived = For("connector").with({{"session", "abc"}, {"attempt", 2}});
  auto w = std::make_shared<MemoryWriter>();
  SetupClient(true, w);
  derived.warn("reconnecting", {{"delay", 1500ms}});
  derived.with({{"extra", true}}).error("gave up", {{"err", Error("dial: connection refused")}});
  const auto writes = w->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].find(" level=WARN msg=reconnecting component=connector session=abc attempt=2 delay=1.5s\n"),
            std::string::npos)
      << writes[0];
  EXPECT_NE(writes[1].find(" level=ERROR msg=\"gave up\" component=connector session=abc attempt=2 extra=true "
                           "err=\"dial: connection refused\"\n"),
            std::string::npos)
      << writes[1];
}

TEST_F(LoggingTest, DevModeValues) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Case cases[] = {{nullptr, false}, {"", false},     {"true", true},  {"TRUE", true}, {"True", true},
                        {"yes", false},   {"1", false},    {" true", false}, {"truee", false}};
  for (const auto& c : cases) {
    if (c.value) setenv("DEV_MODE", c.value, 1); else unsetenv("DEV_MODE");
    EXPECT_EQ(dev_mode(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(LoggingFormat, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    Attr attr;
    const char* want;
  };
  const Case cases[] = {
      {{"k", ""}, R"("")"},
      {{"k", "plain-text_1.2:3/4"}, "plain-text_1.2:3/4"},
      {{"k", "two words"}, R"("two words")"},
      {{"k", "a=b"}, R"("a=b")"},
      {{"k", "say \"hi\""}, R"("say \"hi\"")"},
      {{"k", "say\"hi"}, R"("say\"hi")"},
      {{"k", "line\nbreak"}, R"("line\nbreak")"},
      {{"k", "tab\t"}, R"("tab\t")"},
      {{"k", "esc\x1b"}, R"("esc\x1b")"},
      {{"k", "back\\slash"}, "back\\slash"},
      {{"k", "caf\xC3\xA9"}, "caf\xC3\xA9"},
      {{"k", "nb\xC2\xA0sp"}, R"("nb\u00a0sp")"},
      {{"k", "bad\xff"}, R"("bad\xff")"},
      {{"k", Error("boom")}, "boom"},
      {{"k", Error("dial failed: refused")}, R"("dial failed: refused")"},
      {{"k", 90s}, "1m30s"},
      {{"k", 250ms}, "250ms"},
      {{"k", true}, "true"},
      {{"k", -42}, "-42"},
      {{"k", std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {{"k", 1.5}, "1.5"},
      {{"k", 123456.0}, "123456"},
      {{"k", 1e6}, "1e+06"},
      {{"k", 1234567.0}, "1.234567e+06"},
      {{"k", 0.0001}, "0.0001"},
      {{"k", 0.00001}, "1e-05"},
      {{"k", std::nan("")}, "NaN"},
      {{"k", -std::numeric_limits<double>::infinity()}, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.attr.value), c.want);
}

TEST_F(LoggingTest, RecordLineLayout) {
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  Record r{std::chrono::system_clock::time_point(std::chrono::milliseconds(1793859086123)), Level::Warn,
           "disk almost full", {{"free", "1 GB"}, {"", "x"}}};
  EXPECT_EQ(format_record(r, {{"component", "storage"}}),
            "time=2026-11-05T08:11:26.123+02:00 level=WARN msg=\"disk almost full\" component=storage "
            "free=\"1 GB\" \"\"=x\n");
  setenv("TZ", "UTC", 1);
  tzset();
  r.level = Level::Debug;
  r.message = "";
  r.attrs.clear();
  EXPECT_EQ(format_record(r, {}), "time=2026-11-05T06:11:26.123Z level=DEBUG msg=\"\"\n");
  EXPECT_EQ(level_name(Level(2)), "INFO+2");
  EXPECT_EQ(level_name(Level(-6)), "DEBUG-2");
}

// Loggers on several threads while the handler is replaced: every record goes
// whole to exactly one of the two writers.
TEST_F(LoggingTest, HandlerSwapKeepsRecordsWhole) {
  auto a = std::make_shared<MemoryWriter>();
  auto b = std::make_shared<MemoryWriter>();
  SetupClient(true, a);
  constexpr int kThreads = 4, kPerThread = 500;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const Logger log = For("worker");
      for (int i = 0; i < kPerThread; ++i) log.info("step", {{"thread", t}, {"i", i}});
    });
  }
  std::thread swapper([&] {
    bool to_b = true;
    while (!done.load()) {
      SetupClient(true, to_b ? b : a);
      to_b = !to_b;
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  swapper.join();
  std::size_t total = 0;
  for (const auto& w : {a, b}) {
    for (const auto& line : w->writes()) {
      EXPECT_TRUE(std::regex_match(line, kTextLine)) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, std::size_t(kThreads * kPerThread));
}

}  // namespace
}  // namespace brelvox::logging
