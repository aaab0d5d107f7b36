#pragma once
// The three small full-screen screens the challenge prompts are made of: a
// single-choice list, a multi-line participant note and a one-line models
// input, with the colours and the cutting rule they share with the live
// proxy view. Each screen is a program model (init, update, view) that ends
// with the quit command and leaves its answer, or the fact that the player
// left, in its final state; its last view is empty, so nothing of it stays
// on the terminal.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ui/color.h"
#include "ui/command.h"
#include "ui/style.h"
#include "ui/text_area.h"
#include "ui/text_input.h"

namespace brelvox::client {

// The challenge screens' colours, each a light and a dark value.
inline const ui::Color challengeAccentColor = ui::Color::adaptive("#006d8f", "#5fd7ff");
inline const ui::Color challengeMutedColor = ui::Color::adaptive("#606870", "#8a949e");
inline const ui::Color challengeWarningColor = ui::Color::adaptive("#8a4b00", "#ffb86b");
inline const ui::Color challengeErrorColor = ui::Color::adaptive("#a10014", "#ff6b7a");
inline const ui::Color challengeNoticeColor = ui::Color::adaptive("#8a5200", "#ffaf5f");
inline const ui::Color challengeSuccessColor = ui::Color::adaptive("#087f23", "#5fd787");

// Cut to at most `cells` display cells, ending in "…" when cut; empty for 0
// or fewer cells.
std::string truncateChallengeSelectText(std::string_view text, int cells);

struct challengeSelectOption {
  std::string value;        // handed back when the row is chosen
  std::string title;        // first line
  std::string description;  // second line
  friend bool operator==(const challengeSelectOption&, const challengeSelectOption&) = default;
};

// Lines a list of `rows` rows wants: 2 × rows + 5, at most 22.
int challengeSelectorHeight(int rows);

struct challengeSelectModel {
  std::string title;
  std::vector<challengeSelectOption> options;  // never empty
  int cursor = 0;
  int width = 72;
  int height = 0;
  std::string selectedValue;
  bool canceled = false;
  bool chosen = false;  // a row was chosen (its value may be empty)
  // What the view is drawn for (the output the screen runs on).
  ui::ColorProfile profile = ui::default_profile();

  // Rows shown at once: (height − 5) / 2, at least 1, at most every row.
  int visibleOptionCount() const;

  ui::Cmd init() { return nullptr; }
  ui::Cmd update(const ui::Msg& msg);
  std::string view() const;
};

// "no options are available for <title in lower case>" when there are no
// rows.
Result<challengeSelectModel> newChallengeSelectModel(std::string title, std::vector<challengeSelectOption> options);

struct challengeNoteInputModel {
  ui::TextArea input;
  std::string note;
  std::string validationError;
  bool submitted = false;
  bool canceled = false;
  int width = 80;
  ui::ColorProfile profile = ui::default_profile();

  ui::Cmd init() { return input.blink(); }
  ui::Cmd update(const ui::Msg& msg);
  std::string view() const;
};
challengeNoteInputModel newChallengeNoteInputModel();

struct challengeModelsInputModel {
  ui::TextInput input;
  std::vector<std::string> models;
  std::string validationError;
  bool canceled = false;
  int width = 72;
  ui::ColorProfile profile = ui::default_profile();

  ui::Cmd init() { return input.blink(); }
  ui::Cmd update(const ui::Msg& msg);
  std::string view() const;
};
challengeModelsInputModel newChallengeModelsInputModel();

// Comma-separated model names: trimmed, empty pieces dropped, then the
// declared-model rules (identifiers, at most 128, case-insensitive
// duplicates dropped, sorted). "enter at least one model" for none,
// "invalid model list: ..." for a refused list.
Result<std::vector<std::string>> parseChallengeModelInput(std::string_view value);

}  // namespace brelvox::client
