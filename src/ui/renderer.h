#pragma once
// Draws the newest frame of a program on its output from a thread of its
// own, at most once per frame interval, so the loop never waits for the
// terminal. Only lines that changed since the last drawing are written; lines
// are cut to the terminal's width (so nothing wraps and the cursor arithmetic
// holds) and a frame taller than the terminal shows its last lines.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/terminal.h"

namespace brelvox::ui {

class Renderer {
 public:
  Renderer(int fd, bool alt_screen, std::chrono::nanoseconds interval);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void start();
  // The frame to draw next; replaces one not drawn yet. Thread-safe.
  void set_frame(std::string frame);
  // A new terminal size: the next drawing repaints everything. Thread-safe.
  void set_size(TerminalSize size);
  // Stops the drawing thread; then draws final_frame, when given, at once.
  void stop(std::optional<std::string> final_frame);

  // The bytes that take the screen from the lines in `state` to `frame`
  // (`state` then holds the new lines). Exposed for tests of the diffing.
  struct State {
    std::vector<std::string> lines;
    bool repaint = true;
  };
  static std::string diff(State& state, std::string_view frame, TerminalSize size, bool alt_screen);

 private:
  void run(std::stop_token st);
  void draw(const std::string& frame, TerminalSize size, bool repaint);

  const int fd_;
  const bool alt_screen_;
  const std::chrono::nanoseconds interval_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string pending_;
  bool dirty_ = false;
  TerminalSize size_;
  bool resized_ = false;

  // Touched only by the drawing thread, or by stop() after it ended.
  State state_;
  bool broken_ = false;
  std::jthread thread_;
};

}  // namespace brelvox::ui
