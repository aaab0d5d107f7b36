#pragma once
// The terminal settings a program changes, and putting them back.
//
// A TerminalSession puts the input terminal into raw mode (no echo, no line
// editing, no signal keys: ctrl+c arrives as a key) and writes the output's
// mode switches: alternate screen, hidden cursor, bracketed paste. Its
// destructor undoes all of that on every way out, exceptions included; a
// fatal signal (abort, segmentation fault, bus error, illegal instruction,
// arithmetic fault) puts the terminal back too before the process dies.
// Descriptors that are not terminals are left alone.

#include <termios.h>

#include <optional>
#include <string_view>

#include "base/error.h"

namespace brelvox::ui {

struct TerminalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

bool is_terminal(int fd);
// The size of the terminal behind fd, when it is one and reports a size.
std::optional<TerminalSize> terminal_size(int fd);

// Writes all of data to fd, retrying after interruptions and short writes;
// gives up when the descriptor has not taken more for `timeout_ms` (a
// terminal that stopped reading) or fails.
bool write_terminal(int fd, std::string_view data, int timeout_ms = 2000);

struct TerminalModes {
  bool raw_input = true;
  bool alt_screen = false;
  bool hide_cursor = true;
  bool bracketed_paste = true;
};

class TerminalSession {
 public:
  // Applies the modes. Fails when a terminal's settings cannot be read or
  // changed (nothing is left changed then).
  static Result<TerminalSession> open(int input_fd, int output_fd, TerminalModes modes);

  TerminalSession(TerminalSession&& o) noexcept;
  TerminalSession& operator=(TerminalSession&&) = delete;
  TerminalSession(const TerminalSession&) = delete;
  ~TerminalSession();

  // Puts everything back now (idempotent).
  void restore();

 private:
  TerminalSession() = default;
  int input_fd_ = -1;
  int output_fd_ = -1;
  TerminalModes modes_;
  bool output_switched_ = false;
  bool active_ = false;
  bool fatal_armed_ = false;  // the fatal-signal restore is this session's
  // Settings of the input terminal, when raw mode was applied.
  std::optional<termios> saved_termios_;
};

}  // namespace brelvox::ui
