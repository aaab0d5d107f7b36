#include "client/challenge/challenge_screens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/key.h"
#include "ui/layout.h"

namespace brelvox::client {
namespace {

std::vector<challengeSelectOption> rows(int n) {
  std::vector<challengeSelectOption> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"v" + std::to_string(i), "Row " + std::to_string(i), "desc " + std::to_string(i)});
  }
  return out;
}

challengeSelectModel list(int n, int term_width, int term_height) {
  auto m = newChallengeSelectModel("Choose challenge", rows(n));
  EXPECT_TRUE(m);
  m->profile = ui::ColorProfile::none();
  (void)m->update(ui::WindowSizeMsg{term_width, term_height});
  return *m;
}

std::vector<std::string> linesOf(const std::string& view) {
  std::vector<std::string> out;
  for (auto line : ui::split_lines(view)) out.emplace_back(line);
  return out;
}

// Titles of the rows the view shows, in order.
std::vector<std::string> shownRows(const challengeSelectModel& m) {
  std::vector<std::string> out;
  for (const auto& line : linesOf(m.view())) {
    if (line.starts_with("● ") || line.starts_with("  Row ")) out.emplace_back(line.substr(line.find("Row ")));
  }
  return out;
}

void press(challengeSelectModel& m, std::string_view key) { (void)m.update(ui::key(key)); }

TEST(ChallengeSelect, WindowOfRows) {
  struct Case {
    int rows, term_height, cursor;
    int want_height, want_visible;
    std::string first, last;
  };
  const Case cases[] = {
      {30, 40, 0, 22, 8, "Row 0", "Row 7"},
      {30, 40, 10, 22, 8, "Row 3", "Row 10"},
      {10, 10, 0, 10, 2, "Row 0", "Row 1"},
      {10, 10, 9, 10, 2, "Row 8", "Row 9"},
      {1, 40, 0, 7, 1, "Row 0", "Row 0"},
      {30, 3, 4, 3, 1, "Row 4", "Row 4"},
  };
  for (const auto& c : cases) {
    auto m = list(c.rows, 100, c.term_height);
    m.cursor = c.cursor;
    EXPECT_EQ(m.height, c.want_height) << c.rows << "/" << c.term_height;
    EXPECT_EQ(m.visibleOptionCount(), c.want_visible) << c.rows << "/" << c.term_height;
    const auto shown = shownRows(m);
    ASSERT_EQ(static_cast<int>(shown.size()), c.want_visible) << m.view();
    EXPECT_EQ(shown.front(), c.first);
    EXPECT_EQ(shown.back(), c.last);
  }
  auto start = newChallengeSelectModel("t", rows(30));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->height, 22);
  EXPECT_EQ(start->width, 72);
  EXPECT_EQ(start->visibleOptionCount(), 8);
}

TEST(ChallengeSelect, Keys) {
  auto m = list(30, 100, 40);
  const std::pair<const char*, int> steps[] = {
      {"k", 0}, {"up", 0}, {"j", 1}, {"down", 2}, {"pgup", 0}, {"pgdown", 8}, {"pgdown", 16}, {"end", 29},
      {"down", 29}, {"pgdown", 29}, {"g", 0}, {"G", 29}, {"home", 0}, {"x", 0}, {"j", 1},
  };
  for (const auto& [key, want] : steps) {
    press(m, key);
    EXPECT_EQ(m.cursor, want) << key;
  }
  m.cursor = 5;
  press(m, "pgup");
  EXPECT_EQ(m.cursor, 0);

  press(m, "j");
  auto done = m.update(ui::key("enter"));
  EXPECT_EQ(m.selectedValue, "v1");
  EXPECT_FALSE(m.canceled);
  EXPECT_TRUE(ui::msg_is<ui::QuitMsg>(done.run()));
  EXPECT_EQ(m.view(), "");

  for (const char* key : {"esc", "q", "ctrl+c"}) {
    auto c = list(3, 80, 24);
    auto cmd = c.update(ui::key(key));
    EXPECT_TRUE(c.canceled) << key;
    EXPECT_TRUE(c.selectedValue.empty());
    EXPECT_TRUE(ui::msg_is<ui::QuitMsg>(cmd.run())) << key;
    EXPECT_EQ(c.view(), "") << key;
  }
}

TEST(ChallengeSelect, View) {
  auto m = list(3, 100, 40);
  m.options[1].description = "evil\x1b[2J\x1b[31m\x07 text";
  press(m, "j");
  EXPECT_EQ(m.view(),
            "Choose challenge\n"
            "\n"
            "  Row 0\n"
            "  desc 0\n"
            "● Row 1\n"
            "  evil text\n"
            "  Row 2\n"
            "  desc 2\n"
            "\n"
            "Up/Down or j/k navigate · Enter select · Esc cancel");
  EXPECT_EQ(m.width, 80);  // at most 80 however wide the terminal
}

TEST(ChallengeSelect, NarrowWindow) {
  auto m = list(2, 4, 24);
  const auto lines = linesOf(m.view());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "…");
  EXPECT_EQ(lines[2], "● ");
  EXPECT_EQ(lines[3], "  ");
  EXPECT_EQ(lines.back(), "…");
}

TEST(ChallengeSelect, NoRows) {
  auto m = newChallengeSelectModel("Choose Challenge", {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "no options are available for choose challenge");
}

TEST(ChallengeSelect, TruncationRule) {
  EXPECT_EQ(truncateChallengeSelectText("abcdef", 4), "abc…");
  EXPECT_EQ(truncateChallengeSelectText("abcd", 4), "abcd");
  EXPECT_EQ(truncateChallengeSelectText("日本語", 4), "日…");
  EXPECT_EQ(truncateChallengeSelectText("abc", 0), "");
  EXPECT_EQ(truncateChallengeSelectText("abc", -3), "");
}

class ChallengeInputs : public ::testing::Test {
 protected:
  ui::DefaultProfileOverride plain_{ui::ColorProfile::none()};
};

challengeNoteInputModel note() {
  auto m = newChallengeNoteInputModel();
  m.profile = ui::ColorProfile::none();
  return m;
}

TEST_F(ChallengeInputs, NoteEnterOnBlankAnswersEmpty) {
  auto m = note();
  EXPECT_TRUE(m.input.focused());
  EXPECT_EQ(m.input.char_limit, 2000);
  m.input.set_value("  \n\t \n ");
  auto cmd = m.update(ui::key("enter"));
  EXPECT_TRUE(m.submitted);
  EXPECT_FALSE(m.canceled);
  EXPECT_EQ(m.note, "");
  EXPECT_TRUE(ui::msg_is<ui::QuitMsg>(cmd.run()));
  EXPECT_EQ(m.view(), "");
}

TEST_F(ChallengeInputs, NoteEnterAfterTextStartsALineAndCtrlSSubmits) {
  auto m = note();
  for (const char* k : {"h", "i", "q"}) (void)m.update(ui::key(k));
  (void)m.update(ui::key("enter"));
  EXPECT_FALSE(m.submitted);
  for (const char* k : {"y", "o"}) (void)m.update(ui::key(k));
  EXPECT_EQ(m.input.value(), "hiq\nyo");
  auto cmd = m.update(ui::key("ctrl+s"));
  EXPECT_TRUE(m.submitted);
  EXPECT_EQ(m.note, "hiq\nyo");
  EXPECT_TRUE(ui::msg_is<ui::QuitMsg>(cmd.run()));
}

TEST_F(ChallengeInputs, NoteRefusalKeepsTheScreenOpen) {
  auto m = note();
  std::string long_note;
  for (int i = 0; i < 2000; ++i) long_note += "é";  // 2000 characters, 4000 bytes
  m.input.set_value(long_note);
  auto cmd = m.update(ui::key("ctrl+s"));
  EXPECT_FALSE(cmd);
  EXPECT_FALSE(m.submitted);
  EXPECT_EQ(m.validationError, "note: must not exceed 2000 UTF-8 bytes");
  EXPECT_NE(m.view().find("note: must not exceed 2000 UTF-8 bytes"), std::string::npos);

  m.input.set_value("fine");
  (void)m.update(ui::key("ctrl+s"));
  EXPECT_TRUE(m.submitted);
  EXPECT_EQ(m.validationError, "");
}

TEST_F(ChallengeInputs, NoteViewAndWindow) {
  auto m = note();
  (void)m.update(ui::WindowSizeMsg{200, 40});
  EXPECT_EQ(m.width, 88);
  EXPECT_EQ(m.input.width(), 86);
  (void)m.update(ui::WindowSizeMsg{10, 40});
  EXPECT_EQ(m.input.width(), 20);
  (void)m.update(ui::WindowSizeMsg{80, 24});
  const auto lines = linesOf(m.view());
  EXPECT_EQ(lines.front(), "Add a public participant note? (optional)");
  EXPECT_EQ(lines[1], "Public and self-reported. Do not include secrets.");
  EXPECT_EQ(lines.back(), "Enter on empty skips · Ctrl+S submits · Esc cancels");
  EXPECT_NE(m.view().find("Example: used high effort and Playwright"), std::string::npos);

  for (const char* key : {"esc", "ctrl+c"}) {
    auto c = note();
    auto cmd = c.update(ui::key(key));
    EXPECT_TRUE(c.canceled) << key;
    EXPECT_TRUE(ui::msg_is<ui::QuitMsg>(cmd.run()));
  }
}

TEST_F(ChallengeInputs, ModelsScreen) {
  auto m = newChallengeModelsInputModel();
  m.profile = ui::ColorProfile::none();
  EXPECT_EQ(m.input.char_limit, 2048);
  (void)m.update(ui::key("q"));
  EXPECT_FALSE(m.canceled);
  (void)m.update(ui::key("backspace"));
  (void)m.update(ui::key("enter"));
  EXPECT_EQ(m.validationError, "enter at least one model");
  EXPECT_NE(m.view().find("enter at least one model"), std::string::npos);
  EXPECT_TRUE(m.models.empty());

  m.input.set_value(" gpt-5 , , GPT-5,claude");
  auto cmd = m.update(ui::key("enter"));
  EXPECT_EQ(m.models, (std::vector<std::string>{"claude", "gpt-5"}));
  EXPECT_EQ(m.validationError, "");
  EXPECT_TRUE(ui::msg_is<ui::QuitMsg>(cmd.run()));
  EXPECT_EQ(m.view(), "");

  auto w = newChallengeModelsInputModel();
  (void)w.update(ui::WindowSizeMsg{200, 40});
  EXPECT_EQ(w.width, 80);
  EXPECT_EQ(w.input.width, 68);
  const auto lines = linesOf(w.view());
  EXPECT_EQ(lines.front(), "Which AI model or models were used?");
  EXPECT_EQ(lines.back(), "Separate multiple models with commas · Enter continue · Esc cancel");
  (void)w.update(ui::WindowSizeMsg{15, 40});
  EXPECT_EQ(w.input.width, 12);
  EXPECT_EQ(linesOf(w.view()).back(), "Separate multi…");
}

TEST(ChallengeModelInput, Parse) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {
      {" gpt-5 , , GPT-5,claude", {"claude", "gpt-5"}, ""},
      {"openai/gpt-5", {"openai/gpt-5"}, ""},
      {",", {}, "enter at least one model"},
      {"  ", {}, "enter at least one model"},
      {"/etc/passwd", {}, "invalid model list: models: absolute paths are not allowed"},
      {"gpt 5", {}, "invalid model list: models: identifier contains unsupported characters"},
  };
  for (const auto& c : cases) {
    auto got = parseChallengeModelInput(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.error) << c.in;
    }
  }
  std::string many;
  for (int i = 0; i < 129; ++i) many += "m" + std::to_string(i) + ",";
  EXPECT_FALSE(parseChallengeModelInput(many));
}

}  // namespace
}  // namespace brelvox::client
