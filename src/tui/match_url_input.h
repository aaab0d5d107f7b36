#pragma once
// The match URL typed by hand (phase Input), with the error of the last
// attempt above it. The field also holds the URL of the match being joined
// from anywhere else, so that a failed connection comes back to it filled in.

#include <string>
#include <vector>

#include "tui/screen_host.h"
#include "ui/command.h"
#include "ui/help.h"
#include "ui/text_input.h"

namespace brelvox::tui {

class MatchUrlInput {
 public:
  MatchUrlInput();

  ui::Cmd update(const ui::Msg& msg, ScreenHost& host);
  std::string view(const SharedState& shared) const;
  std::vector<ui::KeyBinding> shortHelp() const;

  std::string value() const { return urlInput_.value(); }
  void setValue(const std::string& url) { urlInput_.set_value(url); }
  // The field emptied (its focus unchanged).
  void reset() { urlInput_.reset(); }
  ui::Cmd blink() const { return urlInput_.blink(); }
  ui::Cmd focus() { return urlInput_.focus(); }
  void blur() { urlInput_.blur(); }
  void showError(std::string text) { inputErr_ = std::move(text); }
  void clearError() { inputErr_.clear(); }

  const ui::TextInput& urlInput() const { return urlInput_; }
  const std::string& inputErr() const { return inputErr_; }

 private:
  ui::TextInput urlInput_;
  std::string inputErr_;
};

}  // namespace brelvox::tui
