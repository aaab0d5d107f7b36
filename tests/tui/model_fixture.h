#pragma once
// A fixture that builds the interface model from a recording configuration,
// without colours, and drives it with messages and keys.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "model_probe.h"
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
  ModelProbe p() { return ModelProbe{*model}; }
  ui::Cmd send(const ui::Msg& m) { return model->update(m); }
  ui::Cmd key(std::string_view k) { return send(ui::key(k)); }
};

}  // namespace brelvox::tui
