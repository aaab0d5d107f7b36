#include "tui/live_match.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/url.h"
#include "client/session_action.h"
#include "logging/logging.h"
#include "tui/footer.h"
#include "tui/frame.h"
#include "tui/key_map.h"
#include "tui/proxy_env.h"
#include "tui/stats_view.h"
#include "tui/theme.h"
#include "ui/clipboard.h"
#include "ui/layout.h"

namespace brelvox::tui {

namespace {

logging::Logger log() { return logging::default_logger(); }

bool is_key(const ui::KeyMsg& k, std::initializer_list<std::string_view> names) {
  const std::string s = k.str();
  return std::find(names.begin(), names.end(), s) != names.end();
}

template <class T>
bool stale(const ui::Msg& msg, RunGeneration current) {
  const T* m = ui::msg_as<T>(msg);
  return m != nullptr && m->Run != 0 && m->Run != current;
}

constexpr std::chrono::seconds kMaxRejoinDelay{30};
constexpr int kWideLayoutThreshold = 90;
constexpr int kMaxFilesShown = 8;

std::vector<std::string> lines_of(const std::string& block) {
  std::vector<std::string> out;
  for (auto l : ui::split_lines(block)) out.emplace_back(l);
  return out;
}

int block_width(const std::string& block) {
  int w = 0;
  for (auto l : ui::split_lines(block)) w = std::max(w, ui::width(l));
  return w;
}

// The narrowest the information column gets beside the statistics.
constexpr int kMinInfoColumn = 30;
constexpr int kColumnGap = 4;

}  // namespace

LiveMatch::LiveMatch(const ModelConfig& cfg)
    : profile_(cfg.Profile),
      startFunc_(cfg.StartFunc),
      disconnectFunc_(cfg.DisconnectFunc),
      sessionActionFunc_(cfg.SessionActionFunc),
      liveStats_(cfg.LiveStats),
      stats_(std::make_shared<EventStats>()),
      waveProgress_(new_wave_progress()),
      writeClipboard_(cfg.WriteClipboard ? cfg.WriteClipboard : ClipboardCallback([](std::string_view t) {
        return ui::write_clipboard(t);
      })),
      clock_(cfg.Now ? cfg.Now : ClockCallback([] { return Time::now(); })),
      titleDevice_(cfg.TitleDevice) {}

Time LiveMatch::now() const { return clock_(); }

void LiveMatch::startRun(const std::string& url, const SharedState& shared) {
  ++runGeneration_;
  if (startFunc_) startFunc_(url, shared.loggedInUser, runGeneration_);
}

void LiveMatch::connect(std::string_view source) {
  phase_ = PhaseConnecting;
  connectionSource_ = std::string(source);
  rejoinAttempts_ = 0;
  rejoinPending_ = false;
  rejoinReason_.clear();
}

void LiveMatch::connectAfterSignIn() {
  phase_ = PhaseConnecting;
  rejoinAttempts_ = 0;
}

// Kept in step whatever screen is shown, so a size learnt before the match
// started already fits the wave bar to the terminal.
void LiveMatch::setWidth(int width) { waveProgress_.width = waveBarWidth(width); }

bool LiveMatch::staleRunMessage(const ui::Msg& msg) const {
  const RunGeneration g = runGeneration_;
  return stale<ConnectedMsg>(msg, g) || stale<MatchInfoMsg>(msg, g) || stale<MatchCompletedMsg>(msg, g) ||
         stale<FileReceivedMsg>(msg, g) || stale<FilesDroppedMsg>(msg, g) || stale<WaveStatusMsg>(msg, g) ||
         stale<TimerStartedMsg>(msg, g) || stale<ProxyReadyMsg>(msg, g) || stale<SessionReadyMsg>(msg, g) ||
         stale<CollectingMsg>(msg, g) || stale<SubmittedMsg>(msg, g) || stale<EvalStatusUpdateMsg>(msg, g) ||
         stale<MatchCollectedMsg>(msg, g) || stale<MatchClosedMsg>(msg, g) || stale<KickedMsg>(msg, g) ||
         stale<LeftMsg>(msg, g) || stale<ErrorMsg>(msg, g);
}

std::string LiveMatch::matchLink(const SharedState& shared, std::string_view id) const {
  std::string base = shared.serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/match/" + std::string(id);
}

ui::Cmd LiveMatch::tickCmd() const {
  const std::uint64_t chain = resetEpoch_;
  return ui::tick(std::chrono::seconds(1), [chain](ui::TimePoint t) -> ui::Msg {
    return TickMsg{Time::from_system(t), chain};
  });
}

void LiveMatch::sendSessionAction(std::string_view action) {
  if (sessionActionFunc_) sessionActionFunc_(client::SessionAction(action));
}

void LiveMatch::stopTitle() {
  if (titleUpdater_) {
    titleUpdater_->Stop();
    titleUpdater_.reset();
  }
}

void LiveMatch::freeze() {
  stopTitle();
  if (liveStats_) stats_ = std::make_shared<EventStats>(liveStats_->SnapshotSafe());
}

void LiveMatch::appendTokenSample(std::int64_t total) {
  tokenHistory_.push_back(total);
  if (tokenHistory_.size() > kTokenHistoryCap) {
    tokenHistory_.erase(tokenHistory_.begin(),
                        tokenHistory_.begin() + static_cast<std::ptrdiff_t>(tokenHistory_.size() - kTokenHistoryCap));
    log().debug("token history buffer wrapped", {{"cap", static_cast<std::int64_t>(kTokenHistoryCap)}});
  }
}

void LiveMatch::applyWaveStatus(const WaveStatusMsg& w) {
  waveMode_ = true;
  waveCurrent_ = w.Current;
  waveTotal_ = w.Total;
  waveStatus_ = w.Status;
  waveTitle_ = w.Title;
  waveTask_ = w.TaskPath;
  waveNextAt_ = Time();
  if (!w.NextAt.empty()) {
    if (auto t = parse_rfc3339(w.NextAt)) waveNextAt_ = *t;
  }
  wavePending_ = false;
  if (waveTask_.empty() && w.Current == 0) waveTask_ = "tasks/TASK.md";
}

void LiveMatch::clearMatchState() {
  matchID_.clear();
  files_.clear();
  droppedFiles_ = 0;
  copyError_.clear();
  waveMode_ = false;
  waveCurrent_ = 0;
  waveTotal_ = 0;
  waveStatus_.clear();
  waveTitle_.clear();
  waveTask_.clear();
  waveNextAt_ = Time();
  wavePending_ = false;
  timerStarted_ = Time();
  proxyAddr_.clear();
  proxyDisabled_ = false;
  tokenHistory_.clear();
  submittedFiles_ = 0;
  submittedEvents_ = 0;
  matchPageURL_.clear();
  matchCollected_ = false;
  matchClosed_ = false;
  kicked_ = false;
  left_ = false;
  evalStatus_.clear();
  lastErr_.reset();
  errPhase_ = PhaseLogin;
  stats_ = std::make_shared<EventStats>();
}

void LiveMatch::clearForRejoin(SharedState& shared) {
  // As leave, but the match URL, the URL field and its error, and the
  // proxy's paths stay, and the player stays on this screen.
  clearMatchState();
  stopTitle();
  ++resetEpoch_;
  phase_ = PhaseConnecting;
  shared.spinner.set_frames(ui::dot_frames());
}

ui::Cmd LiveMatch::rejoinMatch(SharedState& shared) {
  clearForRejoin(shared);
  rejoinAttempts_ = 0;
  rejoinPending_ = false;
  rejoinReason_.clear();
  startRun(shared.masterURL, shared);
  return shared.spinner.tick();
}

ui::Cmd LiveMatch::scheduleRejoin(const Error& err, Phase runnerPhase, SharedState& shared) {
  if (rejoinAttempts_ >= kMaxRejoinAttempts) {
    log().warn("giving up rejoining", {{"attempts", rejoinAttempts_}, {"error", err.text()}});
    showError(Error::wrap(fmt::format("gave up rejoining after {} attempts", rejoinAttempts_), err), runnerPhase);
    return nullptr;
  }
  // 1, 2, 4, ... seconds, at most 30: a server that keeps dropping the
  // connection is not hammered.
  const auto delay = std::min<std::chrono::seconds>(
      std::chrono::seconds(std::int64_t{1} << std::min(rejoinAttempts_, 30)), kMaxRejoinDelay);
  ++rejoinAttempts_;
  clearForRejoin(shared);
  // Nothing of the failed run may move the screens while the rejoin waits.
  ++runGeneration_;
  rejoinPending_ = true;
  rejoinReason_ = err.text();
  const std::uint64_t epoch = resetEpoch_;
  return ui::batch(shared.spinner.tick(),
                   ui::tick(delay, [epoch](ui::TimePoint) -> ui::Msg { return RejoinMsg{epoch}; }));
}

void LiveMatch::showError(const Error& err, Phase runnerPhase) {
  phase_ = PhaseError;
  lastErr_ = err;
  errPhase_ = runnerPhase;
  rejoinPending_ = false;
}

ui::Cmd LiveMatch::handleError(const ErrorMsg& m, ScreenHost& host) {
  SharedState& shared = host.shared();
  const std::string text = m.Err.text();
  switch (m.Phase) {
    case PhaseConnecting:
      // Only a refusal of the login itself means the session expired: a
      // server the login was withheld from says "unauthorized" too.
      if (text.find("unauthorized") != std::string::npos && !shared.serverURL.empty() &&
          same_origin(shared.masterURL, shared.serverURL)) {
        log().info("session expired, redirecting to login", {{"error", text}});
        return host.expireSession();
      }
      return host.connectionFailed(connectionSource_, text);
    case PhaseConnected:
    case PhaseReceivingFiles:
    case PhaseWaitingForStart:
      if (phase_ == PhaseRunning) freeze();
      if (m.Local) {
        // Joining again would fail the same way on this machine.
        showError(m.Err, m.Phase);
        return nullptr;
      }
      log().info("connection lost, auto-rejoining", {{"phase", std::string(String(m.Phase))}, {"error", text}});
      return scheduleRejoin(m.Err, m.Phase, shared);
    default:
      if (m.Phase == PhaseRunning || phase_ == PhaseRunning) freeze();
      showError(m.Err, m.Phase);
      return nullptr;
  }
}

ui::Cmd LiveMatch::submitOrCompleteWave(SharedState& shared) {
  if (waveMode_ && waveCurrent_ < waveTotal_) {
    if (wavePending_) return nullptr;
    log().info("wave completion requested", {{"current", waveCurrent_}, {"total", waveTotal_}, {"task", waveTask_}});
    sendSessionAction(client::SessionActionCompleteWave);
    wavePending_ = true;
    return nullptr;
  }
  freeze();
  sendSessionAction(client::SessionActionSubmit);
  phase_ = PhaseCollecting;
  shared.spinner.set_frames(ui::mini_dot_frames());
  return ui::batch(tickCmd(), shared.spinner.tick());
}

void LiveMatch::copyProxyEnv() {
  const ProxyEnvironmentView view{proxyAddr_, caCertPath_, extraCACertPath_, envFile_, profile_};
  const std::string text = ProxyEnvClipboardText(view);
  const Status st = writeClipboard_(text);
  if (!st) {
    log().warn("clipboard copy failed", {{"error", st.error()}});
    envCopied_ = false;
    copyError_ = "Clipboard copy failed";
    return;
  }
  copyError_.clear();
  log().info("env copied to clipboard", {{"bytes", static_cast<std::int64_t>(text.size())}});
  envCopied_ = true;
}

ui::Cmd LiveMatch::leave(ScreenHost& host, ScreenHost::After where) {
  clearMatchState();
  caCertPath_.clear();
  extraCACertPath_.clear();
  sessionWorkDir_.clear();
  sessionSrcDir_.clear();
  envFile_.clear();
  // The run being left behind may still post: its messages and timers no
  // longer concern the screens.
  ++resetEpoch_;
  ++runGeneration_;
  rejoinAttempts_ = 0;
  rejoinPending_ = false;
  rejoinReason_.clear();
  return host.leaveMatch(where);
}

ui::Cmd LiveMatch::disconnect(ScreenHost& host) {
  log().info("user disconnected, returning to match selection", {{"connection_source", connectionSource_}});
  if (disconnectFunc_) disconnectFunc_();
  if (connectionSource_ == "catalog") return leave(host, ScreenHost::After::Lobby);
  if (connectionSource_ == "reconnect") return leave(host, ScreenHost::After::Activity);
  return leave(host, ScreenHost::After::UrlInput);
}

ui::Cmd LiveMatch::updateKey(const ui::KeyMsg& k, ScreenHost& host) {
  SharedState& shared = host.shared();
  const bool running = phase_ == PhaseRunning;
  if (is_key(k, {"?"})) {
    shared.toggleHelp();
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
  if (running && is_key(k, {"s", "S", "ctrl+s"})) return submitOrCompleteWave(shared);
  if (running && !proxyDisabled_ && is_key(k, {"v", "V"})) {
    envExpanded_ = !envExpanded_;
    envCopied_ = false;
    copyError_.clear();
    log().debug("env panel toggled", {{"expanded", envExpanded_}});
    return nullptr;
  }
  if (running && !proxyDisabled_ && is_key(k, {"c", "C"})) {
    copyProxyEnv();
    return nullptr;
  }
  if (is_key(k, {"esc"}) && phase_ >= PhaseConnecting && phase_ <= PhaseWaitingForStart) return disconnect(host);
  if (is_key(k, {"n", "N"}) && (phase_ == PhaseSubmitted || phase_ == PhaseError))
    return leave(host, ScreenHost::After::Lobby);
  if (is_key(k, {"r", "R"}) && ((phase_ == PhaseSubmitted && !matchCollected_) || phase_ == PhaseError)) {
    return rejoinMatch(shared);
  }
  if (is_key(k, {"q"})) {
    if (running) {
      log().debug("quit via Q");
      sendSessionAction(client::SessionActionExit);
      stopTitle();
    }
    return shared.quit();
  }
  if (is_key(k, {"ctrl+c"}) && !running) {
    log().debug("quit via Ctrl+C", {{"phase", std::string(String(phase_))}});
    return shared.quit();
  }
  return nullptr;
}

ui::Cmd LiveMatch::update(const ui::Msg& msg, ScreenHost& host) {
  SharedState& shared = host.shared();
  if (const auto* m = ui::msg_as<ConnectedMsg>(msg)) {
    phase_ = PhaseConnected;
    shared.masterURL = m->MasterURL;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<MatchInfoMsg>(msg)) {
    phase_ = PhaseReceivingFiles;
    matchID_ = m->MatchID;
    if (m->Wave) applyWaveStatus(*m->Wave);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<MatchCompletedMsg>(msg)) {
    phase_ = PhaseSubmitted;
    matchCollected_ = true;
    evalStatus_ = m->EvalStatus;
    if (!shared.serverURL.empty() && !m->MatchID.empty()) matchPageURL_ = matchLink(shared, m->MatchID);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<FileReceivedMsg>(msg)) {
    files_.push_back(m->Filename);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<FilesDroppedMsg>(msg)) {
    droppedFiles_ += m->Count;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<WaveStatusMsg>(msg)) {
    applyWaveStatus(*m);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<TimerStartedMsg>(msg)) {
    phase_ = PhaseWaitingForStart;
    timerStarted_ = m->StartedAt;
    return tickCmd();
  }
  if (const auto* m = ui::msg_as<ProxyReadyMsg>(msg)) {
    proxyAddr_ = m->Addr;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<SessionReadyMsg>(msg)) {
    phase_ = PhaseRunning;
    proxyDisabled_ = m->ProxyDisabled;
    proxyAddr_ = m->ProxyAddr;
    caCertPath_ = m->CACertPath;
    extraCACertPath_ = m->ExtraCACertPath;
    sessionWorkDir_ = m->WorkDir;
    sessionSrcDir_ = m->SrcDir;
    envFile_ = m->EnvFilePath;
    rejoinAttempts_ = 0;
    stopTitle();  // never two title threads
    if (liveStats_ && !proxyDisabled_) {
      const Time start = timerStarted_.is_zero() ? now() : timerStarted_;
      titleUpdater_ = std::make_shared<TitleUpdater>(liveStats_, start, titleDevice_, clock_);
      titleUpdater_->Start();
    }
    return tickCmd();
  }
  if (ui::msg_is<CollectingMsg>(msg)) {
    if (phase_ == PhaseRunning) freeze();
    phase_ = PhaseCollecting;
    shared.spinner.set_frames(ui::mini_dot_frames());
    return ui::batch(tickCmd(), shared.spinner.tick());
  }
  if (const auto* m = ui::msg_as<SubmittedMsg>(msg)) {
    phase_ = PhaseSubmitted;
    submittedFiles_ = m->FileCount;
    submittedEvents_ = m->EventCount;
    if (!shared.serverURL.empty() && !matchID_.empty()) matchPageURL_ = matchLink(shared, matchID_);
    return nullptr;
  }
  if (const auto* m = ui::msg_as<EvalStatusUpdateMsg>(msg)) {
    evalStatus_ = m->Status;
    return nullptr;
  }
  if (ui::msg_is<MatchCollectedMsg>(msg)) {
    matchCollected_ = true;
    return nullptr;
  }
  if (ui::msg_is<MatchClosedMsg>(msg) || ui::msg_is<KickedMsg>(msg) || ui::msg_is<LeftMsg>(msg)) {
    if (phase_ == PhaseRunning) freeze();
    matchClosed_ = true;
    if (ui::msg_is<KickedMsg>(msg)) kicked_ = true;
    if (ui::msg_is<LeftMsg>(msg)) left_ = true;
    phase_ = PhaseSubmitted;
    return nullptr;
  }
  if (const auto* m = ui::msg_as<ErrorMsg>(msg)) return handleError(*m, host);
  if (const auto* m = ui::msg_as<TickMsg>(msg)) {
    if (m->Chain != resetEpoch_) return nullptr;  // a chain of a session left behind
    if (phase_ == PhaseRunning && liveStats_) {
      const EventStats snap = liveStats_->SnapshotSafe();
      const std::int64_t in = snap.InputTokens, out = snap.OutputTokens;
      appendTokenSample(in > std::numeric_limits<std::int64_t>::max() - out ? std::numeric_limits<std::int64_t>::max()
                                                                            : in + out);
    }
    if (phase_ == PhaseSubmitted || phase_ == PhaseError || shared.quitting) return nullptr;
    return tickCmd();
  }
  if (const auto* m = ui::msg_as<RejoinMsg>(msg)) {
    if (m->Epoch != resetEpoch_ || !rejoinPending_ || phase_ != PhaseConnecting) return nullptr;
    rejoinPending_ = false;
    startRun(shared.masterURL, shared);
    return nullptr;
  }
  if (ui::msg_is<ui::SpinnerTickMsg>(msg)) return shared.spinner.update(msg);
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) return updateKey(*k, host);
  return nullptr;
}

// --- Screens -------------------------------------------------------------------

std::string LiveMatch::view(const SharedState& shared) const {
  switch (phase_) {
    case PhaseConnecting: return viewConnecting(shared);
    case PhaseConnected: return viewConnected(shared);
    case PhaseReceivingFiles: return viewReceivingFiles(shared);
    case PhaseWaitingForStart: return viewWaitingForStart(shared);
    case PhaseRunning: return viewRunning(shared);
    case PhaseCollecting: return viewCollecting(shared);
    case PhaseSubmitted: return viewSubmitted(shared);
    case PhaseError: return viewError(shared);
    default: return "";
  }
}

std::vector<ui::KeyBinding> LiveMatch::shortHelp() const {
  const KeyMap& k = keys();
  switch (phase_) {
    case PhaseConnecting:
    case PhaseConnected:
    case PhaseReceivingFiles:
    case PhaseWaitingForStart: return {k.Back, k.Quit};
    case PhaseRunning: {
      std::vector<ui::KeyBinding> b;
      if (waveMode_ && waveCurrent_ < waveTotal_) {
        if (!wavePending_) b.push_back(k.FinishWave);
      } else {
        b.push_back(k.Submit);
      }
      if (!proxyDisabled_) {
        b.push_back(k.ToggleEnv);
        b.push_back(k.CopyEnv);
      }
      b.insert(b.end(), {k.ReportStop, k.ReportResume, k.ReportContinue, k.Quit});
      return b;
    }
    case PhaseSubmitted:
      if (matchCollected_ || matchClosed_) return {k.NewMatch, k.Quit};
      return {k.Rejoin, k.NewMatch, k.Quit};
    case PhaseError: return {k.Rejoin, k.NewMatch, k.Quit};
    default: return {k.Quit};
  }
}

// --- Connecting to Waiting for Start --------------------------------------------

std::string LiveMatch::renderStepChecklist(const SharedState& shared) const {
  struct Step {
    std::string label;
    Phase active;
  };
  const Step steps[] = {
      {"Connect to master", PhaseConnecting},
      {"Receive match info", PhaseConnected},
      {files_.empty() ? std::string("Receive files") : fmt::format("Receive files ({})", files_.size()),
       PhaseReceivingFiles},
      {"Wait for match start", PhaseWaitingForStart},
  };
  std::vector<std::string> l;
  for (const auto& s : steps) {
    if (phase_ > s.active) {
      l.push_back(status_ok_style().render("✓ ") + value_style().render(s.label));
    } else if (phase_ == s.active) {
      l.push_back(shared.spinner.view() + " " + phase_style().render(s.label));
    } else {
      l.push_back(muted_style().render("○ " + s.label));
    }
  }
  return joinLines(l);
}

std::string LiveMatch::droppedFilesLine() const {
  if (droppedFiles_ <= 0) return "";
  return error_style().render(
      fmt::format("⚠ {} task file{} not received", droppedFiles_, droppedFiles_ == 1 ? "" : "s"));
}

std::string LiveMatch::viewConnecting(const SharedState& shared) const {
  std::vector<std::string> l{muted_style().render("Connecting to " + safeLine(shared.masterURL))};
  if (rejoinAttempts_ > 0) {
    l.push_back(muted_style().render(fmt::format("Rejoining after a lost connection (attempt {} of {}): {}",
                                                 rejoinAttempts_, kMaxRejoinAttempts, safeLine(rejoinReason_))));
  }
  l.insert(l.end(), {"", renderStepChecklist(shared), "", renderFooter(shared, shortHelp())});
  return joinLines(l);
}

std::string LiveMatch::viewConnected(const SharedState& shared) const {
  return joinLines({renderStepChecklist(shared), "", renderFooter(shared, shortHelp())});
}

std::string LiveMatch::viewReceivingFiles(const SharedState& shared) const {
  std::vector<std::string> l{renderStepChecklist(shared), ""};
  if (!matchID_.empty()) {
    l.push_back(renderKeyValue("Match", safeLine(matchID_)));
    l.push_back("");
  }
  l.push_back(renderFileList(files_, kMaxFilesShown));
  if (auto d = droppedFilesLine(); !d.empty()) l.push_back(d);
  l.push_back("");
  l.push_back(renderFooter(shared, shortHelp()));
  return joinLines(l);
}

std::string LiveMatch::viewWaitingForStart(const SharedState& shared) const {
  std::vector<std::string> l{renderStepChecklist(shared), ""};
  if (!matchID_.empty()) l.push_back(renderKeyValue("Match", safeLine(matchID_)));
  if (!timerStarted_.is_zero()) l.push_back(renderTimer(timerStarted_, now()));
  if (!proxyAddr_.empty()) l.push_back(status_ok_style().render("✓") + " Proxy ready at " + safeLine(proxyAddr_));
  l.push_back("");
  l.push_back(renderFooter(shared, shortHelp()));
  return joinLines(l);
}

// --- Running and after ------------------------------------------------------------

std::string LiveMatch::nextWaveCountdown() const {
  if (!waveMode_ || waveNextAt_.is_zero() || waveCurrent_ >= waveTotal_) return "";
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(waveNextAt_.since(now()));
  if (remaining <= std::chrono::seconds(0)) {
    return fmt::format("Wave {} ready after all active players finish", waveCurrent_ + 1);
  }
  return fmt::format("Wave {} in {}", waveCurrent_ + 1, formatCountdown(remaining));
}

std::string LiveMatch::runningInfoBlock(int maxWidth) const {
  std::vector<std::string> l;
  // A path too long for the column keeps its start and its file name.
  auto pathLine = [maxWidth](std::string_view label, const std::string& path) {
    const int room = maxWidth > 0 ? maxWidth - ui::width(label) - 2 : 1 << 20;
    return renderKeyValue(label, shortenMiddle(path, std::max(room, 8)));
  };
  const std::string work = safeLine(sessionWorkDir_);
  if (waveMode_) {
    std::string label = waveCurrent_ <= 0 ? std::string("Base") : fmt::format("Wave {}/{}", waveCurrent_, waveTotal_);
    if (!waveTitle_.empty()) label += " - " + safeLine(waveTitle_);
    l.push_back(renderKeyValue("Current wave", label));
    if (waveTotal_ > 0) {
      l.push_back(waveProgress_.view_as(static_cast<double>(waveCurrent_) / static_cast<double>(waveTotal_)));
    }
    if (!waveTask_.empty()) l.push_back(pathLine("Current assignment", work + "/" + safeLine(waveTask_)));
    const std::string countdown = nextWaveCountdown();
    if (!countdown.empty()) l.push_back(renderKeyValue("Next wave", countdown));
    l.push_back("");
  }
  l.push_back(pathLine("Workspace", work));
  l.push_back(pathLine(waveMode_ ? "Base task" : "Task", work + "/tasks/TASK.md"));
  l.push_back(pathLine("Submit from", safeLine(sessionSrcDir_)));
  return joinLines(l);
}

std::string LiveMatch::runningStatsBlock(const SharedState& shared) const {
  if (!liveStats_ || proxyDisabled_) return "";
  const EventStats snap = liveStats_->SnapshotSafe();
  return phase_style().render("Live Events") + "\n" + renderEventStats(snap, tokenHistory_, shared.width);
}

std::string LiveMatch::viewRunning(const SharedState& shared) const {
  std::vector<std::string> top{status_ok_style().render("✓") + " Connected — Session Active",
                               renderKeyValue("Match", safeLine(matchID_))};
  if (!timerStarted_.is_zero()) top.push_back(renderTimer(timerStarted_, now()));
  if (auto d = droppedFilesLine(); !d.empty()) top.push_back(d);

  // The Quick Start (or results-only) box, and its one-line fold.
  std::vector<std::string> quick;
  std::string folded;
  if (proxyDisabled_) {
    quick.push_back(phase_style().render("Results-only match"));
    for (auto& l :
         lines_of(box_style().render("AI proxy is disabled. Run your agent normally and save the result in:\n" +
                                     value_style().render(safeLine(sessionSrcDir_))))) {
      quick.push_back(std::move(l));
    }
    folded = phase_style().render("Results-only match") + muted_style().render(" · save the result in ") +
             value_style().render(safeLine(sessionSrcDir_));
  } else {
    const ProxyEnvironmentView env{proxyAddr_, caCertPath_, extraCACertPath_, envFile_, profile_};
    std::string block = RenderProxyEnvBlock(env, envExpanded_, envCopied_);
    while (!block.empty() && block.back() == '\n') block.pop_back();
    quick = lines_of(block);
    if (!envExpanded_) {
      folded = phase_style().render("Quick Start") + muted_style().render(": run ") +
               value_style().render(ProxyAgentCommand(env, "<agent>")) + muted_style().render(" · v env vars · c copy");
      if (envCopied_) folded += " " + status_ok_style().render("✓ Copied");
    }
  }
  if (shared.width > 0 && !folded.empty()) folded = ui::truncate(folded, shared.width);
  if (!copyError_.empty()) quick.push_back(error_style().render(copyError_));

  // Side by side only when both columns fit at their content widths (paths
  // may be shortened in the middle for it); else one under the other.
  const std::string statsBlock = runningStatsBlock(shared);
  std::vector<std::string> info;
  std::vector<std::string> statsLines = statsBlock.empty() ? std::vector<std::string>{} : lines_of(statsBlock);
  bool side = false;
  if (!statsBlock.empty() && shared.width >= kWideLayoutThreshold) {
    const int room = shared.width - kColumnGap - block_width(statsBlock);
    if (block_width(runningInfoBlock(0)) <= room || room >= kMinInfoColumn) {
      side = true;
      info =
          lines_of(ui::join_horizontal(ui::kTop, {runningInfoBlock(room), std::string(kColumnGap, ' '), statsBlock}));
      statsLines.clear();
    }
  }
  if (!side) info = lines_of(runningInfoBlock(shared.width));

  std::vector<std::string> tail;
  if (waveMode_ && waveCurrent_ < waveTotal_ && wavePending_)
    tail.push_back(muted_style().render("Waiting for next wave..."));
  const std::vector<std::string> footer = lines_of(renderFooter(shared, shortHelp()));

  // Everything below the header must fit the window: fold the Quick Start
  // box first, then the blank lines, then put the statistics before the
  // paths and leave out what still does not fit; the connection line, the
  // timer and the footer always stay.
  const int budget =
      shared.height > 0 ? shared.height - ui::height(renderHeader(shared.width, shared.loggedInUser, phase_)) - 1 : 0;
  auto assemble = [&](bool fold, bool compact, bool statsFirst, int keepMiddle) {
    std::vector<std::string> l = top;
    if (!compact) l.push_back("");
    if (fold && !folded.empty()) {
      l.push_back(folded);
      if (!copyError_.empty()) l.push_back(error_style().render(copyError_));
    } else {
      l.insert(l.end(), quick.begin(), quick.end());
    }
    if (!compact && !proxyDisabled_) l.push_back("");
    std::vector<std::string> middle;
    const auto& first = statsFirst ? statsLines : info;
    const auto& second = statsFirst ? info : statsLines;
    middle.insert(middle.end(), first.begin(), first.end());
    if (!first.empty() && !second.empty() && !compact) middle.push_back("");
    middle.insert(middle.end(), second.begin(), second.end());
    if (keepMiddle >= 0 && static_cast<int>(middle.size()) > keepMiddle)
      middle.resize(static_cast<std::size_t>(keepMiddle));
    l.insert(l.end(), middle.begin(), middle.end());
    if (!compact && !middle.empty()) l.push_back("");
    l.insert(l.end(), tail.begin(), tail.end());
    l.insert(l.end(), footer.begin(), footer.end());
    return l;
  };
  std::vector<std::string> l = assemble(false, false, false, -1);
  if (budget > 0 && static_cast<int>(l.size()) > budget) l = assemble(true, false, false, -1);
  if (budget > 0 && static_cast<int>(l.size()) > budget) l = assemble(true, true, false, -1);
  if (budget > 0 && static_cast<int>(l.size()) > budget) {
    l = assemble(true, true, true, 0);
    const int room = budget - static_cast<int>(l.size());
    l = assemble(true, true, true, std::max(room, 0));
  }
  return joinLines(l);
}

std::string LiveMatch::viewCollecting(const SharedState& shared) const {
  std::vector<std::string> l{status_ok_style().render("✓") + " Session finished"};
  if (!timerStarted_.is_zero()) l.push_back(renderTimer(timerStarted_, now()));
  l.push_back("");
  if (!proxyDisabled_ && stats_ && stats_->Total() > 0) {
    l.push_back(phase_style().render("Event Summary"));
    l.push_back(renderEventStats(*stats_, tokenHistory_, shared.width));
    l.push_back("");
  }
  l.push_back(shared.spinner.view() + " Collecting and submitting results...");
  return joinLines(l);
}

std::string LiveMatch::viewSubmitted(const SharedState& shared) const {
  std::string heading;
  bool own = false;
  if (kicked_) {
    heading = error_style().render("✕ You were kicked from the match");
  } else if (left_) {
    heading = muted_style().render("✕ You left the match");
  } else if (matchClosed_) {
    heading = muted_style().render("■ Match Closed");
  } else if (matchCollected_ && evalStatus_ == "evaluated") {
    heading = status_ok_style().render("✓ Evaluation Complete");
  } else if (matchCollected_ && evalStatus_ == "evaluating") {
    heading = timer_style().render("⏳ Evaluation In Progress");
  } else if (matchCollected_) {
    heading = status_ok_style().render("✓ Results Collected");
  } else {
    heading = status_ok_style().render("✓ Submission Complete");
    own = true;
  }
  std::vector<std::string> l{heading, "", renderKeyValue("Match", safeLine(matchID_))};
  if (auto d = droppedFilesLine(); !d.empty()) l.push_back(d);
  if (own) {
    l.push_back(renderKeyValue("Files submitted", fmt::format("{}", submittedFiles_)));
    if (!timerStarted_.is_zero()) l.push_back(renderKeyValue("Time elapsed", elapsedText(timerStarted_, now())));
    if (!proxyDisabled_ && stats_ && stats_->Total() > 0) {
      l.push_back("");
      l.push_back(renderEventStats(*stats_, tokenHistory_, shared.width));
    }
  }
  std::string content;
  if (!matchPageURL_.empty()) {
    l.push_back("");
    l.push_back(link_style().render("↗ " + safeLine(matchPageURL_)));
    l.push_back("");
    if (evalStatus_ == "evaluated") {
      l.push_back(status_ok_style().render("✓ Scores available on the match page."));
    } else if (evalStatus_ == "eval_error") {
      l.push_back(error_style().render("Evaluation failed.") + " " +
                  muted_style().render("Check the match page for details."));
    } else if (matchClosed_) {
      l.push_back(muted_style().render("Match has been closed by the organizer."));
    } else if (evalStatus_ == "evaluating") {
      l.push_back(timer_style().render("⏳ Results are being calculated..."));
      l.push_back(muted_style().render("Check the match page for scores."));
    } else {
      l.push_back(
          muted_style().render("Scores will be available on the match page\nonce the organizer runs evaluation."));
    }
    content = joinLines(l);
  } else {
    content = joinLines(l) + "\n";
  }
  return joinLines({box_style().render(content), "", renderFooter(shared, shortHelp())});
}

std::string LiveMatch::viewError(const SharedState& shared) const {
  const std::string text = lastErr_ ? lastErr_->text() : std::string();
  return joinLines({error_style().render("Error during " + std::string(String(errPhase_))), "",
                    error_style().render(safeLine(text)), "", renderFooter(shared, shortHelp())});
}

}  // namespace brelvox::tui
