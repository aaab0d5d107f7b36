#pragma once
// A fixture that builds the interface model from a recording configuration,
// without colours, and drives it with messages and keys.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "recording_config.h"
#include "tui/model.h"
#include "ui/color.h"

namespace brelvox::tui {

class ModelFixture : public ::testing::Test {
 public:
  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ModelConfig cfg = recording_config(rec);
  std::optional<Model> model;
  ui::Cmd init_cmd;  // what init() returned

  // A new model from cfg, initialised.
  Model& make() {
    model.emplace(cfg);
    init_cmd = model->init();
    return *model;
  }
  // What the model shows and its screens' public state.
  Phase phase() const { return model->phase(); }
  const SharedState& shared() const { return model->shared(); }
  const SignInScreen& signIn() const { return model->signIn(); }
  const MatchLobby& lobby() const { return model->lobby(); }
  const MatchUrlInput& input() const { return model->urlInput(); }
  const LiveMatch& live() const { return model->liveMatch(); }
  ui::Cmd send(const ui::Msg& m) { return model->update(m); }
  ui::Cmd key(std::string_view k) { return send(ui::key(k)); }
};

}  // namespace brelvox::tui
