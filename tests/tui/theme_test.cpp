#include "tui/theme.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "ui/key.h"

namespace brelvox::tui {
namespace {

using ui::Color;
using ui::ColorProfile;

int count(std::string_view s, std::string_view what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

std::string sgr_of(ui::Rgb c) { return fmt::format("38;2;{};{};{}", c.r, c.g, c.b); }

TEST(Theme, PaletteAndStyles) {
  const Theme& t = default_theme();
  EXPECT_EQ(t.primary, (AdaptiveColor{"#6F42C1", "#7D56F4"}));
  EXPECT_EQ(t.link, (AdaptiveColor{"#0369A1", "#00BFFF"}));
  EXPECT_EQ(t.on_primary, (AdaptiveColor{"#FFFFFF", "#FFFFFF"}));

  EXPECT_TRUE(title_style().get_bold());
  EXPECT_EQ(title_style().get_foreground(), t.on_primary.color());
  EXPECT_EQ(title_style().get_background(), t.primary.color());
  EXPECT_EQ(title_style().get_padding(), (ui::Sides{0, 1, 0, 1}));
  EXPECT_EQ(box_style().get_border(), ui::rounded_border());
  EXPECT_EQ(box_style().get_padding(), (ui::Sides{1, 2, 1, 2}));
  EXPECT_TRUE(link_style().get_underline());
  EXPECT_FALSE(muted_style().get_bold());
  EXPECT_TRUE(timer_style().get_bold());
  EXPECT_EQ(timer_style().get_foreground(), t.warn.color());
  EXPECT_EQ(key_style().get_foreground(), t.subtle.color());

  // Light and dark terminals get their own half of each colour.
  auto dark = title_style().render("brelvox", ColorProfile::true_color(true));
  auto light = title_style().render("brelvox", ColorProfile::true_color(false));
  EXPECT_NE(dark.find("48;2;125;86;244"), std::string::npos);
  EXPECT_NE(light.find("48;2;111;66;193"), std::string::npos);
  EXPECT_EQ(title_style().render("brelvox", ColorProfile::none()), " brelvox ");

  auto chip = chip_style(t.error.color()).render("Err 2", ColorProfile::true_color(true));
  EXPECT_NE(chip.find("48;2;255;76;76"), std::string::npos);
  EXPECT_EQ(chip_style(t.error.color()).render("Err 2", ColorProfile::none()), " Err 2 ");
}

TEST(Theme, WaveProgressBarAtHalfAndNothing) {
  ui::DefaultProfileOverride color{ColorProfile::true_color()};
  auto bar = new_wave_progress();
  EXPECT_EQ(bar.width, 30);
  auto half = bar.view_as(0.5);
  EXPECT_EQ(count(half, "█"), 15);
  EXPECT_EQ(count(half, "░"), 15);
  EXPECT_EQ(half.find("%"), std::string::npos);
  auto start = *ui::parse_hex("#5A56E0");
  auto end = *ui::parse_hex("#EE6FF8");
  // The first cell in the start colour, then a step further each cell.
  EXPECT_EQ(half.find(sgr_of(start)), half.find("38;2;"));
  for (int i = 1; i < 15; ++i) {
    EXPECT_NE(half.find(sgr_of(ui::blend_luv(start, end, i / 29.0))), std::string::npos) << i;
  }
  EXPECT_EQ(half.find(sgr_of(end)), std::string::npos);  // the end colour is the 30th cell's
  EXPECT_NE(half.find("38;2;96;96;96"), std::string::npos);
  auto none = bar.view_as(0);
  EXPECT_EQ(count(none, "░"), 30);
  EXPECT_EQ(count(none, "█"), 0);
  EXPECT_EQ(bar.filled_cells(1.0 / 4.0), 8);
}

TEST(Theme, TextFields) {
  ui::DefaultProfileOverride plain{ColorProfile::none()};
  auto password = new_password_input();
  password.focus();
  for (int i = 0; i < 200; ++i) password.update(ui::key("x"));
  EXPECT_EQ(password.length(), 128);
  password.set_value("pa ss");
  EXPECT_EQ(password.view(), "▸ ***** ");
  EXPECT_EQ(password.value(), "pa ss");

  auto user = new_username_input();
  user.focus();
  user.update(ui::paste(std::string(100, 'u')));
  EXPECT_EQ(user.length(), 64);

  auto server = new_server_input();
  EXPECT_EQ(server.view(), std::string("▸ ") + std::string(kServerPlaceholder));
  EXPECT_EQ(server.char_limit, 256);
  EXPECT_EQ(server.prompt_style, input_active_style());
  EXPECT_EQ(new_url_input().placeholder, "ws://localhost:8080/ws");
  EXPECT_EQ(new_url_input().char_limit, 256);

  set_prompt_done(server);
  EXPECT_EQ(server.prompt, "✓ ");
  EXPECT_EQ(server.prompt_style, input_done_style());
  set_prompt_pending(server);
  EXPECT_EQ(server.prompt_style, muted_style());
}

TEST(Theme, HelpAndSpinner) {
  ui::DefaultProfileOverride plain{ColorProfile::none()};
  auto help = new_help();
  EXPECT_EQ(help.short_key_style, value_style());
  EXPECT_EQ(help.short_desc_style, muted_style());
  EXPECT_EQ(help.full_separator_style, muted_style());
  help.width = 20;
  EXPECT_EQ(help.short_view({{{"q"}, "q", "quit"}, {{"esc"}, "esc", "back"}, {{"enter"}, "enter", "confirm"}}),
            "q quit • esc back …");
  auto spinner = new_spinner();
  EXPECT_EQ(spinner.frames().frames.front(), "⣾ ");
  EXPECT_EQ(spinner.view(), "⣾ ");
}

}  // namespace
}  // namespace brelvox::tui
