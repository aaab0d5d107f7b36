#include "ui/style.h"

#include <gtest/gtest.h>

#include "ui/color.h"
#include "ui/layout.h"

namespace brelvox::ui {
namespace {

const ColorProfile kPlain = ColorProfile::none();
const ColorProfile k256 = ColorProfile::ansi256();
const ColorProfile kTrue = ColorProfile::true_color();

TEST(Color, SgrByProfile) {
  struct Case {
    Color color;
    ColorProfile profile;
    bool background;
    std::string want;
  };
  const Case cases[] = {
      {Color("39"), k256, false, "38;5;39"},
      {Color("42"), k256, true, "48;5;42"},
      {Color("0"), k256, false, "30"},       // base colours use their own codes
      {Color("9"), k256, false, "91"},
      {Color("203"), kTrue, false, "38;5;203"},  // palette numbers stay palette numbers
      {Color("#7D56F4"), kTrue, false, "38;2;125;86;244"},
      {Color("#7D56F4"), k256, false, "38;5;99"},  // hex degrades to the nearest entry
      {Color("#fff"), kTrue, true, "48;2;255;255;255"},
      {Color("39"), kPlain, false, ""},
      {Color("#7D56F4"), kPlain, false, ""},
      {Color(""), k256, false, ""},
      {Color("256"), k256, false, ""},  // not a palette number
      {Color("#12345"), k256, false, ""},
      {Color("#gg0000"), k256, false, ""},
      {Color("blue"), k256, false, ""},
      {Color::adaptive("#6F42C1", "#7D56F4"), ColorProfile::true_color(false), false, "38;2;111;66;193"},
      {Color::adaptive("#6F42C1", "#7D56F4"), ColorProfile::true_color(true), false, "38;2;125;86;244"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color.sgr(c.profile, c.background), c.want) << c.want;
  }
  EXPECT_TRUE(Color("nope").is_none());
  EXPECT_TRUE(Color::adaptive("1", "2").is_adaptive());
}

TEST(Color, NearestPaletteIndex) {
  EXPECT_EQ(nearest_palette_index(Rgb{0, 0, 0}), 16);
  EXPECT_EQ(nearest_palette_index(Rgb{255, 255, 255}), 231);
  EXPECT_EQ(nearest_palette_index(Rgb{128, 128, 128}), 244);  // exact grey ramp entry
  EXPECT_EQ(nearest_palette_index(Rgb{95, 95, 95}), 59);      // exact cube entry
  EXPECT_EQ(nearest_palette_index(Rgb{0xFF, 0x4C, 0x4C}), 203);
  for (int i = 16; i < 256; ++i) {
    EXPECT_EQ(nearest_palette_index(palette_rgb(static_cast<std::uint8_t>(i))), i == 16 ? 16 : i)
        << "palette entry " << i << " maps onto itself";
  }
}

TEST(Color, HexParsing) {
  EXPECT_EQ(parse_hex("#5A56E0"), (Rgb{0x5A, 0x56, 0xE0}));
  EXPECT_EQ(parse_hex("#abc"), (Rgb{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(to_hex(Rgb{0xEE, 0x6F, 0xF8}), "#ee6ff8");
  EXPECT_FALSE(parse_hex("5A56E0"));
  EXPECT_FALSE(parse_hex("#5A56E"));
}

TEST(Color, DetectProfile) {
  struct Case {
    const char* name;
    TerminalEnv env;
    ColorProfile want;
  };
  const auto term = [](std::string t, std::string colorterm = "", std::string no_color = "") {
    TerminalEnv e;
    e.is_terminal = true;
    e.term = std::move(t);
    e.colorterm = std::move(colorterm);
    e.no_color = std::move(no_color);
    return e;
  };
  TerminalEnv piped = term("xterm-256color", "truecolor");
  piped.is_terminal = false;
  TerminalEnv tmux = term("screen-256color", "truecolor");
  tmux.term_program = "tmux";
  TerminalEnv light = term("xterm-256color");
  light.colorfgbg = "0;15";
  TerminalEnv dark = term("xterm-256color");
  dark.colorfgbg = "15;default;0";
  const Case cases[] = {
      {"not a terminal", piped, ColorProfile::none()},
      {"NO_COLOR set", term("xterm-256color", "truecolor", "1"), ColorProfile::none()},
      {"NO_COLOR empty counts as unset", term("xterm-256color", "", ""), ColorProfile::ansi256()},
      {"dumb terminal", term("dumb"), ColorProfile::none()},
      {"COLORTERM truecolor", term("xterm-256color", "truecolor"), ColorProfile::true_color()},
      {"COLORTERM 24bit", term("xterm", "24bit"), ColorProfile::true_color()},
      {"GNU screen cannot", term("screen-256color", "truecolor"), ColorProfile::ansi256()},
      {"tmux can", tmux, ColorProfile::true_color()},
      {"kitty", term("xterm-kitty"), ColorProfile::true_color()},
      {"xterm-direct", term("xterm-direct"), ColorProfile::true_color()},
      {"plain xterm", term("xterm"), ColorProfile::ansi256()},
      {"light background", light, ColorProfile::ansi256(false)},
      {"dark background", dark, ColorProfile::ansi256(true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_profile(c.env), c.want) << c.name;
  }
}

TEST(Color, DefaultProfileOverride) {
  const ColorProfile before = default_profile();
  {
    DefaultProfileOverride o(k256);
    EXPECT_EQ(default_profile(), k256);
    EXPECT_EQ(Style().foreground("39").render("x"), "\x1b[38;5;39mx\x1b[0m");
  }
  EXPECT_EQ(default_profile(), before);
  DefaultProfileOverride o(kPlain);
  EXPECT_EQ(Style().foreground("39").render("x"), "x");
}

TEST(Layout, WidthAndHeight) {
  EXPECT_EQ(width(""), 0);
  EXPECT_EQ(height(""), 1);
  EXPECT_EQ(width("héllo"), 5);
  EXPECT_EQ(width("日本"), 4);
  // The signs the screens draw: the hourglass is wide, the stopwatch and the
  // bar block are not (the timer line's two spaces rely on that).
  EXPECT_EQ(width("⏳"), 2);
  EXPECT_EQ(width("⏱"), 1);
  EXPECT_EQ(width("█████"), 5);
  EXPECT_EQ(width("\x1b[1;31mred\x1b[0m"), 3);
  EXPECT_EQ(width("ab\nabcd\n"), 4);
  EXPECT_EQ(height("ab\nabcd\n"), 3);
}

TEST(Layout, Truncate) {
  struct Case {
    std::string text;
    int width;
    std::string tail;
    std::string want;
  };
  const Case cases[] = {
      {"hello world", 8, "…", "hello w…"},
      {"hello", 5, "…", "hello"},  // fits: unchanged
      {"hello world", 8, "", "hello wo"},
      {"日本語", 4, "…", "日…"},    // a wide character never straddles the cut
      {"日本語", 5, "", "日本"},
      {"\x1b[31mhello world\x1b[0m", 5, "…", "\x1b[31mhell…\x1b[0m"},
      {"\x1b[1mhello world", 5, "…", "\x1b[1mhell…\x1b[0m"},  // open style closed
      {"\x1b]8;;http://x\x07link text\x1b]8;;\x07", 4, "…", "\x1b]8;;http://x\x07lin…\x1b]8;;\x07"},
      {"hello", 0, "…", ""},
      {"hello", 1, "...", ""},  // tail wider than the room
      {"one two\nthree four", 5, "…", "one …\nthre…"},
      {"e\u0301e\u0301e\u0301", 2, "", "e\u0301e\u0301"},  // combining marks stay with their letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.text, c.width, c.tail), c.want) << c.text << " @" << c.width;
  }
}

TEST(Layout, Wrap) {
  struct Case {
    std::string text;
    int limit;
    std::string want;
  };
  const Case cases[] = {
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"abcdefghijkl", 5, "abcde\nfghij\nkl"},
      {"ab abcdefghijkl", 5, "ab\nabcde\nfghij\nkl"},
      {"a\n\nb", 5, "a\n\nb"},
      {"  indented", 12, "  indented"},
      {"日本語の文", 4, "日本\n語の\n文"},
      {"short", 0, "short"},
      // A style open across the break is closed and reopened.
      {"\x1b[31mred text here\x1b[0m", 8, "\x1b[31mred text\x1b[0m\n\x1b[31mhere\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap(c.text, c.limit), c.want) << c.text;
  }
}

TEST(Layout, Joins) {
  EXPECT_EQ(join_horizontal(kTop, {"a\nb\nc", "xx"}), "axx\nb  \nc  ");
  EXPECT_EQ(join_horizontal(kBottom, {"a\nb\nc", "xx"}), "a  \nb  \ncxx");
  EXPECT_EQ(join_horizontal(kCenter, {"a\nb\nc", "xx"}), "a  \nbxx\nc  ");
  EXPECT_EQ(join_horizontal(kTop, {"ab\nc", "    ", "d"}), "ab    d\nc      ");
  EXPECT_EQ(join_horizontal(kTop, std::vector<std::string>{}), "");
  const std::string left = "a\nb", right = "c";
  EXPECT_EQ(join_horizontal(kTop, left, "  ", right), "a  c\nb   ");
  EXPECT_EQ(join_vertical(kRight, left, std::string_view("xyz")), "  a\n  b\nxyz");
  EXPECT_EQ(join_vertical(kLeft, {"abcd", "ab"}), "abcd\nab  ");
  EXPECT_EQ(join_vertical(kRight, {"abcd", "ab"}), "abcd\n  ab");
  EXPECT_EQ(join_vertical(kCenter, {"abcde", "ab"}), "abcde\n ab  ");
  // Escape sequences take no room.
  EXPECT_EQ(join_horizontal(kTop, {"\x1b[1ma\x1b[0m\nbb", "c"}), "\x1b[1ma\x1b[0m c\nbb ");
}

TEST(Layout, Place) {
  EXPECT_EQ(place(5, 3, kCenter, kCenter, "ab"), "     \n ab  \n     ");
  EXPECT_EQ(place_horizontal(4, kRight, "a\nbb"), "  a \n  bb");
  EXPECT_EQ(place_horizontal(1, kRight, "abc"), "abc");  // already wider
  EXPECT_EQ(place_vertical(3, kBottom, "ab"), "  \n  \nab");
}

TEST(Style, AttributesAndColours) {
  const Style s = Style().bold().foreground("39");
  EXPECT_EQ(s.render("hi", kPlain), "hi");
  EXPECT_EQ(s.render("hi", k256), "\x1b[1;38;5;39mhi\x1b[0m");
  EXPECT_EQ(Style().italic().underline().faint().render("x", k256), "\x1b[2;3;4mx\x1b[0m");
  EXPECT_EQ(Style().render("plain", k256), "plain");
  EXPECT_EQ(Style().bold().render("", k256), "");
  // Each line carries its own sequence, so nothing bleeds into the next line.
  EXPECT_EQ(Style().bold().render("a\nbb", k256), "\x1b[1ma\x1b[0m \n\x1b[1mbb\x1b[0m");
}

TEST(Style, SettersReturnCopies) {
  const Style base = Style().foreground("245");
  const Style wide = base.width(14);
  EXPECT_EQ(base.get_width(), 0);
  EXPECT_EQ(wide.get_width(), 14);
  EXPECT_EQ(wide.get_foreground(), Color("245"));
}

TEST(Style, WidthPadsAndWraps) {
  EXPECT_EQ(Style().width(14).render("Score", kPlain), "Score         ");
  EXPECT_EQ(Style().width(5).render("hello world", kPlain), "hello\nworld");
  EXPECT_EQ(Style().width(6).render("日本", kPlain), "日本  ");
  EXPECT_EQ(Style().width(11).foreground("245").render("stage", k256), "\x1b[38;5;245mstage\x1b[0m      ");
  // A word longer than the width is broken.
  EXPECT_EQ(Style().width(4).render("abcdefgh", kPlain), "abcd\nefgh");
  // Tabs count as four blanks.
  EXPECT_EQ(Style().render("a\tb", kPlain), "a    b");
}

TEST(Style, PaddingTakesTheBackground) {
  const Style chip = Style().bold().foreground("0").background("42").padding(0, 1);
  EXPECT_EQ(chip.render("PASS", kPlain), " PASS ");
  EXPECT_EQ(chip.render("PASS", k256),
            "\x1b[48;5;42m \x1b[0m\x1b[1;30;48;5;42mPASS\x1b[0m\x1b[48;5;42m \x1b[0m");
  EXPECT_EQ(Style().padding(1, 2).render("x", kPlain), "     \n  x  \n     ");
  EXPECT_EQ(Style().padding(0, 0, 0, 3).render("x", kPlain), "   x");
  // Width includes padding: the text wraps at width - padding.
  EXPECT_EQ(Style().width(7).padding(0, 1).render("aaa bbb", kPlain), " aaa   \n bbb   ");
}

TEST(Style, Alignment) {
  EXPECT_EQ(Style().width(10).align(kCenter).render("abc", kPlain), "   abc    ");
  EXPECT_EQ(Style().width(6).align(kRight).render("abc", kPlain), "   abc");
  EXPECT_EQ(Style().align(kRight).render("a\nbcd", kPlain), "  a\nbcd");
  EXPECT_EQ(Style().render("a\nbcd", kPlain), "a  \nbcd");
}

TEST(Style, HeightAndVerticalAlignment) {
  EXPECT_EQ(Style().height(3).render("a", kPlain), "a\n \n ");  // lines padded to the widest
  EXPECT_EQ(Style().height(3).width(2).align_vertical(kBottom).render("a", kPlain), "  \n  \na ");
  EXPECT_EQ(Style().height(1).render("a\nb", kPlain), "a\nb");  // never cuts
}

TEST(Style, Borders) {
  EXPECT_EQ(Style().border(rounded_border()).padding(0, 1).render("hi", kPlain), "╭────╮\n│ hi │\n╰────╯");
  EXPECT_EQ(Style().border(normal_border()).render("a\nbcd", kPlain), "┌───┐\n│a  │\n│bcd│\n└───┘");
  EXPECT_EQ(Style().border(thick_border(), true, false, true, false).render("ab", kPlain), "━━\nab\n━━");
  EXPECT_EQ(Style().border(rounded_border()).border_foreground("99").render("x", k256),
            "\x1b[38;5;99m╭─╮\x1b[0m\n\x1b[38;5;99m│\x1b[0mx\x1b[38;5;99m│\x1b[0m\n\x1b[38;5;99m╰─╯\x1b[0m");
  const Style box = Style().border(rounded_border()).padding(1, 2).margin(0, 1);
  EXPECT_EQ(box.horizontal_frame_size(), 2 + 4 + 2);
  EXPECT_EQ(box.vertical_frame_size(), 2 + 2);
  const std::string out = box.render("abc", kPlain);
  EXPECT_EQ(width(out), 3 + box.horizontal_frame_size());
  EXPECT_EQ(height(out), 1 + box.vertical_frame_size());
}

TEST(Style, MarginMaxWidthInline) {
  EXPECT_EQ(Style().margin(1, 2).render("x", kPlain), "     \n  x  \n     ");
  EXPECT_EQ(Style().max_width(3).render("abcdef\nab", kPlain), "abc\nab ");
  EXPECT_EQ(Style().max_height(2).render("a\nb\nc", kPlain), "a\nb");
  EXPECT_EQ(Style().inline_().padding(1).border(normal_border()).render("a\nb", kPlain), "ab");
}

TEST(Style, NestedStylesSurviveInnerResets) {
  const std::string inner = Style().foreground("203").render("err", k256);
  const std::string out = Style().bold().render("x " + inner + " y", k256);
  EXPECT_EQ(out, "\x1b[1mx \x1b[38;5;203merr\x1b[0m\x1b[1m y\x1b[0m");
}

TEST(Style, StyledTextStaysBalancedWhenWrapped) {
  const std::string text = "\x1b[4mone two three\x1b[0m";
  const std::string out = Style().width(7).render(text, kPlain);
  for (std::string_view line : split_lines(out)) {
    EXPECT_TRUE(line.starts_with("\x1b[4m")) << line;
    EXPECT_NE(line.find("\x1b[0m"), std::string_view::npos) << line;
    EXPECT_EQ(width(line), 7);
  }
}

}  // namespace
}  // namespace brelvox::ui
