#pragma once
// The sign-in form (phase Login): server URL, user name, then password, one
// step at a time; Enter confirms a step and Esc goes back one. The sign-in
// itself is the configuration's command; its answer comes back as
// LoginSuccessMsg (which the parent model carries on from, after accept())
// or LoginFailedMsg.

#include <string>
#include <string_view>
#include <vector>

#include "tui/model_config.h"
#include "tui/screen_host.h"
#include "ui/command.h"
#include "ui/help.h"
#include "ui/text_input.h"

namespace brelvox::tui {

class SignInScreen {
 public:
  explicit SignInScreen(LoginCallback login);

  // The form as the interface starts on it: with the server known at start
  // it begins at the user name, else at the server.
  void start(const std::string& serverURL);

  // The cursor-blink command of the field being filled.
  ui::Cmd blink() const;
  ui::Cmd update(const ui::Msg& msg, ScreenHost& host);
  std::string view(const SharedState& shared) const;
  std::vector<ui::KeyBinding> shortHelp() const;

  // The sign-in was accepted: nothing is loading and no error is shown.
  void accept();
  // Back to the first step with the server URL filled in and the other
  // fields emptied; returns the server field's blink command.
  ui::Cmd restart(const std::string& serverURL);
  // The message shown above the form until the next step is taken.
  void showError(std::string text) { loginErr_ = std::move(text); }

  int loginStep() const { return loginStep_; }
  const std::string& loginErr() const { return loginErr_; }
  bool loginLoading() const { return loginLoading_; }
  const ui::TextInput& serverInput() const { return serverInput_; }
  const ui::TextInput& usernameInput() const { return usernameInput_; }
  const ui::TextInput& passwordInput() const { return passwordInput_; }

 private:
  ui::Cmd toInput(const ui::Msg& msg);
  ui::Cmd updateKey(const ui::KeyMsg& key, const ui::Msg& msg, ScreenHost& host);

  ui::TextInput serverInput_;
  ui::TextInput usernameInput_;
  ui::TextInput passwordInput_;
  int loginStep_ = 0;  // 0 server, 1 user name, 2 password
  LoginCallback loginFunc_;
  std::string loginErr_;
  bool loginLoading_ = false;  // a sign-in command is running
};

}  // namespace brelvox::tui
