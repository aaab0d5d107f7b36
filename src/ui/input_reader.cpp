#include "ui/input_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "base/sys_error.h"

namespace brelvox::ui {

InputReader::InputReader(int fd, OnKey on_key, OnError on_error)
    : fd_(fd), on_key_(std::move(on_key)), on_error_(std::move(on_error)) {}

InputReader::~InputReader() {
  stop();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

Status InputReader::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return failf("ui: input wake pipe: {}", errno_text(errno));
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  thread_ = std::thread([this] { loop(); });
  return {};
}

void InputReader::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  char b = 'x';
  [[maybe_unused]] auto r = ::write(wake_write_, &b, 1);
  thread_.join();
}

void InputReader::loop() {
  KeyParser parser;
  auto deliver = [&](std::vector<KeyMsg> keys) {
    for (auto& k : keys) {
      if (stopping_.load()) return;
      on_key_(std::move(k));
    }
  };
  char buf[4096];
  for (;;) {
    int timeout = parser.pending() ? static_cast<int>(parser.pending_timeout().count()) : -1;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      on_error_(errorf("error reading input: poll: {}", errno_text(errno)));
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (r == 0) {
      deliver(parser.flush());
      continue;
    }
    if (fds[0].revents & POLLNVAL) {
      on_error_(Error("error reading input: bad file descriptor"));
      return;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        deliver(parser.feed(std::string_view(buf, static_cast<std::size_t>(n))));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n == 0 || errno == EIO) {
        // End of input (EIO: the terminal hung up). The program goes on; it
        // can still end by a message, a signal or its context.
        deliver(parser.flush());
        return;
      }
      on_error_(errorf("error reading input: {}", errno_text(errno)));
      return;
    }
  }
}

}  // namespace brelvox::ui
