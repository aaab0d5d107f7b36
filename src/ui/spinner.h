#pragma once
// A busy indicator that steps through a set of frames at its own rate.
//
// Every spinner has an id, and every tick it schedules carries that id and a
// tag that the spinner advances on each tick it accepts. A tick of another
// spinner, or one with an old tag (a second chain started by a second tick()
// command), is ignored, so however many chains are started the spinner moves
// at its own rate.

#include <chrono>
#include <string>
#include <vector>

#include "ui/command.h"
#include "ui/style.h"

namespace brelvox::ui {

struct SpinnerFrames {
  std::vector<std::string> frames;
  std::chrono::nanoseconds interval;
};

// "⣾ " "⣽ " "⣻ " "⢿ " "⡿ " "⣟ " "⣯ " "⣷ ", ten frames a second.
SpinnerFrames dot_frames();
// "⠋" "⠙" "⠹" "⠸" "⠼" "⠴" "⠦" "⠧" "⠇" "⠏", twelve frames a second.
SpinnerFrames mini_dot_frames();

struct SpinnerTickMsg {
  TimePoint time;
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  explicit Spinner(SpinnerFrames frames = dot_frames(), Style style = {});

  int id() const { return id_; }
  // Starts the ticking (a tick of the current tag, at once).
  Cmd tick() const;
  // Advances on this spinner's current ticks and returns the next tick;
  // anything else changes nothing.
  Cmd update(const Msg& msg);
  // The current frame in the style.
  std::string view() const;

  // A new frame set (from its first frame); the running chain goes on at the
  // new rate.
  void set_frames(SpinnerFrames frames);
  const SpinnerFrames& frames() const { return frames_; }
  int frame_index() const { return frame_; }

 private:
  Cmd next_tick() const;

  SpinnerFrames frames_;
  Style style_;
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace brelvox::ui
