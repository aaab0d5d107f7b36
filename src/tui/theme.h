#pragma once
// The look of the full-screen interface: one palette of ten adaptive colours,
// the named styles every screen draws its pieces in, and the settings of the
// widgets the screens show. Built once, on first use, and read-only after
// that (safe to read from any thread).

#include <string>
#include <string_view>

#include "ui/color.h"
#include "ui/help.h"
#include "ui/progress_bar.h"
#include "ui/spinner.h"
#include "ui/style.h"
#include "ui/text_input.h"

namespace brelvox::tui {

// A colour with one value for light and one for dark terminal backgrounds.
struct AdaptiveColor {
  std::string light;
  std::string dark;

  ui::Color color() const { return ui::Color::adaptive(light, dark); }
  friend bool operator==(const AdaptiveColor&, const AdaptiveColor&) = default;
};

struct Theme {
  AdaptiveColor primary;     // title background, box border, spinner, active input, "Resp" chip
  AdaptiveColor secondary;   // section headings, "API" chip
  AdaptiveColor success;     // success marks, done inputs, "Tools" chip
  AdaptiveColor warn;        // timer and waiting states
  AdaptiveColor error;       // errors, "Err" chip
  AdaptiveColor muted;       // secondary text
  AdaptiveColor subtle;      // keys of key-value lines
  AdaptiveColor text;        // values, labels
  AdaptiveColor link;        // the match page link
  AdaptiveColor on_primary;  // text on the title and on chips
};

const Theme& default_theme();

// The named styles.
const ui::Style& title_style();        // bold, on_primary on primary, one cell of padding left and right
const ui::Style& phase_style();        // bold, Secondary
const ui::Style& status_ok_style();    // Success
const ui::Style& error_style();        // bold, Error
const ui::Style& key_style();          // Subtle
const ui::Style& value_style();        // bold, Text
const ui::Style& timer_style();        // bold, Warn
const ui::Style& muted_style();        // Muted
const ui::Style& box_style();          // rounded primary border, padding 1 line and 2 cells
const ui::Style& spinner_style();      // primary
const ui::Style& input_label_style();  // bold, Text
const ui::Style& input_active_style(); // primary
const ui::Style& input_done_style();   // Success
const ui::Style& link_style();         // Link, underlined

// A statistic chip: bold on_primary text on `background`, one cell of padding
// left and right.
ui::Style chip_style(const ui::Color& background);

// Widget settings.
// The dot spinner in spinner_style; the collecting phase switches it to
// ui::mini_dot_frames().
ui::Spinner new_spinner();
// The wave progress bar: 30 cells, "█" blended from #5A56E0 to #EE6FF8 in
// CIELUV across the whole bar, "░" in #606060, no percentage.
ui::ProgressBar new_wave_progress();
inline constexpr int kWaveProgressWidth = 30;
// The footer help: keys in value_style, descriptions and separators in
// muted_style, the ellipsis in the widget's own style.
ui::Help new_help();

// The four text fields, with their placeholders, start prompts, limits and
// echo; their text in value_style, the placeholder in muted_style.
ui::TextInput new_server_input();
ui::TextInput new_username_input();
ui::TextInput new_password_input();
ui::TextInput new_url_input();
inline constexpr std::string_view kServerPlaceholder = "http://localhost:8080";
inline constexpr std::string_view kUrlPlaceholder = "ws://localhost:8080/ws";

// The prompts that follow the sign-in steps: the field being filled, a field
// not reached yet, a completed field.
void set_prompt_active(ui::TextInput& in);   // "▸ " in input_active_style
void set_prompt_pending(ui::TextInput& in);  // "▸ " in muted_style
void set_prompt_done(ui::TextInput& in);     // "✓ " in input_done_style

}  // namespace brelvox::tui
