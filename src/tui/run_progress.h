#pragma once
// The interface's side of a match run: each step the runner reports becomes
// the matching message posted into the interface's loop, tagged with the
// run's generation, and each AI event the run delivered counts into the
// shared live counters.

#include <functional>
#include <memory>

#include "client/run_observer.h"
#include "tui/event_stats.h"
#include "tui/messages.h"
#include "tui/phase.h"
#include "ui/command.h"

namespace brelvox::tui {

// Posts one message into the interface's loop, waiting until the loop has
// taken it or the interface has ended (ui::Sender::send).
using MessagePoster = std::function<void(ui::Msg)>;

// The interface's phase for the runner's.
Phase phaseOf(client::RunPhase phase);

// The message for one step of run `run`.
ui::Msg runMessage(client::RunProgress step, RunGeneration run);

class RunProgressAdapter final : public client::RunObserver {
 public:
  // stats may be null (nothing counted).
  RunProgressAdapter(MessagePoster post, RunGeneration run, std::shared_ptr<EventStats> stats)
      : post_(std::move(post)), run_(run), stats_(std::move(stats)) {}

  void OnProgress(client::RunProgress step) override;
  void OnEventSent(const proxy::AIEvent& ev) override;

 private:
  const MessagePoster post_;
  const RunGeneration run_;
  const std::shared_ptr<EventStats> stats_;
};

}  // namespace brelvox::tui
