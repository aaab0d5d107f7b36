#include "tui/title_updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/file_write.h"

namespace brelvox::tui {

namespace {

// A full or gone terminal only loses a title.
void write_ignoring_errors(int fd, std::string_view bytes) { (void)write_all(fd, bytes); }

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (b > 0 && a > kMax - b) return kMax;
  return a + b;
}

}  // namespace

TitleUpdater::TitleUpdater(std::shared_ptr<EventStats> stats, Time started, std::string device, ClockCallback now,
                           std::chrono::milliseconds interval)
    : stats_(std::move(stats)),
      started_(started),
      device_(device.empty() ? std::string(kTitleDevice) : std::move(device)),
      now_(now ? std::move(now) : ClockCallback([] { return Time::now(); })),
      interval_(interval) {}

TitleUpdater::~TitleUpdater() { Stop(); }

void TitleUpdater::Start() {
  {
    std::lock_guard lock(mu_);
    if (done_ || started_thread_) return;
  }
  // Non-blocking: a terminal that stops reading (flow control) must never
  // hold up the title thread, and so never the Stop that joins it.
  const int fd = ::open(device_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  std::lock_guard lock(mu_);
  fd_ = fd;
  started_thread_ = true;
  thread_ = std::jthread([this] { run(); });
}

void TitleUpdater::Stop() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread has ended: nothing else writes to the device now.
  if (fd_ >= 0) {
    write_ignoring_errors(fd_, "\x1b]2;\x07");
    ::close(fd_);
    fd_ = -1;
  }
}

bool TitleUpdater::running() const {
  std::lock_guard lock(mu_);
  return started_thread_ && !done_;
}

void TitleUpdater::run() {
  for (;;) {
    writeTitle();
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, interval_, [this] { return done_; })) return;
  }
}

void TitleUpdater::writeTitle() {
  // fd_ is fixed while the thread runs (Stop closes it only after the join).
  if (fd_ < 0) return;
  write_ignoring_errors(fd_, "\x1b]2;" + formatTitle() + "\x07");
}

std::string TitleUpdater::formatTitle() const {
  const EventStats snap = stats_ ? stats_->SnapshotSafe() : EventStats();
  return tui::formatTitle(snap, now_().since(started_));
}

std::shared_ptr<TitleUpdater> NewTitleUpdater(std::shared_ptr<EventStats> stats, Time started) {
  return std::make_shared<TitleUpdater>(std::move(stats), started);
}

std::string formatTitle(const EventStats& snapshot, std::chrono::nanoseconds elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 0) secs = 0;
  const std::int64_t tokens = add_sat(snapshot.InputTokens, snapshot.OutputTokens);
  return fmt::format("brelvox | ⏱ {}:{:02} | API: {} | Tokens: {}", secs / 60, secs % 60, snapshot.APIRequests,
                     formatTokenCount(tokens));
}

std::string formatTokenCount(std::int64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  if (n < 100000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  if (n < 1000000) return fmt::format("{}k", n / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
}

}  // namespace brelvox::tui
