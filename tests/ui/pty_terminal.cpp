#include "ui/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

namespace brelvox::ui::testing {

PtyTerminal::PtyTerminal(int rows, int cols) : screen_(rows, cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  reader_ = std::thread([this] { read_loop(); });
}

PtyTerminal::~PtyTerminal() {
  char b = 'q';
  [[maybe_unused]] auto r = ::write(stop_pipe_[1], &b, 1);
  reader_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(slave_);
  ::close(master_);
}

void PtyTerminal::read_loop() {
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        if (fds[0].revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard lk(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
      screen_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      cv_.notify_all();
    }
  }
}

void PtyTerminal::type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("write to pty failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyTerminal::resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(master_, TIOCSWINSZ, &ws);
  {
    std::lock_guard lk(mu_);
    screen_.resize(rows, cols);
  }
  // The slave is not our controlling terminal, so the kernel does not signal
  // us; do what it would.
  ::kill(::getpid(), SIGWINCH);
}

termios PtyTerminal::settings() const {
  termios t{};
  tcgetattr(slave_, &t);
  return t;
}

bool PtyTerminal::wait_for(const std::function<bool(const VtermScreen&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(screen_); });
}

bool PtyTerminal::wait_for_text(std::string_view s, std::chrono::milliseconds timeout) {
  return wait_for([&](const VtermScreen& sc) { return sc.contains(s); }, timeout);
}

void PtyTerminal::with_screen(const std::function<void(const VtermScreen&)>& fn) {
  std::lock_guard lk(mu_);
  fn(screen_);
}

std::string PtyTerminal::screen_text() {
  std::lock_guard lk(mu_);
  return screen_.text();
}

std::string PtyTerminal::output() {
  std::lock_guard lk(mu_);
  return output_;
}

bool PtyTerminal::wait_for_output(std::string_view bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return output_.find(bytes) != std::string::npos; });
}

}  // namespace brelvox::ui::testing
