#include "tui/event_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "proxy/ai_event.h"
#include "tui/title_updater.h"

namespace brelvox::tui {
namespace {

using std::chrono::seconds;

proxy::AIEvent ev(std::string kind, proxy::EventMetadata meta = {}) {
  proxy::AIEvent e;
  e.EventKind = std::move(kind);
  e.Metadata = std::move(meta);
  return e;
}

TEST(EventStats, CountsByKind) {
  EventStats s;
  s.Update(ev("user_message", {{"input_tokens", 100}}));
  s.Update(ev("assistant_message", {{"input_tokens", 120}, {"output_tokens", 30.9}}));
  s.Update(ev("tool_use"));
  s.Update(ev("tool_result"));
  s.Update(ev("agent_selected"));
  s.Update(ev("client_error"));
  s.Update(ev("error", {{"user_message", "Rate limit reached"}}));
  s.Update(ev("error"));  // keeps the previous text
  s.Update(ev("error", {{"user_message", ""}}));
  s.Update(ev("error", {{"user_message", 5}}));
  EXPECT_EQ(s.APIRequests, 1);
  EXPECT_EQ(s.AssistantMessages, 1);
  EXPECT_EQ(s.ToolUses, 1);
  EXPECT_EQ(s.Errors, 4);
  EXPECT_EQ(s.InputTokens, 220);
  EXPECT_EQ(s.OutputTokens, 30);
  EXPECT_EQ(s.LastError, "Rate limit reached");
  EXPECT_EQ(s.Total(), 7);
}

TEST(EventStats, TokenValues) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    json::Value value;
    std::int64_t want;
  };
  const Case cases[] = {
      {"integer", 42, 42},
      {"float truncated", 7.99, 7},
      {"negative integer", -5, 0},
      {"negative float", -0.5, 0},
      {"text", "12", 0},
      {"bool", true, 0},
      {"NaN", std::nan(""), 0},
      {"infinity", std::numeric_limits<double>::infinity(), 0},
      {"float beyond 64 bits", 1e19, 0},
      {"unsigned beyond 64 bits", std::numeric_limits<std::uint64_t>::max(), 0},
      {"largest", kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenCount(ev("user_message", {{"input_tokens", c.value}}), "input_tokens"), c.want) << c.name;
  }
  EXPECT_EQ(tokenCount(ev("user_message"), "input_tokens"), 0);
  proxy::AIEvent none;
  none.EventKind = "user_message";
  EXPECT_EQ(tokenCount(none, "input_tokens"), 0);

  // Sums stop at the top instead of wrapping.
  EventStats s;
  s.Update(ev("assistant_message", {{"input_tokens", kMax}, {"output_tokens", kMax}}));
  s.Update(ev("user_message", {{"input_tokens", 10}}));
  EXPECT_EQ(s.InputTokens, kMax);
  EXPECT_EQ(s.OutputTokens, kMax);
}

TEST(EventStats, SnapshotIsIndependent) {
  EventStats shared;
  shared.UpdateSafe(ev("tool_use"));
  const EventStats snap = shared.SnapshotSafe();
  shared.UpdateSafe(ev("tool_use"));
  EXPECT_EQ(snap.ToolUses, 1);
  EXPECT_EQ(shared.SnapshotSafe().ToolUses, 2);
}

TEST(EventStats, CountedFromAnotherThread) {
  EventStats shared;
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) shared.UpdateSafe(ev("user_message", {{"input_tokens", 1}}));
  });
  for (int i = 0; i < 200; ++i) {
    const EventStats s = shared.SnapshotSafe();
    EXPECT_EQ(s.APIRequests, s.InputTokens);  // a copy is never torn
  }
  writer.join();
  EXPECT_EQ(shared.SnapshotSafe().APIRequests, 2000);
}

TEST(Title, Text) {
  EventStats s;
  s.APIRequests = 12;
  s.InputTokens = 1000;
  s.OutputTokens = 500;
  EXPECT_EQ(formatTitle(s, std::chrono::minutes(75) + seconds(3)), "brelvox | ⏱ 75:03 | API: 12 | Tokens: 1.5k");
  EXPECT_EQ(formatTitle(EventStats(), seconds(59)), "brelvox | ⏱ 0:59 | API: 0 | Tokens: 0");
  EXPECT_EQ(formatTitle(EventStats(), -seconds(3)), "brelvox | ⏱ 0:00 | API: 0 | Tokens: 0");
  struct Case {
    std::int64_t n;
    std::string want;
  };
  for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1.0k"}, Case{1500, "1.5k"}, Case{99999, "100.0k"},
                        Case{100000, "100k"}, Case{123456, "123k"}, Case{999999, "999k"}, Case{1000000, "1.0M"},
                        Case{2500000, "2.5M"}}) {
    EXPECT_EQ(formatTokenCount(c.n), c.want) << c.n;
  }
}

// The title updater writing into a named pipe that stands in for the
// terminal device.
class TitlePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brelvox-title-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "tty").string();
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
    std::filesystem::remove_all(dir_);
  }
  // Reads until `want` has arrived (or a generous time has passed).
  std::string read_until(std::string_view want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buf[512];
      const ssize_t n = ::read(reader_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return got;
  }

  std::filesystem::path dir_;
  std::string path_;
  int reader_ = -1;
};

TEST_F(TitlePipe, WritesEveryIntervalAndResetsOnStop) {
  auto stats = std::make_shared<EventStats>();
  stats->APIRequests = 3;
  const Time start = Time::from_unix(1000);
  Time now = start.add(seconds(65));
  TitleUpdater t(stats, start, path_, [&] { return now; }, std::chrono::milliseconds(20));
  t.Start();
  ASSERT_TRUE(t.running());
  const std::string first = "\x1b]2;brelvox | ⏱ 1:05 | API: 3 | Tokens: 0\x07";
  std::string got = read_until(first);
  EXPECT_EQ(got.substr(0, first.size()), first);
  // Later titles follow the shared counters.
  stats->UpdateSafe(ev("user_message", {{"input_tokens", 2500}}));
  got = read_until("API: 4 | Tokens: 2.5k\x07");
  EXPECT_NE(got.find("API: 4 | Tokens: 2.5k\x07"), std::string::npos);
  t.Stop();
  EXPECT_FALSE(t.running());
  got = read_until("\x1b]2;\x07");
  // The empty title is the last thing written: nothing follows it.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.substr(got.size() - 5), "\x1b]2;\x07");
  t.Stop();  // harmless
  t.Start();  // never restarted
  EXPECT_FALSE(t.running());
}

TEST_F(TitlePipe, DestructorResetsTheTitle) {
  {
    TitleUpdater t(std::make_shared<EventStats>(), Time::now(), path_);
    t.Start();
    read_until("\x07");
  }
  EXPECT_NE(read_until("\x1b]2;\x07").find("\x1b]2;\x07"), std::string::npos);
}

TEST(TitleUpdater, NoDevice) {
  TitleUpdater t(std::make_shared<EventStats>(), Time::now(), "/nonexistent-dir/tty");
  t.Start();
  EXPECT_FALSE(t.running());
  t.Stop();
  t.Stop();
  TitleUpdater never(nullptr, Time::now(), "/nonexistent-dir/tty");
  never.Stop();
}

}  // namespace
}  // namespace brelvox::tui
