#include <gtest/gtest.h>

#include "base/text.h"
#include "ui/help.h"
#include "ui/progress_bar.h"
#include "ui/spinner.h"
#include "ui/text_area.h"
#include "ui/text_input.h"
#include "ui/vterm_screen.h"

namespace brelvox::ui {
namespace {

using namespace std::chrono_literals;

// Widgets drawn without colour, so views compare as plain text.
class Widgets : public ::testing::Test {
 protected:
  DefaultProfileOverride plain_{ColorProfile::none()};
};

std::vector<std::string> chars(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto d = decode_rune(s);
    out.emplace_back(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

template <class W>
void type(W& w, std::string_view text) {
  for (const auto& c : chars(text)) w.update(key(c == " " ? "space" : c));
}

template <class W>
void press(W& w, std::initializer_list<std::string_view> names) {
  for (auto n : names) w.update(key(n));
}

TEST_F(Widgets, TextInputLimitCountsCharactersForTypingAndPasting) {
  struct Case {
    std::string name;
    int limit;
    std::string start;
    std::function<void(TextInput&)> input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"typed multi-byte text stops at the limit", 5, "", [](TextInput& t) { type(t, "héllo wörld"); }, "héllo"},
      {"paste is cut to the room left", 4, "", [](TextInput& t) { t.update(paste("日本語テキスト")); }, "日本語テ"},
      {"paste into a partly filled field", 6, "ab", [](TextInput& t) { t.update(paste("€€€€€€")); }, "ab€€€€"},
      {"full field refuses more", 3, "abc", [](TextInput& t) { t.update(paste("x")); type(t, "y"); }, "abc"},
      {"line breaks and tabs become blanks", 0, "", [](TextInput& t) { t.update(paste("a\r\nb\tc\x07")); }, "a b c"},
      {"set_value is cut too", 3, "", [](TextInput& t) { t.set_value("😀😀😀😀"); }, "😀😀😀"},
      {"backspace makes room", 3, "abc", [](TextInput& t) { press(t, {"backspace"}); type(t, "dé"); }, "abd"},
  };
  for (const auto& c : cases) {
    TextInput in;
    in.char_limit = c.limit;
    in.set_value(c.start);
    in.focus();
    c.input(in);
    EXPECT_EQ(in.value(), c.want) << c.name;
  }
}

TEST_F(Widgets, TextInputEditingKeys) {
  TextInput in;
  in.focus();
  type(in, "hello big world");
  press(in, {"alt+backspace"});
  EXPECT_EQ(in.value(), "hello big ");
  press(in, {"home", "right", "delete"});
  EXPECT_EQ(in.value(), "hllo big ");
  type(in, "e");
  press(in, {"end", "ctrl+w"});
  EXPECT_EQ(in.value(), "hello ");
  press(in, {"left", "left", "ctrl+k"});
  EXPECT_EQ(in.value(), "hell");
  press(in, {"ctrl+u"});
  EXPECT_EQ(in.value(), "");
  // Keys reach only a focused field.
  in.blur();
  type(in, "x");
  EXPECT_EQ(in.value(), "");
}

TEST_F(Widgets, TextInputView) {
  TextInput in;
  in.prompt = "▸ ";
  in.placeholder = "username";
  EXPECT_EQ(in.view(), "▸ username");
  in.focus();
  type(in, "ab");
  EXPECT_EQ(in.view(), "▸ ab ");  // the cursor takes a cell after the text
  in.echo = EchoMode::Password;
  in.char_limit = 128;
  in.set_value(std::string(200, 'p'));
  EXPECT_EQ(in.length(), 128);
  in.set_value("sécret");
  EXPECT_EQ(in.view(), "▸ ****** ");
  EXPECT_EQ(in.value(), "sécret");
  // A narrow field shows the part around the cursor.
  in.echo = EchoMode::Normal;
  in.width = 5;
  in.set_value("abcdefghij");
  EXPECT_EQ(in.view(), "▸ ghij ");
  press(in, {"home"});
  EXPECT_EQ(in.view(), "▸ abcde");
}

TEST_F(Widgets, TextAreaWrapsSoftlyAndFollowsTheCursor) {
  TextArea ta;
  ta.prompt = "| ";
  ta.set_width(12);  // 10 cells of text
  ta.set_height(3);
  ta.focus();
  type(ta, "the quick brown fox jumps over");
  // Words that do not fit move to the next line; a full last line leaves the
  // cursor a line of its own; the view shows the end.
  EXPECT_EQ(ta.line_count(), 1);
  EXPECT_EQ(ta.view(), "| brown fox \n| jumps over\n|  ");
  type(ta, " x");
  EXPECT_EQ(ta.view(), "| brown fox \n| jumps \n| over x ");
  press(ta, {"up", "up", "up"});
  EXPECT_EQ(ta.scroll_offset(), 0);
  EXPECT_EQ(ta.view(), "| the quick \n| brown fox \n| jumps ");
  EXPECT_EQ(ta.column(), 6);  // up keeps the column
  // A word longer than the line is broken.
  ta.set_value("abcdefghijklmnop");
  EXPECT_EQ(ta.view(), "| abcdefghij\n| klmnop \n| ");
}

TEST_F(Widgets, TextAreaLimitCountsLineBreaks) {
  TextArea ta;
  ta.char_limit = 6;
  ta.focus();
  ta.update(paste("ab\r\ncd\nefgh"));
  EXPECT_EQ(ta.value(), "ab\ncd\n");
  EXPECT_EQ(ta.length(), 6);
  press(ta, {"enter"});
  EXPECT_EQ(ta.line_count(), 3);
  press(ta, {"backspace", "backspace"});
  EXPECT_EQ(ta.value(), "ab\nc");
  press(ta, {"home", "backspace"});
  EXPECT_EQ(ta.value(), "abc");
  EXPECT_EQ(ta.column(), 2);
}

TEST(Spinner, DuplicateTickChainsDoNotSpeedItUp) {
  Spinner s(dot_frames());
  Spinner other(dot_frames());
  auto now = std::chrono::system_clock::now();
  // Two chains started from the same state.
  Msg first = s.tick().run();
  Msg second = s.tick().run();
  Cmd next = s.update(first);
  ASSERT_TRUE(next);
  EXPECT_EQ(next.delay(), 100ms);
  EXPECT_EQ(s.frame_index(), 1);
  EXPECT_FALSE(s.update(second));  // the duplicate dies
  EXPECT_FALSE(s.update(other.tick().run()));
  EXPECT_EQ(s.frame_index(), 1);
  Cmd after = s.update(next.fire(now));
  EXPECT_EQ(s.frame_index(), 2);
  // The chain goes on at the new set's rate, from its first frame.
  s.set_frames(mini_dot_frames());
  EXPECT_EQ(s.frame_index(), 0);
  Cmd mini = s.update(after.fire(now));
  EXPECT_EQ(mini.delay(), std::chrono::nanoseconds(83333333));
  DefaultProfileOverride plain{ColorProfile::none()};
  EXPECT_EQ(s.view(), "⠙");
  EXPECT_EQ(dot_frames().frames.size(), 8u);
  EXPECT_EQ(mini_dot_frames().frames.size(), 10u);
}

std::vector<KeyBinding> lobby_bindings() {
  return {{{"up", "down", "j", "k"}, "j/k", "choose"}, {{"enter"}, "enter", "confirm"},
          {{"r", "R"}, "r", "refresh"},                {{"esc"}, "esc", "back"},
          {{"ctrl+l"}, "ctrl+l", "logout"},            {{"q", "ctrl+c"}, "q", "quit"}};
}

TEST_F(Widgets, ShortHelpTruncatesWithAnEllipsisThatFits) {
  struct Case {
    int width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "j/k choose • enter confirm • r refresh • esc back • ctrl+l logout • q quit"},
      {80, "j/k choose • enter confirm • r refresh • esc back • ctrl+l logout • q quit"},
      {30, "j/k choose • enter confirm …"},
      {28, "j/k choose • enter confirm …"},
      {27, "j/k choose • enter confirm"},  // the ellipsis would not fit
      {26, "j/k choose • enter confirm"},
      {12, "j/k choose …"},
      {5, " …"},
      {1, ""},
  };
  for (const auto& c : cases) {
    Help h;
    h.width = c.width;
    EXPECT_EQ(h.short_view(lobby_bindings()), c.want) << "width " << c.width;
  }
}

TEST_F(Widgets, FullHelpColumns) {
  Help h;
  std::vector<KeyBinding> help = {{{"?"}, "?", "toggle help"}};
  std::string v = h.full_view({lobby_bindings(), help});
  EXPECT_EQ(v,
            "j/k    choose     ? toggle help\n"
            "enter  confirm                 \n"
            "r      refresh                 \n"
            "esc    back                    \n"
            "ctrl+l logout                  \n"
            "q      quit                    ");
  h.width = 20;
  EXPECT_EQ(h.full_view({lobby_bindings(), help}).substr(0, 18), "j/k    choose  …");
  KeyBinding quit{{"q", "ctrl+c"}, "q", "quit"};
  EXPECT_TRUE(quit.matches(key("ctrl+c")));
  EXPECT_FALSE(quit.matches(paste("q")));
}

TEST(ProgressBar, GradientSpansTheWholeBar) {
  DefaultProfileOverride color{ColorProfile::true_color()};
  ProgressBar bar;
  bar.width = 30;
  bar.show_percentage = false;
  bar.set_gradient(*parse_hex("#5A56E0"), *parse_hex("#EE6FF8"));
  EXPECT_EQ(blend_luv(*parse_hex("#5A56E0"), *parse_hex("#EE6FF8"), 0), *parse_hex("#5A56E0"));
  EXPECT_EQ(blend_luv(*parse_hex("#5A56E0"), *parse_hex("#EE6FF8"), 1), *parse_hex("#EE6FF8"));

  testing::VtermScreen screen(1, 40);
  screen.feed(bar.view_as(0.5));
  std::string want_row;
  for (int i = 0; i < 15; ++i) want_row += "█";
  for (int i = 0; i < 15; ++i) want_row += "░";
  EXPECT_EQ(screen.row(0), want_row);
  EXPECT_EQ(screen.cell(0, 0).fg_rgb, 0x5A56E0u);
  std::uint32_t prev = 0x5A56E0;
  for (int i = 1; i < 15; ++i) {
    auto want = blend_luv(*parse_hex("#5A56E0"), *parse_hex("#EE6FF8"), i / 29.0);
    auto got = screen.cell(0, i).fg_rgb.value_or(0);
    EXPECT_EQ(got, (std::uint32_t(want.r) << 16) | (std::uint32_t(want.g) << 8) | want.b) << i;
    EXPECT_NE(got, prev) << i;  // each cell a step further
    prev = got;
  }
  EXPECT_EQ(screen.cell(0, 15).fg_rgb, 0x606060u);
  EXPECT_EQ(screen.cell(0, 29).fg_rgb, 0x606060u);

  EXPECT_EQ(bar.filled_cells(0), 0);
  EXPECT_EQ(bar.filled_cells(0.25), 8);  // 7.5 rounds away from zero
  EXPECT_EQ(bar.filled_cells(1.5), 30);
  // One filled cell takes the middle of the gradient.
  EXPECT_EQ(bar.cell_color(0, 1), Color::rgb(blend_luv(*parse_hex("#5A56E0"), *parse_hex("#EE6FF8"), 0.5)));
  testing::VtermScreen empty(1, 40);
  empty.feed(bar.view_as(0));
  EXPECT_EQ(empty.cell(0, 0).text, "░");
  bar.show_percentage = true;
  bar.width = 10;
  DefaultProfileOverride plain{ColorProfile::none()};
  EXPECT_EQ(bar.view_as(0.42), "████░░░░░░  42%");
}

}  // namespace
}  // namespace brelvox::ui
