#pragma once
// A live summary of the running match in the terminal window's title,
// written once a second from a thread of its own to the terminal device.
//
// The thread never writes once Stop has begun: Stop ends and joins the thread
// first, then writes the empty title and closes the device. The destructor
// stops it too, so the title is reset however the program ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/time.h"
#include "tui/event_stats.h"
#include "tui/model_config.h"

namespace brelvox::tui {

inline constexpr std::string_view kTitleDevice = "/dev/tty";

class TitleUpdater {
 public:
  // `device` is opened write-only by Start ("/dev/tty" when empty); `now`
  // defaults to Time::now.
  TitleUpdater(std::shared_ptr<EventStats> stats, Time started, std::string device = {}, ClockCallback now = {},
               std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~TitleUpdater();
  TitleUpdater(const TitleUpdater&) = delete;
  TitleUpdater& operator=(const TitleUpdater&) = delete;

  // Opens the device and starts the title thread; when the device does not
  // open nothing happens. A second Start, or a Start after Stop, does nothing.
  void Start();
  // Ends the thread, writes the empty title and closes the device. Harmless
  // twice, or after a Start that did not open the device.
  void Stop();
  // Whether the device is open and the thread runs.
  bool running() const;

  // The title text for the current moment.
  std::string formatTitle() const;

 private:
  void run();
  void writeTitle();

  std::shared_ptr<EventStats> stats_;
  Time started_;
  std::string device_;
  ClockCallback now_;
  std::chrono::milliseconds interval_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool started_thread_ = false;
  int fd_ = -1;  // written only by Start and Stop on the owner's thread
  std::jthread thread_;
};

// A TitleUpdater for the shared statistics and the match timer's start.
std::shared_ptr<TitleUpdater> NewTitleUpdater(std::shared_ptr<EventStats> stats, Time started);

// "brelvox | ⏱ %d:%02d | API: %d | Tokens: %s" for a copy of the statistics
// and the elapsed time (whole minutes, not limited to 59).
std::string formatTitle(const EventStats& snapshot, std::chrono::nanoseconds elapsed);
// 999 → "999", 1500 → "1.5k", 123456 → "123k", 2500000 → "2.5M".
std::string formatTokenCount(std::int64_t n);

}  // namespace brelvox::tui
