#include "ui/terminal.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "base/sys_error.h"

namespace brelvox::ui {

namespace {
constexpr std::string_view kAltScreenOn = "\x1b[?1049h\x1b[2J\x1b[H";
constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
}  // namespace

bool is_terminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

std::optional<TerminalSize> terminal_size(int fd) {
  if (fd < 0) return std::nullopt;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  if (ws.ws_col == 0 && ws.ws_row == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

bool write_terminal(int fd, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

Result<TerminalSession> TerminalSession::open(int input_fd, int output_fd, TerminalModes modes) {
  TerminalSession s;
  s.input_fd_ = input_fd;
  s.output_fd_ = output_fd;
  s.modes_ = modes;
  bool in_tty = is_terminal(input_fd);
  bool out_tty = is_terminal(output_fd);
  if (modes.raw_input && in_tty) {
    termios saved{};
    if (tcgetattr(input_fd, &saved) != 0) {
      return failf("ui: read terminal settings: {}", errno_text(errno));
    }
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(input_fd, TCSANOW, &raw) != 0) {
      return failf("ui: set raw mode: {}", errno_text(errno));
    }
    s.saved_termios_ = saved;
  }
  s.active_ = true;
  if (out_tty) {
    std::string seq;
    if (modes.alt_screen) seq += kAltScreenOn;
    if (modes.hide_cursor) seq += kHideCursor;
    if (modes.bracketed_paste && in_tty) seq += kPasteOn;
    s.output_switched_ = true;
    s.modes_.bracketed_paste = modes.bracketed_paste && in_tty;
    write_terminal(output_fd, seq);
  }
  return s;
}

TerminalSession::TerminalSession(TerminalSession&& o) noexcept
    : input_fd_(o.input_fd_),
      output_fd_(o.output_fd_),
      modes_(o.modes_),
      output_switched_(o.output_switched_),
      active_(o.active_),
      saved_termios_(o.saved_termios_) {
  o.active_ = false;
  o.output_switched_ = false;
  o.saved_termios_.reset();
}

TerminalSession::~TerminalSession() { restore(); }

void TerminalSession::restore() {
  if (!active_) return;
  active_ = false;
  if (output_switched_) {
    std::string seq;
    if (modes_.bracketed_paste) seq += kPasteOff;
    if (modes_.hide_cursor) seq += kShowCursor;
    if (modes_.alt_screen) seq += kAltScreenOff;
    write_terminal(output_fd_, seq);
    output_switched_ = false;
  }
  if (saved_termios_) {
    // TCSANOW, not TCSAFLUSH: keys typed meanwhile belong to whoever reads next.
    while (tcsetattr(input_fd_, TCSANOW, &*saved_termios_) != 0 && errno == EINTR) {
    }
    saved_termios_.reset();
  }
}

}  // namespace brelvox::ui
