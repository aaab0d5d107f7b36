#pragma once
// A pseudo-terminal for tests: the program under test gets the slave side as
// its input and output; the test types on the master side and reads what was
// drawn through a VtermScreen.

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ui/vterm_screen.h"

namespace brelvox::ui::testing {

class PtyTerminal {
 public:
  PtyTerminal(int rows = 24, int cols = 80);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  int slave() const { return slave_; }
  // Types bytes as the user would.
  void type(std::string_view bytes);
  // Resizes the terminal and signals the process as the kernel does for a
  // controlling terminal.
  void resize(int rows, int cols);
  termios settings() const;

  // Waits (up to `timeout`) until pred holds for the screen; true when it did.
  bool wait_for(const std::function<bool(const VtermScreen&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_text(std::string_view s, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs fn on the screen under the lock.
  void with_screen(const std::function<void(const VtermScreen&)>& fn);
  std::string screen_text();
  // Everything the program has written so far.
  std::string output();
  // Waits (up to `timeout`) until the program's output holds `bytes`: what a
  // program wrote before it ended may still be on its way to the screen.
  bool wait_for_output(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void read_loop();

  int master_ = -1;
  int slave_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  VtermScreen screen_;
  std::string output_;
  std::thread reader_;
};

}  // namespace brelvox::ui::testing
