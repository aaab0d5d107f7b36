#include "ui/resize_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brelvox::ui {

namespace {

// Written by the signal handler; never closed while the process runs.
std::atomic<int> g_winch_write_fd{-1};

extern "C" void on_sigwinch(int) {
  int saved = errno;
  // Acquire: the pipe was made before the descriptor was published.
  int fd = g_winch_write_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    char b = 'w';
    [[maybe_unused]] auto r = ::write(fd, &b, 1);
  }
  errno = saved;
}

class ResizeHub {
 public:
  static ResizeHub& instance() {
    static ResizeHub hub;
    return hub;
  }

  std::uint64_t subscribe(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    auto id = next_id_++;
    subs_.emplace(id, std::move(fn));
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    std::unique_lock lk(mu_);
    subs_.erase(id);
    if (std::this_thread::get_id() != thread_.get_id()) {
      cv_.wait(lk, [&] { return running_id_ != id; });
    }
  }

 private:
  ResizeHub() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_winch_write_fd.store(write_fd_, std::memory_order_release);
    struct sigaction sa {};
    sa.sa_handler = on_sigwinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
    thread_ = std::thread([this] { loop(); });
  }

  ~ResizeHub() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    char b = 'q';
    [[maybe_unused]] auto r = ::write(write_fd_, &b, 1);
    thread_.join();
    // The handler stays installed and may still write to the pipe, so the
    // pipe stays open until the process is gone.
  }

  void loop() {
    for (;;) {
      pollfd p{read_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno != EINTR) return;
      char buf[64];
      while (::read(read_fd_, buf, sizeof buf) > 0) {
      }
      if (stopping_.load()) return;
      fan_out();
    }
  }

  void fan_out() {
    std::unique_lock lk(mu_);
    std::vector<std::uint64_t> ids;
    for (auto& [id, fn] : subs_) ids.push_back(id);
    for (auto id : ids) {
      auto it = subs_.find(id);
      if (it == subs_.end()) continue;
      auto fn = it->second;
      running_id_ = id;
      lk.unlock();
      fn();
      lk.lock();
      running_id_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::function<void()>> subs_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  std::atomic<bool> stopping_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace

ResizeSubscription watch_resizes(std::function<void()> fn) {
  return ResizeSubscription(ResizeHub::instance().subscribe(std::move(fn)));
}

ResizeSubscription::ResizeSubscription(ResizeSubscription&& o) noexcept : id_(std::exchange(o.id_, 0)) {}

ResizeSubscription& ResizeSubscription::operator=(ResizeSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

ResizeSubscription::~ResizeSubscription() { reset(); }

void ResizeSubscription::reset() {
  if (id_ == 0) return;
  ResizeHub::instance().unsubscribe(id_);
  id_ = 0;
}

}  // namespace brelvox::ui
