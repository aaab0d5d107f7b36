#include "tui/run_progress.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace brelvox::tui {

namespace {

namespace progress = client::progress;

WaveStatusMsg waveMessage(const progress::WaveStatus& w, RunGeneration run) {
  return WaveStatusMsg{.Current = w.Current,
                       .Total = w.Total,
                       .Status = w.Status,
                       .Title = w.Title,
                       .TaskPath = w.TaskPath,
                       .NextAt = w.NextAt,
                       .Run = run};
}

}  // namespace

Phase phaseOf(client::RunPhase phase) {
  switch (phase) {
    case client::RunPhase::Connecting:
      return PhaseConnecting;
    case client::RunPhase::Connected:
      return PhaseConnected;
    case client::RunPhase::ReceivingFiles:
      return PhaseReceivingFiles;
    case client::RunPhase::WaitingForStart:
      return PhaseWaitingForStart;
    case client::RunPhase::Running:
      return PhaseRunning;
    case client::RunPhase::Collecting:
      return PhaseCollecting;
  }
  return PhaseConnecting;
}

ui::Msg runMessage(client::RunProgress step, RunGeneration run) {
  return std::visit(
      [run](auto&& s) -> ui::Msg {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, progress::Connected>) {
          return ConnectedMsg{.MasterURL = std::move(s.MasterURL), .Run = run};
        } else if constexpr (std::is_same_v<S, progress::WaveStatus>) {
          return waveMessage(s, run);
        } else if constexpr (std::is_same_v<S, progress::MatchInfo>) {
          std::optional<WaveStatusMsg> wave;
          if (s.Wave) wave = waveMessage(*s.Wave, run);
          return MatchInfoMsg{.MatchID = std::move(s.MatchID), .Wave = std::move(wave), .Run = run};
        } else if constexpr (std::is_same_v<S, progress::MatchCompleted>) {
          return MatchCompletedMsg{.MatchID = std::move(s.MatchID), .EvalStatus = std::move(s.EvalStatus), .Run = run};
        } else if constexpr (std::is_same_v<S, progress::FileReceived>) {
          return FileReceivedMsg{.Filename = std::move(s.Filename), .Size = s.Size, .Run = run};
        } else if constexpr (std::is_same_v<S, progress::FilesDropped>) {
          return FilesDroppedMsg{.Count = s.Count, .Run = run};
        } else if constexpr (std::is_same_v<S, progress::TimerStarted>) {
          return TimerStartedMsg{.StartedAt = s.StartedAt, .Run = run};
        } else if constexpr (std::is_same_v<S, progress::ProxyReady>) {
          return ProxyReadyMsg{.Addr = std::move(s.Addr), .Run = run};
        } else if constexpr (std::is_same_v<S, progress::SessionReady>) {
          return SessionReadyMsg{.ProxyDisabled = s.ProxyDisabled,
                                 .ProxyAddr = std::move(s.ProxyAddr),
                                 .CACertPath = std::move(s.CACertPath),
                                 .ExtraCACertPath = std::move(s.ExtraCACertPath),
                                 .WorkDir = std::move(s.WorkDir),
                                 .SrcDir = std::move(s.SrcDir),
                                 .EnvFilePath = std::move(s.EnvFilePath),
                                 .Run = run};
        } else if constexpr (std::is_same_v<S, progress::Collecting>) {
          return CollectingMsg{.Run = run};
        } else if constexpr (std::is_same_v<S, progress::Submitted>) {
          return SubmittedMsg{.FileCount = s.FileCount, .EventCount = s.EventCount, .Run = run};
        } else if constexpr (std::is_same_v<S, progress::EvalStatusUpdate>) {
          return EvalStatusUpdateMsg{.Status = std::move(s.Status), .Run = run};
        } else if constexpr (std::is_same_v<S, progress::MatchCollected>) {
          return MatchCollectedMsg{.Run = run};
        } else if constexpr (std::is_same_v<S, progress::MatchClosed>) {
          return MatchClosedMsg{.Run = run};
        } else if constexpr (std::is_same_v<S, progress::Kicked>) {
          return KickedMsg{.Run = run};
        } else if constexpr (std::is_same_v<S, progress::Left>) {
          return LeftMsg{.Run = run};
        } else {
          static_assert(std::is_same_v<S, progress::Failed>);
          return ErrorMsg{.Err = std::move(s.Err), .Phase = phaseOf(s.Phase), .Local = s.Local, .Run = run};
        }
      },
      std::move(step));
}

void RunProgressAdapter::OnProgress(client::RunProgress step) {
  if (post_) post_(runMessage(std::move(step), run_));
}

void RunProgressAdapter::OnEventSent(const proxy::AIEvent& ev) {
  if (stats_) stats_->UpdateSafe(ev);
}

}  // namespace brelvox::tui
