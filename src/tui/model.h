#pragma once
// The full-screen interface of the root command: one value that the ui
// program loop drives (init once, update for every message, view after
// every update).
//
// The interface never touches the network: every effect leaves through a
// callback of its ModelConfig or a session action. Sign-in and catalog loads
// run as commands on worker threads; the session runner posts its progress
// as messages (messages.h). Copies share the callbacks, the live statistics,
// the frozen statistics and the title updater.
//
// Phases 0 to 3 choose a match (sign-in, activity menu, lobby, match URL);
// phases 4 to 11 follow the session runner through a live match.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/session_action.h"
#include "tui/event_stats.h"
#include "tui/messages.h"
#include "tui/model_config.h"
#include "tui/phase.h"
#include "tui/title_updater.h"
#include "ui/command.h"
#include "ui/help.h"
#include "ui/key.h"
#include "ui/progress_bar.h"
#include "ui/spinner.h"
#include "ui/text_input.h"

namespace brelvox::tui {

// What the player chose in the activity menu: "match", "challenge", or empty.
using ClientActivity = std::string;
inline constexpr std::string_view ActivityMatch = "match";
inline constexpr std::string_view ActivityChallenge = "challenge";

// An entry of the activity menu.
using activityOption = std::string;

inline constexpr std::string_view kSessionExpired = "Session expired — please log in again";
// Automatic rejoins after a lost connection before the error is shown.
inline constexpr int kMaxRejoinAttempts = 5;

// The delayed start of an automatic rejoin.
struct RejoinMsg {
  std::uint64_t Epoch = 0;
};

class Model {
 public:
  // NewModel: copies the configuration, builds the widgets and chooses the
  // first phase.
  explicit Model(const ModelConfig& cfg);

  // The program loop's interface.
  ui::Cmd init();
  ui::Cmd update(const ui::Msg& msg);
  std::string view() const;

  // What the player chose last; the root command reads it after the loop.
  ClientActivity SelectedActivity() const { return selectedActivity; }

  // Stops the window-title updater, if one runs (the title is reset). The
  // root command calls it once the loop has ended, whatever ended it; the
  // updater's destructor does the same as a last resort.
  void Shutdown();

 private:
  friend struct ModelProbe;  // tests

  // Selection phases.
  ui::Cmd updateLogin(const ui::Msg& msg);
  ui::Cmd updateActivity(const ui::Msg& msg);
  ui::Cmd updateLobby(const ui::Msg& msg);
  ui::Cmd updateInput(const ui::Msg& msg);
  std::vector<activityOption> activityOptions() const;
  int matchPageSize() const;
  void clampMatchOffset();
  ui::Cmd beginMatchLoad();
  void applyMatchesLoaded(const MatchesLoadedMsg& m);
  ui::Cmd applyMatchesLoadFailed(const MatchesLoadFailedMsg& m);
  ui::Cmd startConnection(std::string_view url, std::string_view source);
  // byPlayer: the player chose to sign out, so no match is joined again after
  // the next sign-in; else (an expired session) the match being joined is
  // kept for it.
  ui::Cmd doLogout(bool byPlayer = true);
  // The refusal of a match URL on another origin than the sign-in server
  // (shown where the URL came from); true when refused.
  bool refuseForeignMatch(const std::string& url, std::string_view source);
  void setSize(const ui::WindowSizeMsg& m);
  void toggleHelp();
  void startRun(const std::string& url);
  bool staleRunMessage(const ui::Msg& msg) const;
  ui::Cmd loginFocus();

  // Live phases.
  ui::Cmd updateLive(const ui::Msg& msg);
  ui::Cmd updateLiveKey(const ui::KeyMsg& key);
  ui::Cmd handleError(const ErrorMsg& m);
  void applyWaveStatus(const WaveStatusMsg& w);
  void appendTokenSample(std::int64_t total);
  ui::Cmd tickCmd() const;
  void sendSessionAction(std::string_view action);
  ui::Cmd resetToInput();
  ui::Cmd resetToMatchDiscovery();
  ui::Cmd rejoinMatch();
  ui::Cmd scheduleRejoin(const Error& err, Phase runnerPhase);
  void clearForRejoin();
  // What one match leaves behind: its files, waves, timer, results, errors
  // and statistics.
  void clearMatchState();
  // Applies a catalog answer (loaded or failed) and says whether msg was one.
  bool takeCatalogAnswer(const ui::Msg& msg, ui::Cmd& cmd);
  void freeze();
  void stopTitle();
  ui::Cmd submitOrCompleteWave();
  void copyProxyEnv();
  ui::Cmd disconnect();
  void showError(const Error& err, Phase runnerPhase);
  std::string matchLink(std::string_view id) const;
  Time now() const;

  // Views.
  std::string viewLogin() const;
  std::string viewActivity() const;
  std::string viewLobby() const;
  std::string viewInput() const;
  std::string viewConnecting() const;
  std::string viewConnected() const;
  std::string viewReceivingFiles() const;
  std::string viewWaitingForStart() const;
  std::string viewRunning() const;
  std::string viewCollecting() const;
  std::string viewSubmitted() const;
  std::string viewError() const;
  std::string renderStepChecklist() const;
  // Paths shortened to fit maxWidth cells (0: as they are).
  std::string runningInfoBlock(int maxWidth) const;
  std::string runningStatsBlock() const;
  std::string nextWaveCountdown() const;
  std::vector<ui::KeyBinding> shortHelpFor() const;
  std::vector<std::vector<ui::KeyBinding>> fullHelpFor() const;
  std::string renderFooter() const;
  // The warning line for dropped task files; empty when none were.
  std::string droppedFilesLine() const;

  Phase phase = PhaseLogin;
  std::string masterURL;
  std::string profile;
  ui::TextInput serverInput;
  ui::TextInput usernameInput;
  ui::TextInput passwordInput;
  int loginStep = 0;
  LoginCallback loginFunc;
  LogoutCallback logoutFunc;
  std::string loginErr;
  bool loginLoading = false;
  std::string loggedInUser;
  std::string serverURL;
  int activityCursor = 0;
  ClientActivity selectedActivity;
  LoadMatchesCallback loadMatchesFunc;
  std::uint64_t matchLoadGeneration = 0;
  bool matchesLoading = false;
  std::vector<AvailableMatch> matches;
  int matchCursor = 0;
  int matchOffset = 0;
  std::string matchCatalogErr;
  std::string connectionSource;
  ui::TextInput urlInput;
  std::string inputErr;
  StartCallback startFunc;
  DisconnectCallback disconnectFunc;
  SessionActionCallback sessionActionFunc;
  SaveMasterURLCallback saveMasterURL;
  std::string lastMasterURL;
  std::string matchID;
  std::vector<std::string> files;
  std::int64_t droppedFiles = 0;  // task files the run could not take
  bool waveMode = false;
  std::int64_t waveCurrent = 0;
  std::int64_t waveTotal = 0;
  std::string waveStatus;
  std::string waveTitle;
  std::string waveTask;
  Time waveNextAt;
  bool wavePending = false;
  Time timerStarted;
  std::string proxyAddr;
  bool proxyDisabled = false;
  std::string caCertPath;
  std::string extraCACertPath;
  std::string sessionWorkDir;
  std::string sessionSrcDir;
  std::string envFile;
  bool envExpanded = false;
  bool envCopied = false;
  std::string copyError;  // the last copy's failure, shown until a copy works or "v"
  std::shared_ptr<EventStats> liveStats;
  std::shared_ptr<EventStats> stats;
  std::vector<std::int64_t> tokenHistory;
  std::shared_ptr<TitleUpdater> titleUpdater;
  std::int64_t submittedFiles = 0;
  std::int64_t submittedEvents = 0;
  std::string matchPageURL;
  bool matchCollected = false;
  bool matchClosed = false;
  bool kicked = false;
  bool left = false;
  std::string evalStatus;
  std::optional<Error> lastErr;
  Phase errPhase = PhaseLogin;
  ui::Spinner spinner;
  ui::Help help;
  ui::ProgressBar waveProgress;
  bool showFullHelp = false;
  int width = 0;
  int height = 0;
  bool quitting = false;

  // Beyond the state the screens draw.
  RunGeneration runGeneration = 0;  // of the run the interface follows
  std::uint64_t resetEpoch = 0;     // moves on at every reset; ends older tick chains and rejoin timers
  int rejoinAttempts = 0;           // automatic rejoins since the run last reached Running
  bool rejoinPending = false;       // an automatic rejoin waits for its back-off
  std::string rejoinReason;         // why the connection was rejoined (shown while waiting)
  ClipboardCallback writeClipboard;
  ClockCallback clock;
  std::string titleDevice;
};

// The model for a configuration.
Model NewModel(const ModelConfig& cfg);

}  // namespace brelvox::tui
