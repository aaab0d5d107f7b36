#include "ui/spinner.h"

#include <atomic>

namespace brelvox::ui {

namespace {
std::atomic<int> g_next_id{1};

std::chrono::nanoseconds per_second(int n) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)) / n;
}
}  // namespace

SpinnerFrames dot_frames() { return {{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, per_second(10)}; }

SpinnerFrames mini_dot_frames() {
  return {{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}, per_second(12)};
}


Spinner::Spinner(SpinnerFrames frames, Style style)
    : frames_(std::move(frames)), style_(std::move(style)), id_(g_next_id.fetch_add(1)) {}

Cmd Spinner::tick() const {
  return ui::tick(std::chrono::nanoseconds(0),
                  [id = id_, tag = tag_](TimePoint t) -> Msg { return SpinnerTickMsg{t, id, tag}; });
}

Cmd Spinner::next_tick() const {
  return ui::tick(frames_.interval, [id = id_, tag = tag_](TimePoint t) -> Msg { return SpinnerTickMsg{t, id, tag}; });
}

Cmd Spinner::update(const Msg& msg) {
  const auto* t = msg_as<SpinnerTickMsg>(msg);
  if (!t || t->id != id_ || t->tag != tag_) return nullptr;
  if (!frames_.frames.empty()) frame_ = (frame_ + 1) % static_cast<int>(frames_.frames.size());
  ++tag_;
  return next_tick();
}

std::string Spinner::view() const {
  if (frames_.frames.empty()) return {};
  auto idx = static_cast<std::size_t>(frame_) % frames_.frames.size();
  return style_.render(frames_.frames[idx]);
}

void Spinner::set_frames(SpinnerFrames frames) {
  frames_ = std::move(frames);
  frame_ = 0;
}

}  // namespace brelvox::ui
