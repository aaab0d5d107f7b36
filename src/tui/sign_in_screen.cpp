#include "tui/sign_in_screen.h"

#include "base/text.h"
#include "tui/footer.h"
#include "tui/frame.h"
#include "tui/key_map.h"
#include "tui/server_url.h"
#include "tui/theme.h"

namespace brelvox::tui {

namespace {

std::string done_line(std::string_view label, std::string_view value) {
  return input_done_style().render("✓ ") + input_label_style().render(label) + "  " +
         muted_style().render(safeLine(value));
}

}  // namespace

SignInScreen::SignInScreen(LoginCallback login)
    : serverInput_(new_server_input()),
      usernameInput_(new_username_input()),
      passwordInput_(new_password_input()),
      loginFunc_(std::move(login)) {}

void SignInScreen::start(const std::string& serverURL) {
  if (!serverURL.empty()) {
    serverInput_.set_value(serverURL);
    serverInput_.blur();
    set_prompt_done(serverInput_);
    loginStep_ = 1;
    set_prompt_active(usernameInput_);
    (void)usernameInput_.focus();
  } else {
    (void)serverInput_.focus();
  }
}

ui::Cmd SignInScreen::blink() const { return loginStep_ == 0 ? serverInput_.blink() : usernameInput_.blink(); }

ui::Cmd SignInScreen::toInput(const ui::Msg& msg) {
  switch (loginStep_) {
    case 0: return serverInput_.update(msg);
    case 1: return usernameInput_.update(msg);
    default: return passwordInput_.update(msg);
  }
}

void SignInScreen::accept() {
  loginLoading_ = false;
  loginErr_.clear();
}

ui::Cmd SignInScreen::restart(const std::string& serverURL) {
  loginErr_.clear();
  loginLoading_ = false;
  loginStep_ = 0;
  serverInput_.set_value(serverURL);
  set_prompt_active(serverInput_);
  usernameInput_.reset();
  usernameInput_.blur();
  set_prompt_pending(usernameInput_);
  passwordInput_.reset();
  passwordInput_.blur();
  set_prompt_pending(passwordInput_);
  return serverInput_.focus();
}

ui::Cmd SignInScreen::updateKey(const ui::KeyMsg& k, const ui::Msg& msg, ScreenHost& host) {
  const std::string key = k.str();
  if (key == "ctrl+c") return host.shared().quit();
  if (key == "esc") {
    // While signing in the form is not shown; stepping back would only
    // muddle the answer that is on its way.
    if (loginLoading_) return nullptr;
    if (loginStep_ == 1) {
      usernameInput_.blur();
      set_prompt_pending(usernameInput_);
      loginErr_.clear();
      loginStep_ = 0;
      set_prompt_active(serverInput_);
      return serverInput_.focus();
    }
    if (loginStep_ == 2) {
      passwordInput_.blur();
      passwordInput_.reset();
      set_prompt_pending(passwordInput_);
      loginErr_.clear();
      loginStep_ = 1;
      set_prompt_active(usernameInput_);
      return usernameInput_.focus();
    }
    return toInput(msg);
  }
  if (key != "enter") return toInput(msg);
  // One sign-in at a time: a second Enter must not send a second one.
  if (loginLoading_) return nullptr;
  if (loginStep_ == 0) {
    const std::string url = normalizeServerURL(serverInput_.value());
    if (url.empty()) return nullptr;
    serverInput_.set_value(url);
    host.shared().serverURL = url;
    serverInput_.blur();
    set_prompt_done(serverInput_);
    loginStep_ = 1;
    loginErr_.clear();
    set_prompt_active(usernameInput_);
    return usernameInput_.focus();
  }
  if (loginStep_ == 1) {
    const std::string user(trim_space(usernameInput_.value()));
    if (user.empty()) return nullptr;
    usernameInput_.set_value(user);
    usernameInput_.blur();
    set_prompt_done(usernameInput_);
    loginStep_ = 2;
    loginErr_.clear();
    set_prompt_active(passwordInput_);
    return passwordInput_.focus();
  }
  const std::string password = passwordInput_.value();
  if (password.empty()) return nullptr;
  passwordInput_.blur();
  loginErr_.clear();
  loginLoading_ = true;
  ui::Cmd login = loginFunc_ ? loginFunc_(host.shared().serverURL, usernameInput_.value(), password) : ui::Cmd();
  return ui::batch(login, host.shared().spinner.tick());
}

ui::Cmd SignInScreen::update(const ui::Msg& msg, ScreenHost& host) {
  if (const auto* k = ui::msg_as<ui::KeyMsg>(msg)) return updateKey(*k, msg, host);
  if (const auto* f = ui::msg_as<LoginFailedMsg>(msg)) {
    loginLoading_ = false;
    loginErr_ = f->Err.text();
    loginStep_ = 2;
    passwordInput_.reset();
    set_prompt_active(passwordInput_);
    return passwordInput_.focus();
  }
  if (ui::msg_is<ui::SpinnerTickMsg>(msg)) return host.shared().spinner.update(msg);
  return toInput(msg);
}

std::vector<ui::KeyBinding> SignInScreen::shortHelp() const {
  const KeyMap& k = keys();
  if (loginStep_ > 0) return {k.Confirm, k.Back, k.Quit};
  return {k.Confirm, k.Quit};
}

std::string SignInScreen::view(const SharedState& shared) const {
  std::vector<std::string> l{phase_style().render("Authentication"), ""};
  if (!loginErr_.empty()) {
    l.push_back(error_style().render(safeLine(loginErr_)));
    l.push_back("");
  }
  if ((loginStep_ > 0 || loginLoading_) && insecureServerURL(shared.serverURL)) {
    l.push_back(timer_style().render(kInsecureServerWarning));
    l.push_back("");
  }
  if (loginLoading_) {
    l.push_back(done_line("Server", serverInput_.value()));
    l.push_back(done_line("Username", usernameInput_.value()));
    l.push_back("");
    l.push_back(shared.spinner.view() + " Signing in...");
    return joinLines(l);
  }
  switch (loginStep_) {
    case 0:
      l.insert(l.end(), {input_label_style().render("Server URL"), serverInput_.view(), "",
                         muted_style().render("Username"), muted_style().render("  (enter server URL first)"), ""});
      break;
    case 1:
      l.insert(l.end(), {done_line("Server", serverInput_.value()), "", input_label_style().render("Username"),
                         usernameInput_.view(), "", muted_style().render("Password"),
                         muted_style().render("  (enter username first)"), ""});
      break;
    default:
      l.insert(l.end(), {done_line("Server", serverInput_.value()), done_line("Username", usernameInput_.value()), "",
                         input_label_style().render("Password"), passwordInput_.view(), ""});
      break;
  }
  l.push_back(renderFooter(shared, shortHelp()));
  return joinLines(l);
}

}  // namespace brelvox::tui
