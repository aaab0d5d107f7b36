#include "tui/model.h"

#include <algorithm>

#include "base/text.h"
#include "client/connector.h"
#include "logging/logging.h"
#include "tui/server_url.h"
#include "tui/stats_view.h"
#include "tui/theme.h"
#include "ui/clipboard.h"

namespace brelvox::tui {

namespace {

logging::Logger log() { return logging::default_logger(); }

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

bool is_key(const ui::KeyMsg* k, std::initializer_list<std::string_view> names) {
  if (k == nullptr) return false;
  const std::string s = k->str();
  return std::find(names.begin(), names.end(), s) != names.end();
}

template <class T>
bool stale(const ui::Msg& msg, RunGeneration current) {
  const T* m = ui::msg_as<T>(msg);
  return m != nullptr && m->Run != 0 && m->Run != current;
}

}  // namespace

Model::Model(const ModelConfig& cfg)
    : masterURL(cfg.MasterURL),
      profile(cfg.Profile),
      serverInput(new_server_input()),
      usernameInput(new_username_input()),
      passwordInput(new_password_input()),
      loginFunc(cfg.LoginFunc),
      logoutFunc(cfg.LogoutFunc),
      loggedInUser(cfg.Username),
      serverURL(cfg.ServerURL),
      loadMatchesFunc(cfg.LoadMatchesFunc),
      urlInput(new_url_input()),
      startFunc(cfg.StartFunc),
      disconnectFunc(cfg.DisconnectFunc),
      sessionActionFunc(cfg.SessionActionFunc),
      saveMasterURL(cfg.SaveMasterURL),
      lastMasterURL(trimmed(cfg.LastMasterURL)),
      liveStats(cfg.LiveStats),
      stats(std::make_shared<EventStats>()),
      spinner(new_spinner()),
      help(new_help()),
      waveProgress(new_wave_progress()),
      writeClipboard(cfg.WriteClipboard ? cfg.WriteClipboard
                                        : ClipboardCallback([](std::string_view t) { return ui::write_clipboard(t); })),
      clock(cfg.Now ? cfg.Now : ClockCallback([] { return Time::now(); })),
      titleDevice(cfg.TitleDevice) {
  if (cfg.HasToken && !cfg.MasterURL.empty()) {
    selectedActivity = std::string(ActivityMatch);
    phase = PhaseConnecting;
    urlInput.set_value(cfg.MasterURL);
  } else if (cfg.HasToken) {
    phase = PhaseActivity;
    if (loadMatchesFunc) {
      matchLoadGeneration = 1;
      matchesLoading = true;
    }
  } else {
    phase = PhaseLogin;
    if (!cfg.ServerURL.empty()) {
      serverInput.set_value(cfg.ServerURL);
      serverInput.blur();
      set_prompt_done(serverInput);
      loginStep = 1;
      set_prompt_active(usernameInput);
      (void)usernameInput.focus();
    } else {
      (void)serverInput.focus();
    }
  }
}

Model NewModel(const ModelConfig& cfg) { return Model(cfg); }

Time Model::now() const { return clock(); }

ui::Cmd Model::init() {
  switch (phase) {
    case PhaseLogin: return loginStep == 0 ? serverInput.blink() : usernameInput.blink();
    case PhaseActivity:
      if (matchesLoading && loadMatchesFunc) return loadMatchesFunc(matchLoadGeneration);
      return nullptr;
    case PhaseLobby: return nullptr;
    case PhaseInput: return urlInput.blink();
    default:
      startRun(urlInput.value());
      return spinner.tick();
  }
}

void Model::Shutdown() { stopTitle(); }

void Model::startRun(const std::string& url) {
  ++runGeneration;
  if (startFunc) startFunc(url, loggedInUser, runGeneration);
}

bool Model::staleRunMessage(const ui::Msg& msg) const {
  const RunGeneration g = runGeneration;
  return stale<ConnectedMsg>(msg, g) || stale<MatchInfoMsg>(msg, g) || stale<MatchCompletedMsg>(msg, g) ||
         stale<FileReceivedMsg>(msg, g) || stale<FilesDroppedMsg>(msg, g) || stale<WaveStatusMsg>(msg, g) || stale<TimerStartedMsg>(msg, g) ||
         stale<ProxyReadyMsg>(msg, g) || stale<SessionReadyMsg>(msg, g) || stale<CollectingMsg>(msg, g) ||
         stale<SubmittedMsg>(msg, g) || stale<EvalStatusUpdateMsg>(msg, g) || stale<MatchCollectedMsg>(msg, g) ||
         stale<MatchClosedMsg>(msg, g) || stale<KickedMsg>(msg, g) || stale<LeftMsg>(msg, g) ||
         stale<ErrorMsg>(msg, g);
}

ui::Cmd Model::update(const ui::Msg& msg) {
  if (staleRunMessage(msg)) {
    log().debug("ignoring message of an earlier run", {{"current_run", runGeneration}});
    return nullptr;
  }
  switch (phase) {
    case PhaseLogin: return updateLogin(msg);
    case PhaseActivity: return updateActivity(msg);
    case PhaseLobby: return updateLobby(msg);
    case PhaseInput: return updateInput(msg);
    case PhaseConnecting:
    case PhaseConnected:
    case PhaseReceivingFiles:
    case PhaseWaitingForStart:
    case PhaseRunning:
    case PhaseCollecting:
    case PhaseSubmitted:
    case PhaseError: return updateLive(msg);
  }
  return nullptr;
}

// The menus have no text field, so "?" is free there to show the full help,
// as it is in the live phases.
void Model::toggleHelp() {
  showFullHelp = !showFullHelp;
  log().debug("help toggled", {{"showFull", showFullHelp}});
}

void Model::setSize(const ui::WindowSizeMsg& m) {
  width = m.width;
  height = m.height;
  help.width = m.width;
  // Kept in step in every phase, so a size learnt before the match started
  // already fits the wave bar to the terminal.
  waveProgress.width = waveBarWidth(m.width);
}

// --- Sign-in ----------------------------------------------------------------

ui::Cmd Model::loginFocus() {
  switch (loginStep) {
    case 0: return serverInput.focus();
    case 1: return usernameInput.focus();
    default: return passwordInput.focus();
  }
}

ui::Cmd Model::updateLogin(const ui::Msg& msg) {
  auto to_input = [&]() -> ui::Cmd {
    switch (loginStep) {
      case 0: return serverInput.update(msg);
      case 1: return usernameInput.update(msg);
      default: return passwordInput.update(msg);
    }
  };
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    setSize(*ws);
    return nullptr;
  }
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) {
    if (is_key(k, {"ctrl+c"})) {
      quitting = true;
      return ui::quit();
    }
    if (is_key(k, {"esc"})) {
      // While signing in the form is not shown; stepping back would only
      // muddle the answer that is on its way.
      if (loginLoading) return nullptr;
      if (loginStep == 1) {
        usernameInput.blur();
        set_prompt_pending(usernameInput);
        loginErr.clear();
        loginStep = 0;
        set_prompt_active(serverInput);
        return serverInput.focus();
      }
      if (loginStep == 2) {
        passwordInput.blur();
        passwordInput.reset();
        set_prompt_pending(passwordInput);
        loginErr.clear();
        loginStep = 1;
        set_prompt_active(usernameInput);
        return usernameInput.focus();
      }
      return to_input();
    }
    if (is_key(k, {"enter"})) {
      // One sign-in at a time: a second Enter must not send a second one.
      if (loginLoading) return nullptr;
      if (loginStep == 0) {
        const std::string url = normalizeServerURL(serverInput.value());
        if (url.empty()) return nullptr;
        serverInput.set_value(url);
        serverURL = url;
        serverInput.blur();
        set_prompt_done(serverInput);
        loginStep = 1;
        loginErr.clear();
        set_prompt_active(usernameInput);
        return usernameInput.focus();
      }
      if (loginStep == 1) {
        const std::string user = trimmed(usernameInput.value());
        if (user.empty()) return nullptr;
        usernameInput.set_value(user);
        usernameInput.blur();
        set_prompt_done(usernameInput);
        loginStep = 2;
        loginErr.clear();
        set_prompt_active(passwordInput);
        return passwordInput.focus();
      }
      const std::string password = passwordInput.value();
      if (password.empty()) return nullptr;
      passwordInput.blur();
      loginErr.clear();
      loginLoading = true;
      ui::Cmd login = loginFunc ? loginFunc(serverURL, usernameInput.value(), password) : ui::Cmd();
      return ui::batch(login, spinner.tick());
    }
    return to_input();
  }
  if (const auto* f = ui::msg_as<LoginFailedMsg>(msg)) {
    loginLoading = false;
    loginErr = f->Err.text();
    loginStep = 2;
    passwordInput.reset();
    set_prompt_active(passwordInput);
    return passwordInput.focus();
  }
  if (const auto* s = ui::msg_as<LoginSuccessMsg>(msg)) {
    loginLoading = false;
    loggedInUser = s->Username;
    lastMasterURL = trimmed(s->LastMasterURL);
    loginErr.clear();
    if (!s->ServerURL.empty()) serverURL = s->ServerURL;
    if (!masterURL.empty() && refuseForeignMatch(masterURL, "login")) return urlInput.focus();
    if (!masterURL.empty()) {
      selectedActivity = std::string(ActivityMatch);
      urlInput.set_value(masterURL);
      phase = PhaseConnecting;
      rejoinAttempts = 0;
      if (saveMasterURL) saveMasterURL(masterURL);
      startRun(masterURL);
      return spinner.tick();
    }
    selectedActivity.clear();
    activityCursor = 0;
    phase = PhaseActivity;
    if (loadMatchesFunc) {
      ++matchLoadGeneration;
      matchesLoading = true;
      return loadMatchesFunc(matchLoadGeneration);
    }
    return nullptr;
  }
  if (ui::msg_is<ui::SpinnerTickMsg>(msg)) return spinner.update(msg);
  return to_input();
}

// --- Activity menu -----------------------------------------------------------

std::vector<activityOption> Model::activityOptions() const {
  std::vector<activityOption> opts{"join", "manual"};
  if (!lastMasterURL.empty()) opts.emplace_back("reconnect");
  opts.emplace_back("challenge");
  return opts;
}

// A catalog answer can arrive on any of the selection screens.
bool Model::takeCatalogAnswer(const ui::Msg& msg, ui::Cmd& cmd) {
  if (const auto* m = ui::msg_as<MatchesLoadedMsg>(msg)) {
    applyMatchesLoaded(*m);
    cmd = nullptr;
    return true;
  }
  if (const auto* m = ui::msg_as<MatchesLoadFailedMsg>(msg)) {
    cmd = applyMatchesLoadFailed(*m);
    return true;
  }
  return false;
}

ui::Cmd Model::updateActivity(const ui::Msg& msg) {
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    setSize(*ws);
    return nullptr;
  }
  if (ui::Cmd cmd; takeCatalogAnswer(msg, cmd)) return cmd;
  const auto* k = ui::msg_as<ui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const auto opts = activityOptions();
  const int last = static_cast<int>(opts.size()) - 1;
  if (is_key(k, {"down", "j"})) {
    activityCursor = std::min(activityCursor + 1, last);
  } else if (is_key(k, {"up", "k"})) {
    activityCursor = std::max(activityCursor - 1, 0);
  } else if (is_key(k, {"q", "ctrl+c"})) {
    quitting = true;
    return ui::quit();
  } else if (is_key(k, {"ctrl+l"})) {
    return doLogout();
  } else if (is_key(k, {"?"})) {
    toggleHelp();
  } else if (is_key(k, {"enter"})) {
    activityCursor = std::clamp(activityCursor, 0, last);
    const std::string& opt = opts[static_cast<std::size_t>(activityCursor)];
    if (opt == "join") {
      selectedActivity = std::string(ActivityMatch);
      phase = PhaseLobby;
      if (matches.empty() && !matchesLoading) return beginMatchLoad();
      // A load already under way: its spinner turns here.
      return matchesLoading ? spinner.tick() : nullptr;
    }
    if (opt == "manual") {
      selectedActivity = std::string(ActivityMatch);
      phase = PhaseInput;
      return urlInput.focus();
    }
    if (opt == "reconnect") {
      selectedActivity = std::string(ActivityMatch);
      return startConnection(lastMasterURL, "reconnect");
    }
    selectedActivity = std::string(ActivityChallenge);
    log().info("client activity selected", {{"activity", selectedActivity}});
    quitting = true;
    return ui::quit();
  }
  return nullptr;
}

// --- Catalog -------------------------------------------------------------------

ui::Cmd Model::beginMatchLoad() {
  if (matchesLoading || !loadMatchesFunc) return nullptr;
  ++matchLoadGeneration;
  matchesLoading = true;
  matchCatalogErr.clear();
  log().debug("loading participant match catalog", {{"generation", matchLoadGeneration}});
  return ui::batch(loadMatchesFunc(matchLoadGeneration), spinner.tick());
}

void Model::applyMatchesLoaded(const MatchesLoadedMsg& m) {
  if (m.Generation != matchLoadGeneration) {
    log().debug("ignoring stale match catalog result",
                {{"generation", m.Generation}, {"current_generation", matchLoadGeneration}});
    return;
  }
  matchesLoading = false;
  matchCatalogErr.clear();
  matches = m.Matches;
  if (matches.empty()) {
    matchCursor = 0;
    matchOffset = 0;
  } else if (matchCursor >= static_cast<int>(matches.size())) {
    matchCursor = static_cast<int>(matches.size()) - 1;
  }
  clampMatchOffset();
}

ui::Cmd Model::applyMatchesLoadFailed(const MatchesLoadFailedMsg& m) {
  if (m.Generation != matchLoadGeneration) {
    log().debug("ignoring stale match catalog failure",
                {{"generation", m.Generation}, {"current_generation", matchLoadGeneration}});
    return nullptr;
  }
  const bool live = phase >= PhaseConnecting;
  if (m.Unauthorized && !live) {
    ui::Cmd cmd = doLogout(false);
    loginErr = std::string(kSessionExpired);
    return cmd;
  }
  // During a match the catalog's verdict on the login must not pull the
  // player out of the match: the next load in the lobby asks again.
  matchesLoading = false;
  matchCatalogErr = m.Unauthorized ? std::string(kSessionExpired) : m.Err.text();
  log().warn("participant match catalog load failed", {{"generation", m.Generation}});
  return nullptr;
}

// --- Lobby ------------------------------------------------------------------------

int Model::matchPageSize() const { return std::max(height - 12, 3); }

void Model::clampMatchOffset() {
  const int page = matchPageSize();
  if (matchCursor < matchOffset) matchOffset = matchCursor;
  if (matchCursor >= matchOffset + page) matchOffset = matchCursor - page + 1;
  const int max_offset = std::max(static_cast<int>(matches.size()) - page, 0);
  if (matchOffset > max_offset) matchOffset = max_offset;
  if (matchOffset < 0) matchOffset = 0;
}

ui::Cmd Model::updateLobby(const ui::Msg& msg) {
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    setSize(*ws);
    clampMatchOffset();
    return nullptr;
  }
  if (ui::Cmd cmd; takeCatalogAnswer(msg, cmd)) return cmd;
  if (ui::msg_is<ui::SpinnerTickMsg>(msg)) return spinner.update(msg);
  const auto* k = ui::msg_as<ui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const int n = static_cast<int>(matches.size());
  const int page = matchPageSize();
  if (is_key(k, {"down", "j"})) {
    if (matchCursor + 1 < n) ++matchCursor;
    clampMatchOffset();
  } else if (is_key(k, {"up", "k"})) {
    if (matchCursor > 0) --matchCursor;
    clampMatchOffset();
  } else if (is_key(k, {"home"})) {
    matchCursor = 0;
    clampMatchOffset();
  } else if (is_key(k, {"end"})) {
    if (n > 0) matchCursor = n - 1;
    clampMatchOffset();
  } else if (is_key(k, {"pgup"})) {
    matchCursor = std::max(matchCursor - page, 0);
    clampMatchOffset();
  } else if (is_key(k, {"pgdown"})) {
    if (n > 0) matchCursor = std::min(matchCursor + page, n - 1);
    clampMatchOffset();
  } else if (is_key(k, {"r"})) {
    return beginMatchLoad();
  } else if (is_key(k, {"esc"})) {
    phase = PhaseActivity;
    activityCursor = 0;
  } else if (is_key(k, {"q", "ctrl+c"})) {
    quitting = true;
    return ui::quit();
  } else if (is_key(k, {"ctrl+l"})) {
    return doLogout();
  } else if (is_key(k, {"?"})) {
    toggleHelp();
  } else if (is_key(k, {"enter"})) {
    if (matchesLoading || matchCursor < 0 || matchCursor >= n) return nullptr;
    const AvailableMatch& row = matches[static_cast<std::size_t>(matchCursor)];
    log().info("participant match selected", {{"match_id", row.ID}, {"connection_mode", row.ConnectionMode}});
    return startConnection(row.WebSocketURL, "catalog");
  }
  return nullptr;
}

// --- Manual match URL ------------------------------------------------------------

ui::Cmd Model::updateInput(const ui::Msg& msg) {
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    setSize(*ws);
    return nullptr;
  }
  if (ui::Cmd cmd; takeCatalogAnswer(msg, cmd)) return cmd;
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) {
    if (is_key(k, {"enter"})) {
      const std::string url = trimmed(urlInput.value());
      if (url.empty()) return nullptr;
      urlInput.set_value(url);
      return startConnection(url, "manual");
    }
    if (is_key(k, {"esc"})) {
      log().info("returning to client activity selection", {{"activity", selectedActivity}});
      phase = PhaseActivity;
      activityCursor = 0;
      selectedActivity.clear();
      inputErr.clear();
      urlInput.blur();
      return nullptr;
    }
    if (is_key(k, {"ctrl+u"})) {
      urlInput.reset();
      return nullptr;
    }
    if (is_key(k, {"ctrl+c"})) {
      quitting = true;
      return ui::quit();
    }
    if (is_key(k, {"ctrl+l"})) return doLogout();
  }
  return urlInput.update(msg);
}

// --- Connection start and logout ------------------------------------------------------

bool Model::refuseForeignMatch(const std::string& url, std::string_view source) {
  auto st = client::CheckMatchOrigin(url, serverURL);
  if (st) return false;
  log().warn("match URL on another origin refused", {{"source", std::string(source)}});
  if (source == "catalog") {
    phase = PhaseLobby;
    matchCatalogErr = st.error().text();
    return true;
  }
  selectedActivity = std::string(ActivityMatch);
  phase = PhaseInput;
  inputErr = st.error().text();
  urlInput.set_value(url);
  return true;
}

ui::Cmd Model::startConnection(std::string_view url_in, std::string_view source) {
  const std::string url = trimmed(url_in);
  if (url.empty()) return nullptr;
  if (refuseForeignMatch(url, source)) return urlInput.focus();
  inputErr.clear();
  masterURL = url;
  urlInput.set_value(url);
  phase = PhaseConnecting;
  connectionSource = std::string(source);
  rejoinAttempts = 0;
  rejoinPending = false;
  rejoinReason.clear();
  if (saveMasterURL) saveMasterURL(url);
  startRun(url);
  return spinner.tick();
}

ui::Cmd Model::doLogout(bool byPlayer) {
  if (logoutFunc) logoutFunc();
  loggedInUser.clear();
  lastMasterURL.clear();
  if (byPlayer) {
    masterURL.clear();
    urlInput.reset();
  }
  loginErr.clear();
  loginLoading = false;
  loginStep = 0;
  activityCursor = 0;
  selectedActivity.clear();
  ++matchLoadGeneration;
  matchesLoading = false;
  matches.clear();
  matchCursor = 0;
  matchOffset = 0;
  matchCatalogErr.clear();
  phase = PhaseLogin;
  serverInput.set_value(serverURL);
  set_prompt_active(serverInput);
  usernameInput.reset();
  usernameInput.blur();
  set_prompt_pending(usernameInput);
  passwordInput.reset();
  passwordInput.blur();
  set_prompt_pending(passwordInput);
  return serverInput.focus();
}

}  // namespace brelvox::tui
