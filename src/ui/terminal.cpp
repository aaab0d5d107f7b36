#include "ui/terminal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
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

// What a fatal signal must put back, prepared while the session opens so that
// the handler only calls write, tcsetattr, sigaction and raise (all safe in a
// signal handler). One session at a time changes the terminal.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct FatalRestore {
  volatile sig_atomic_t armed = 0;
  int input_fd = -1;
  int output_fd = -1;
  bool has_termios = false;
  termios saved{};
  char seq[64] = {};
  std::size_t seq_len = 0;
  struct sigaction previous[std::size(kFatalSignals)]{};
};
FatalRestore g_fatal;

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  if (g_fatal.armed) {
    g_fatal.armed = 0;
    if (g_fatal.seq_len > 0) (void)!::write(g_fatal.output_fd, g_fatal.seq, g_fatal.seq_len);
    if (g_fatal.has_termios) ::tcsetattr(g_fatal.input_fd, TCSANOW, &g_fatal.saved);
  }
  // Hand the signal on to whoever had it before (the default: the process
  // dies with it, a core dump included).
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_fatal.previous[i], nullptr);
  }
  errno = saved_errno;
  ::raise(sig);
}

void arm_fatal_restore(int input_fd, int output_fd, const std::optional<termios>& saved, std::string_view seq) {
  g_fatal.input_fd = input_fd;
  g_fatal.output_fd = output_fd;
  g_fatal.has_termios = saved.has_value();
  if (saved) g_fatal.saved = *saved;
  g_fatal.seq_len = std::min(seq.size(), sizeof(g_fatal.seq));
  std::memcpy(g_fatal.seq, seq.data(), g_fatal.seq_len);
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &g_fatal.previous[i]);
  g_fatal.armed = 1;
}

void disarm_fatal_restore() {
  if (!g_fatal.armed) return;
  g_fatal.armed = 0;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &g_fatal.previous[i], nullptr);
}

// The sequence that undoes the output's mode switches.
std::string output_restore(const TerminalModes& m) {
  std::string seq;
  if (m.bracketed_paste) seq += kPasteOff;
  if (m.hide_cursor) seq += kShowCursor;
  if (m.alt_screen) seq += kAltScreenOff;
  return seq;
}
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
  if (s.saved_termios_ || s.output_switched_) {
    s.fatal_armed_ = true;
    arm_fatal_restore(input_fd, output_fd, s.saved_termios_, s.output_switched_ ? output_restore(s.modes_) : "");
  }
  return s;
}

TerminalSession::TerminalSession(TerminalSession&& o) noexcept
    : input_fd_(o.input_fd_),
      output_fd_(o.output_fd_),
      modes_(o.modes_),
      output_switched_(o.output_switched_),
      active_(o.active_),
      fatal_armed_(o.fatal_armed_),
      saved_termios_(o.saved_termios_) {
  o.active_ = false;
  o.fatal_armed_ = false;
  o.output_switched_ = false;
  o.saved_termios_.reset();
}

TerminalSession::~TerminalSession() { restore(); }

void TerminalSession::restore() {
  if (!active_) return;
  active_ = false;
  if (fatal_armed_) {
    fatal_armed_ = false;
    disarm_fatal_restore();
  }
  if (output_switched_) {
    write_terminal(output_fd_, output_restore(modes_));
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
