// The live half of the interface: following the session runner from the
// connection to the end of the match.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "logging/logging.h"
#include "tui/model.h"

#include "base/url.h"
#include "tui/proxy_env.h"
#include "tui/stats_view.h"
#include "tui/theme.h"

namespace brelvox::tui {

namespace {

logging::Logger log() { return logging::default_logger(); }

bool is_key(const ui::KeyMsg& k, std::initializer_list<std::string_view> names) {
  const std::string s = k.str();
  return std::find(names.begin(), names.end(), s) != names.end();
}

constexpr std::chrono::seconds kMaxRejoinDelay{30};

}  // namespace

std::string Model::matchLink(std::string_view id) const {
  std::string base = serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/match/" + std::string(id);
}

ui::Cmd Model::tickCmd() const {
  const std::uint64_t chain = resetEpoch;
  return ui::tick(std::chrono::seconds(1),
                  [chain](ui::TimePoint t) -> ui::Msg { return TickMsg{Time::from_system(t), chain}; });
}

void Model::sendSessionAction(std::string_view action) {
  if (sessionActionFunc) sessionActionFunc(client::SessionAction(action));
}

void Model::stopTitle() {
  if (titleUpdater) {
    titleUpdater->Stop();
    titleUpdater.reset();
  }
}

void Model::freeze() {
  stopTitle();
  if (liveStats) stats = std::make_shared<EventStats>(liveStats->SnapshotSafe());
}

void Model::appendTokenSample(std::int64_t total) {
  tokenHistory.push_back(total);
  if (tokenHistory.size() > kTokenHistoryCap) {
    tokenHistory.erase(tokenHistory.begin(),
                       tokenHistory.begin() + static_cast<std::ptrdiff_t>(tokenHistory.size() - kTokenHistoryCap));
    log().debug("token history buffer wrapped", {{"cap", static_cast<std::int64_t>(kTokenHistoryCap)}});
  }
}

void Model::applyWaveStatus(const WaveStatusMsg& w) {
  waveMode = true;
  waveCurrent = w.Current;
  waveTotal = w.Total;
  waveStatus = w.Status;
  waveTitle = w.Title;
  waveTask = w.TaskPath;
  waveNextAt = Time();
  if (!w.NextAt.empty()) {
    if (auto t = parse_rfc3339(w.NextAt)) waveNextAt = *t;
  }
  wavePending = false;
  if (waveTask.empty() && w.Current == 0) waveTask = "tasks/TASK.md";
}

void Model::clearMatchState() {
  matchID.clear();
  files.clear();
  droppedFiles = 0;
  copyError.clear();
  waveMode = false;
  waveCurrent = 0;
  waveTotal = 0;
  waveStatus.clear();
  waveTitle.clear();
  waveTask.clear();
  waveNextAt = Time();
  wavePending = false;
  timerStarted = Time();
  proxyAddr.clear();
  proxyDisabled = false;
  tokenHistory.clear();
  submittedFiles = 0;
  submittedEvents = 0;
  matchPageURL.clear();
  matchCollected = false;
  matchClosed = false;
  kicked = false;
  left = false;
  evalStatus.clear();
  lastErr.reset();
  errPhase = PhaseLogin;
  stats = std::make_shared<EventStats>();
}

ui::Cmd Model::resetToInput() {
  phase = PhaseInput;
  inputErr.clear();
  masterURL.clear();
  clearMatchState();
  caCertPath.clear();
  extraCACertPath.clear();
  sessionWorkDir.clear();
  sessionSrcDir.clear();
  envFile.clear();
  // The run being left behind may still post: its messages and timers no
  // longer concern the screens.
  ++resetEpoch;
  ++runGeneration;
  rejoinAttempts = 0;
  rejoinPending = false;
  rejoinReason.clear();
  urlInput.reset();
  return urlInput.focus();
}

ui::Cmd Model::resetToMatchDiscovery() {
  (void)resetToInput();
  phase = PhaseLobby;
  selectedActivity = std::string(ActivityMatch);
  matchCursor = 0;
  matchOffset = 0;
  urlInput.blur();
  if (!loadMatchesFunc) return nullptr;
  matchesLoading = false;
  return beginMatchLoad();
}

void Model::clearForRejoin() {
  // As resetToInput, but the URL, its field and error, and the proxy's
  // paths stay.
  clearMatchState();
  stopTitle();
  ++resetEpoch;
  phase = PhaseConnecting;
  spinner.set_frames(ui::dot_frames());
}

ui::Cmd Model::rejoinMatch() {
  clearForRejoin();
  rejoinAttempts = 0;
  rejoinPending = false;
  rejoinReason.clear();
  startRun(masterURL);
  return spinner.tick();
}

ui::Cmd Model::scheduleRejoin(const Error& err, Phase runnerPhase) {
  if (rejoinAttempts >= kMaxRejoinAttempts) {
    log().warn("giving up rejoining", {{"attempts", rejoinAttempts}, {"error", err.text()}});
    showError(Error::wrap(fmt::format("gave up rejoining after {} attempts", rejoinAttempts), err), runnerPhase);
    return nullptr;
  }
  // 1, 2, 4, ... seconds, at most 30: a server that keeps dropping the
  // connection is not hammered.
  const auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << std::min(rejoinAttempts, 30)), kMaxRejoinDelay);
  ++rejoinAttempts;
  clearForRejoin();
  // Nothing of the failed run may move the screens while the rejoin waits.
  ++runGeneration;
  rejoinPending = true;
  rejoinReason = err.text();
  const std::uint64_t epoch = resetEpoch;
  return ui::batch(spinner.tick(), ui::tick(delay, [epoch](ui::TimePoint) -> ui::Msg { return RejoinMsg{epoch}; }));
}

void Model::showError(const Error& err, Phase runnerPhase) {
  phase = PhaseError;
  lastErr = err;
  errPhase = runnerPhase;
  rejoinPending = false;
}

ui::Cmd Model::handleError(const ErrorMsg& m) {
  const std::string text = m.Err.text();
  switch (m.Phase) {
    case PhaseConnecting:
      // Only a refusal of the login itself means the session expired: a
      // server the login was withheld from says "unauthorized" too.
      if (text.find("unauthorized") != std::string::npos && !serverURL.empty() &&
          same_origin(masterURL, serverURL)) {
        log().info("session expired, redirecting to login", {{"error", text}});
        ui::Cmd cmd = doLogout(false);
        loginErr = std::string(kSessionExpired);
        return cmd;
      }
      if (connectionSource == "catalog") {
        phase = PhaseLobby;
        matchCatalogErr = "Connection failed: " + text;
        matchesLoading = false;
        return nullptr;
      }
      phase = PhaseInput;
      inputErr = text;
      urlInput.set_value(masterURL);
      return urlInput.focus();
    case PhaseConnected:
    case PhaseReceivingFiles:
    case PhaseWaitingForStart:
      if (phase == PhaseRunning) freeze();
      if (m.Local) {
        // Joining again would fail the same way on this machine.
        showError(m.Err, m.Phase);
        return nullptr;
      }
      log().info("connection lost, auto-rejoining", {{"phase", std::string(String(m.Phase))}, {"error", text}});
      return scheduleRejoin(m.Err, m.Phase);
    default:
      if (m.Phase == PhaseRunning || phase == PhaseRunning) freeze();
      showError(m.Err, m.Phase);
      return nullptr;
  }
}

ui::Cmd Model::submitOrCompleteWave() {
  if (waveMode && waveCurrent < waveTotal) {
    if (wavePending) return nullptr;
    log().info("wave completion requested", {{"current", waveCurrent}, {"total", waveTotal}, {"task", waveTask}});
    sendSessionAction(client::SessionActionCompleteWave);
    wavePending = true;
    return nullptr;
  }
  freeze();
  sendSessionAction(client::SessionActionSubmit);
  phase = PhaseCollecting;
  spinner.set_frames(ui::mini_dot_frames());
  return ui::batch(tickCmd(), spinner.tick());
}

void Model::copyProxyEnv() {
  const ProxyEnvironmentView view{proxyAddr, caCertPath, extraCACertPath, envFile, profile};
  const std::string text = ProxyEnvClipboardText(view);
  const Status st = writeClipboard(text);
  if (!st) {
    log().warn("clipboard copy failed", {{"error", st.error()}});
    envCopied = false;
    copyError = "Clipboard copy failed";
    return;
  }
  copyError.clear();
  log().info("env copied to clipboard", {{"bytes", static_cast<std::int64_t>(text.size())}});
  envCopied = true;
}

ui::Cmd Model::disconnect() {
  log().info("user disconnected, returning to match selection", {{"connection_source", connectionSource}});
  if (disconnectFunc) disconnectFunc();
  if (connectionSource == "catalog") return resetToMatchDiscovery();
  if (connectionSource == "reconnect") {
    (void)resetToInput();
    phase = PhaseActivity;
    activityCursor = 0;
    urlInput.blur();
    return nullptr;
  }
  return resetToInput();
}

ui::Cmd Model::updateLiveKey(const ui::KeyMsg& k) {
  const bool running = phase == PhaseRunning;
  if (is_key(k, {"?"})) {
    toggleHelp();
    return nullptr;
  }
  if (running && is_key(k, {"1", "2", "3"})) {
    static constexpr std::string_view kinds[] = {"stop", "resume", "continue"};
    static constexpr std::string_view actions[] = {client::SessionActionReportStop, client::SessionActionReportResume,
                                                   client::SessionActionReportContinue};
    const auto i = static_cast<std::size_t>(k.str()[0] - '1');
    log().info("manual intervention reported", {{"kind", std::string(kinds[i])}});
    sendSessionAction(actions[i]);
    return nullptr;
  }
  if (running && is_key(k, {"s", "S", "ctrl+s"})) return submitOrCompleteWave();
  if (running && !proxyDisabled && is_key(k, {"v", "V"})) {
    envExpanded = !envExpanded;
    envCopied = false;
    copyError.clear();
    log().debug("env panel toggled", {{"expanded", envExpanded}});
    return nullptr;
  }
  if (running && !proxyDisabled && is_key(k, {"c", "C"})) {
    copyProxyEnv();
    return nullptr;
  }
  if (is_key(k, {"esc"}) && phase >= PhaseConnecting && phase <= PhaseWaitingForStart) return disconnect();
  if (is_key(k, {"n", "N"}) && (phase == PhaseSubmitted || phase == PhaseError)) return resetToMatchDiscovery();
  if (is_key(k, {"r", "R"}) && ((phase == PhaseSubmitted && !matchCollected) || phase == PhaseError)) {
    return rejoinMatch();
  }
  if (is_key(k, {"q"})) {
    if (running) {
      log().debug("quit via Q");
      sendSessionAction(client::SessionActionExit);
      stopTitle();
    }
    quitting = true;
    return ui::quit();
  }
  if (is_key(k, {"ctrl+c"}) && !running) {
    log().debug("quit via Ctrl+C", {{"phase", std::string(String(phase))}});
    quitting = true;
    return ui::quit();
  }
  return nullptr;
}

ui::Cmd Model::updateLive(const ui::Msg& msg) {
  if (const auto* m = ui::msg_as<ConnectedMsg>(msg)) {
    phase = PhaseConnected;
    masterURL = m->MasterURL;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<MatchInfoMsg>(msg)) {
    phase = PhaseReceivingFiles;
    matchID = m->MatchID;
    if (m->Wave) applyWaveStatus(*m->Wave);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<MatchCompletedMsg>(msg)) {
    phase = PhaseSubmitted;
    matchCollected = true;
    evalStatus = m->EvalStatus;
    if (!serverURL.empty() && !m->MatchID.empty()) matchPageURL = matchLink(m->MatchID);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<FileReceivedMsg>(msg)) {
    files.push_back(m->Filename);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<FilesDroppedMsg>(msg)) {
    droppedFiles += m->Count;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<WaveStatusMsg>(msg)) {
    applyWaveStatus(*m);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<TimerStartedMsg>(msg)) {
    phase = PhaseWaitingForStart;
    timerStarted = m->StartedAt;
    return tickCmd();
  }
  if (const auto* m = ui::msg_as<ProxyReadyMsg>(msg)) {
    proxyAddr = m->Addr;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<SessionReadyMsg>(msg)) {
    phase = PhaseRunning;
    proxyDisabled = m->ProxyDisabled;
    proxyAddr = m->ProxyAddr;
    caCertPath = m->CACertPath;
    extraCACertPath = m->ExtraCACertPath;
    sessionWorkDir = m->WorkDir;
    sessionSrcDir = m->SrcDir;
    envFile = m->EnvFilePath;
    rejoinAttempts = 0;
    stopTitle();  // never two title threads
    if (liveStats && !proxyDisabled) {
      const Time start = timerStarted.is_zero() ? now() : timerStarted;
      titleUpdater = std::make_shared<TitleUpdater>(liveStats, start, titleDevice, clock);
      titleUpdater->Start();
    }
    return tickCmd();
  }
  if (ui::msg_is<CollectingMsg>(msg)) {
    if (phase == PhaseRunning) freeze();
    phase = PhaseCollecting;
    spinner.set_frames(ui::mini_dot_frames());
    return ui::batch(tickCmd(), spinner.tick());
  }
  if (const auto* m = ui::msg_as<SubmittedMsg>(msg)) {
    phase = PhaseSubmitted;
    submittedFiles = m->FileCount;
    submittedEvents = m->EventCount;
    if (!serverURL.empty() && !matchID.empty()) matchPageURL = matchLink(matchID);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<EvalStatusUpdateMsg>(msg)) {
    evalStatus = m->Status;
    return nullptr;
  }
  if (ui::msg_is<MatchCollectedMsg>(msg)) {
    matchCollected = true;
    return nullptr;
  }
  if (ui::msg_is<MatchClosedMsg>(msg) || ui::msg_is<KickedMsg>(msg) || ui::msg_is<LeftMsg>(msg)) {
    if (phase == PhaseRunning) freeze();
    matchClosed = true;
    if (ui::msg_is<KickedMsg>(msg)) kicked = true;
    if (ui::msg_is<LeftMsg>(msg)) left = true;
    phase = PhaseSubmitted;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<ErrorMsg>(msg)) return handleError(*m);
  if (const auto* m = ui::msg_as<MatchesLoadedMsg>(msg)) {
    applyMatchesLoaded(*m);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<MatchesLoadFailedMsg>(msg)) return applyMatchesLoadFailed(*m);
  if (const auto* m = ui::msg_as<TickMsg>(msg)) {
    if (m->Chain != resetEpoch) return nullptr;  // a chain of a session left behind
    if (phase == PhaseRunning && liveStats) {
      const EventStats snap = liveStats->SnapshotSafe();
      const std::int64_t in = snap.InputTokens, out = snap.OutputTokens;
      appendTokenSample(in > std::numeric_limits<std::int64_t>::max() - out ? std::numeric_limits<std::int64_t>::max()
                                                                            : in + out);
    }
    if (phase == PhaseSubmitted || phase == PhaseError || quitting) return nullptr;
    return tickCmd();
  }
  if (const auto* m = ui::msg_as<RejoinMsg>(msg)) {
    if (m->Epoch != resetEpoch || !rejoinPending || phase != PhaseConnecting) return nullptr;
    rejoinPending = false;
    startRun(masterURL);
    return nullptr;
  }
  if (ui::msg_is<ui::SpinnerTickMsg>(msg)) return spinner.update(msg);
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    setSize(*ws);
    return nullptr;
  }
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) return updateLiveKey(*k);
  return nullptr;
}

}  // namespace brelvox::tui
