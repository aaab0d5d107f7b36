#include "tui/model.h"

#include "base/text.h"
#include "client/connector.h"
#include "logging/logging.h"
#include "tui/frame.h"
#include "tui/theme.h"

namespace brelvox::tui {

namespace {

logging::Logger log() { return logging::default_logger(); }

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

}  // namespace

// The parent as the screens see it, for the length of one update.
class Model::Host final : public ScreenHost {
 public:
  explicit Host(Model& m) : m_(m) {}

  SharedState& shared() override { return m_.shared_; }
  ui::Cmd startConnection(std::string_view url, std::string_view source) override {
    return m_.startConnection(url, source);
  }
  ui::Cmd signOut() override { return m_.doLogout(true); }
  ui::Cmd expireSession() override { return m_.expireSession(); }
  ui::Cmd openLobby() override { return m_.openLobby(); }
  ui::Cmd openUrlInput() override { return m_.openUrlInput(); }
  void openActivity() override { m_.openActivity(); }
  ui::Cmd leaveMatch(After where) override { return m_.leaveMatch(where); }
  ui::Cmd connectionFailed(std::string_view source, const std::string& error) override {
    return m_.connectionFailed(source, error);
  }

 private:
  Model& m_;
};

Model::Model(const ModelConfig& cfg)
    : logoutFunc_(cfg.LogoutFunc),
      saveMasterURL_(cfg.SaveMasterURL),
      signIn_(cfg.LoginFunc),
      lobby_(cfg.LoadMatchesFunc, cfg.HasToken && cfg.MasterURL.empty()),
      live_(cfg) {
  shared_.help = new_help();
  shared_.spinner = new_spinner();
  shared_.loggedInUser = cfg.Username;
  shared_.serverURL = cfg.ServerURL;
  shared_.lastMasterURL = trimmed(cfg.LastMasterURL);
  shared_.masterURL = cfg.MasterURL;
  if (cfg.HasToken && !cfg.MasterURL.empty()) {
    shared_.selectedActivity = std::string(ActivityMatch);
    screen_ = Screen::Live;
    urlInput_.setValue(cfg.MasterURL);
  } else if (cfg.HasToken) {
    screen_ = Screen::Activity;
  } else {
    screen_ = Screen::SignIn;
    signIn_.start(cfg.ServerURL);
  }
}

Model NewModel(const ModelConfig& cfg) { return Model(cfg); }

Phase Model::phase() const {
  switch (screen_) {
    case Screen::SignIn: return PhaseLogin;
    case Screen::Activity: return PhaseActivity;
    case Screen::Lobby: return PhaseLobby;
    case Screen::UrlInput: return PhaseInput;
    case Screen::Live: break;
  }
  return live_.phase();
}

ui::Cmd Model::init() {
  switch (screen_) {
    case Screen::SignIn: return signIn_.blink();
    case Screen::Activity: return lobby_.init();
    case Screen::Lobby: return nullptr;
    case Screen::UrlInput: return urlInput_.blink();
    case Screen::Live: break;
  }
  live_.startRun(urlInput_.value(), shared_);
  return shared_.spinner.tick();
}

void Model::Shutdown() { live_.stopTitle(); }

ui::Cmd Model::update(const ui::Msg& msg) {
  if (live_.staleRunMessage(msg)) {
    log().debug("ignoring message of an earlier run", {{"current_run", live_.runGeneration()}});
    return nullptr;
  }
  if (ui::Cmd cmd; handleShared(msg, cmd)) return cmd;
  return route(msg);
}

bool Model::handleShared(const ui::Msg& msg, ui::Cmd& cmd) {
  cmd = nullptr;
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    shared_.width = ws->width;
    shared_.height = ws->height;
    shared_.help.width = ws->width;
    live_.setWidth(ws->width);
    if (screen_ == Screen::Lobby) lobby_.clampMatchOffset(shared_.height);
    return true;
  }
  // A catalog answer can arrive on any screen but sign-in: every way into
  // sign-in has raised the generation, so an answer there is stale and goes
  // to the form's field like any other message.
  if (screen_ == Screen::SignIn) return false;
  if (const auto* m = ui::msg_as<MatchesLoadedMsg>(msg)) {
    lobby_.applyMatchesLoaded(*m, shared_.height);
    return true;
  }
  if (const auto* m = ui::msg_as<MatchesLoadFailedMsg>(msg)) {
    // During a match the catalog's verdict on the login must not pull the
    // player out of the match: the next load in the lobby asks again.
    if (lobby_.applyMatchesLoadFailed(*m, screen_ != Screen::Live)) cmd = expireSession();
    return true;
  }
  return false;
}

ui::Cmd Model::route(const ui::Msg& msg) {
  Host host(*this);
  switch (screen_) {
    case Screen::SignIn:
      if (const auto* s = ui::msg_as<LoginSuccessMsg>(msg)) return signedIn(*s);
      return signIn_.update(msg, host);
    case Screen::Activity: return activity_.update(msg, host);
    case Screen::Lobby: return lobby_.update(msg, host);
    case Screen::UrlInput: return urlInput_.update(msg, host);
    case Screen::Live: return live_.update(msg, host);
  }
  return nullptr;
}

std::string Model::view() const {
  const Phase p = phase();
  if (shared_.quitting && p != PhaseSubmitted && p != PhaseError) return "";
  std::string body;
  switch (screen_) {
    case Screen::SignIn: body = signIn_.view(shared_); break;
    case Screen::Activity: body = activity_.view(shared_); break;
    case Screen::Lobby: body = lobby_.view(shared_); break;
    case Screen::UrlInput: body = urlInput_.view(shared_); break;
    case Screen::Live: body = live_.view(shared_); break;
  }
  return renderHeader(shared_.width, shared_.loggedInUser, p) + "\n\n" + body + "\n";
}

// --- Hand-overs between screens -------------------------------------------------

ui::Cmd Model::signedIn(const LoginSuccessMsg& s) {
  signIn_.accept();
  shared_.loggedInUser = s.Username;
  shared_.lastMasterURL = trimmed(s.LastMasterURL);
  if (!s.ServerURL.empty()) shared_.serverURL = s.ServerURL;
  const std::string& pending = shared_.masterURL;
  if (!pending.empty() && refuseForeignMatch(pending, "login")) return urlInput_.focus();
  if (!pending.empty()) {
    shared_.selectedActivity = std::string(ActivityMatch);
    urlInput_.setValue(pending);
    screen_ = Screen::Live;
    live_.connectAfterSignIn();
    if (saveMasterURL_) saveMasterURL_(pending);
    live_.startRun(pending, shared_);
    return shared_.spinner.tick();
  }
  shared_.selectedActivity.clear();
  activity_.reset();
  screen_ = Screen::Activity;
  return lobby_.loadAfterSignIn();
}

bool Model::refuseForeignMatch(const std::string& url, std::string_view source) {
  auto st = client::CheckMatchOrigin(url, shared_.serverURL);
  if (st) return false;
  log().warn("match URL on another origin refused", {{"source", std::string(source)}});
  if (source == "catalog") {
    screen_ = Screen::Lobby;
    lobby_.showError(st.error().text());
    return true;
  }
  shared_.selectedActivity = std::string(ActivityMatch);
  screen_ = Screen::UrlInput;
  urlInput_.showError(st.error().text());
  urlInput_.setValue(url);
  return true;
}

ui::Cmd Model::startConnection(std::string_view url_in, std::string_view source) {
  const std::string url = trimmed(url_in);
  if (url.empty()) return nullptr;
  if (refuseForeignMatch(url, source)) return urlInput_.focus();
  urlInput_.clearError();
  shared_.masterURL = url;
  urlInput_.setValue(url);
  screen_ = Screen::Live;
  live_.connect(source);
  if (saveMasterURL_) saveMasterURL_(url);
  live_.startRun(url, shared_);
  return shared_.spinner.tick();
}

ui::Cmd Model::doLogout(bool byPlayer) {
  if (logoutFunc_) logoutFunc_();
  shared_.loggedInUser.clear();
  shared_.lastMasterURL.clear();
  if (byPlayer) {
    shared_.masterURL.clear();
    urlInput_.reset();
  }
  activity_.reset();
  shared_.selectedActivity.clear();
  lobby_.forget();
  screen_ = Screen::SignIn;
  return signIn_.restart(shared_.serverURL);
}

ui::Cmd Model::expireSession() {
  ui::Cmd cmd = doLogout(false);
  signIn_.showError(std::string(kSessionExpired));
  return cmd;
}

ui::Cmd Model::openLobby() {
  screen_ = Screen::Lobby;
  return lobby_.open(shared_.spinner);
}

ui::Cmd Model::openUrlInput() {
  screen_ = Screen::UrlInput;
  return urlInput_.focus();
}

void Model::openActivity() {
  screen_ = Screen::Activity;
  activity_.reset();
}

ui::Cmd Model::leaveMatch(ScreenHost::After where) {
  screen_ = Screen::UrlInput;
  urlInput_.clearError();
  shared_.masterURL.clear();
  urlInput_.reset();
  ui::Cmd focus = urlInput_.focus();
  switch (where) {
    case ScreenHost::After::UrlInput: return focus;
    case ScreenHost::After::Activity:
      openActivity();
      urlInput_.blur();
      return nullptr;
    case ScreenHost::After::Lobby:
      screen_ = Screen::Lobby;
      shared_.selectedActivity = std::string(ActivityMatch);
      urlInput_.blur();
      return lobby_.rediscover(shared_.spinner);
  }
  return focus;
}

ui::Cmd Model::connectionFailed(std::string_view source, const std::string& error) {
  if (source == "catalog") {
    screen_ = Screen::Lobby;
    lobby_.showError("Connection failed: " + error);
    lobby_.stopLoading();
    return nullptr;
  }
  screen_ = Screen::UrlInput;
  urlInput_.showError(error);
  urlInput_.setValue(shared_.masterURL);
  return urlInput_.focus();
}

}  // namespace brelvox::tui
