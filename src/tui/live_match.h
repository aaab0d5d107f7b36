#pragma once
// The live match (phases Connecting to Error): follows the session runner
// from the connection to the end of the match, rejoins a connection lost
// before the session started, and draws the match screens.
//
// Every run it starts gets a fresh generation; a message of another run is
// stale (staleRunMessage) and the parent model drops it before any screen
// sees it. Copies share the callbacks, the live statistics, the frozen
// statistics and the title updater.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tui/event_stats.h"
#include "tui/messages.h"
#include "tui/model_config.h"
#include "tui/phase.h"
#include "tui/screen_host.h"
#include "tui/title_updater.h"
#include "ui/command.h"
#include "ui/help.h"
#include "ui/key.h"
#include "ui/progress_bar.h"

namespace brelvox::tui {

// Automatic rejoins after a lost connection before the error is shown.
inline constexpr int kMaxRejoinAttempts = 5;

// The delayed start of an automatic rejoin.
struct RejoinMsg {
  std::uint64_t Epoch = 0;
};

class LiveMatch {
 public:
  explicit LiveMatch(const ModelConfig& cfg);

  ui::Cmd update(const ui::Msg& msg, ScreenHost& host);
  std::string view(const SharedState& shared) const;
  std::vector<ui::KeyBinding> shortHelp() const;

  // A message posted for another run than the one followed now.
  bool staleRunMessage(const ui::Msg& msg) const;
  // A new run for the URL, for the signed-in player.
  void startRun(const std::string& url, const SharedState& shared);
  // Phase Connecting for a match chosen by the player (source "catalog",
  // "manual" or "reconnect"; it decides where Esc and a failed connection
  // lead), with no rejoin counted or waiting.
  void connect(std::string_view source);
  // Phase Connecting for the match a sign-in joins again.
  void connectAfterSignIn();
  // The wave bar follows the terminal width.
  void setWidth(int width);
  // Stops the window-title updater, if one runs.
  void stopTitle();

  Phase phase() const { return phase_; }
  RunGeneration runGeneration() const { return runGeneration_; }
  std::uint64_t resetEpoch() const { return resetEpoch_; }
  const std::string& connectionSource() const { return connectionSource_; }
  const std::string& matchID() const { return matchID_; }
  const std::vector<std::string>& files() const { return files_; }
  bool waveMode() const { return waveMode_; }
  const std::string& waveTask() const { return waveTask_; }
  const Time& waveNextAt() const { return waveNextAt_; }
  bool wavePending() const { return wavePending_; }
  const Time& timerStarted() const { return timerStarted_; }
  const std::string& sessionWorkDir() const { return sessionWorkDir_; }
  bool envExpanded() const { return envExpanded_; }
  bool envCopied() const { return envCopied_; }
  const std::shared_ptr<EventStats>& liveStats() const { return liveStats_; }
  // The statistics shown after the live phase (frozen when it ended).
  const std::shared_ptr<EventStats>& stats() const { return stats_; }
  const std::vector<std::int64_t>& tokenHistory() const { return tokenHistory_; }
  bool titleRunning() const { return titleUpdater_ != nullptr; }
  const std::string& matchPageURL() const { return matchPageURL_; }
  bool matchCollected() const { return matchCollected_; }
  bool matchClosed() const { return matchClosed_; }
  bool kicked() const { return kicked_; }
  const std::optional<Error>& lastErr() const { return lastErr_; }
  Phase errPhase() const { return errPhase_; }
  int rejoinAttempts() const { return rejoinAttempts_; }
  const ui::ProgressBar& waveProgress() const { return waveProgress_; }

 private:
  ui::Cmd updateKey(const ui::KeyMsg& key, ScreenHost& host);
  ui::Cmd handleError(const ErrorMsg& m, ScreenHost& host);
  void applyWaveStatus(const WaveStatusMsg& w);
  void appendTokenSample(std::int64_t total);
  ui::Cmd tickCmd() const;
  void sendSessionAction(std::string_view action);
  // Leaves the match for a selection screen: everything of the match and
  // the proxy's paths are cleared, and the run left behind can no longer
  // move the screens.
  ui::Cmd leave(ScreenHost& host, ScreenHost::After where);
  ui::Cmd rejoinMatch(SharedState& shared);
  ui::Cmd scheduleRejoin(const Error& err, Phase runnerPhase, SharedState& shared);
  void clearForRejoin(SharedState& shared);
  // What one match leaves behind: its files, waves, timer, results, errors
  // and statistics.
  void clearMatchState();
  void freeze();
  ui::Cmd submitOrCompleteWave(SharedState& shared);
  void copyProxyEnv();
  ui::Cmd disconnect(ScreenHost& host);
  void showError(const Error& err, Phase runnerPhase);
  std::string matchLink(const SharedState& shared, std::string_view id) const;
  Time now() const;

  // Views.
  std::string viewConnecting(const SharedState& shared) const;
  std::string viewConnected(const SharedState& shared) const;
  std::string viewReceivingFiles(const SharedState& shared) const;
  std::string viewWaitingForStart(const SharedState& shared) const;
  std::string viewRunning(const SharedState& shared) const;
  std::string viewCollecting(const SharedState& shared) const;
  std::string viewSubmitted(const SharedState& shared) const;
  std::string viewError(const SharedState& shared) const;
  std::string renderStepChecklist(const SharedState& shared) const;
  // Paths shortened to fit maxWidth cells (0: as they are).
  std::string runningInfoBlock(int maxWidth) const;
  std::string runningStatsBlock(const SharedState& shared) const;
  std::string nextWaveCountdown() const;
  // The warning line for dropped task files; empty when none were.
  std::string droppedFilesLine() const;

  Phase phase_ = PhaseConnecting;
  std::string profile_;
  StartCallback startFunc_;
  DisconnectCallback disconnectFunc_;
  SessionActionCallback sessionActionFunc_;
  std::string connectionSource_;
  std::string matchID_;
  std::vector<std::string> files_;
  std::int64_t droppedFiles_ = 0;  // task files the run could not take
  bool waveMode_ = false;
  std::int64_t waveCurrent_ = 0;
  std::int64_t waveTotal_ = 0;
  std::string waveStatus_;
  std::string waveTitle_;
  std::string waveTask_;
  Time waveNextAt_;
  bool wavePending_ = false;
  Time timerStarted_;
  std::string proxyAddr_;
  bool proxyDisabled_ = false;
  std::string caCertPath_;
  std::string extraCACertPath_;
  std::string sessionWorkDir_;
  std::string sessionSrcDir_;
  std::string envFile_;
  bool envExpanded_ = false;
  bool envCopied_ = false;
  std::string copyError_;  // the last copy's failure, shown until a copy works or "v"
  std::shared_ptr<EventStats> liveStats_;
  std::shared_ptr<EventStats> stats_;
  std::vector<std::int64_t> tokenHistory_;
  std::shared_ptr<TitleUpdater> titleUpdater_;
  std::int64_t submittedFiles_ = 0;
  std::int64_t submittedEvents_ = 0;
  std::string matchPageURL_;
  bool matchCollected_ = false;
  bool matchClosed_ = false;
  bool kicked_ = false;
  bool left_ = false;
  std::string evalStatus_;
  std::optional<Error> lastErr_;
  Phase errPhase_ = PhaseLogin;
  ui::ProgressBar waveProgress_;

  RunGeneration runGeneration_ = 0;  // of the run followed now
  std::uint64_t resetEpoch_ = 0;     // moves on at every reset; ends older tick chains and rejoin timers
  int rejoinAttempts_ = 0;           // automatic rejoins since the run last reached Running
  bool rejoinPending_ = false;       // an automatic rejoin waits for its back-off
  std::string rejoinReason_;         // why the connection was rejoined (shown while waiting)
  ClipboardCallback writeClipboard_;
  ClockCallback clock_;
  std::string titleDevice_;
};

}  // namespace brelvox::tui
