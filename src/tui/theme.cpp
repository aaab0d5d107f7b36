#include "tui/theme.h"

namespace brelvox::tui {

namespace {

struct Styles {
  ui::Style title, phase, status_ok, error, key, value, timer, muted, box, spinner, input_label, input_active,
      input_done, link;
};

const Styles& styles() {
  static const Styles s = [] {
    const Theme& t = default_theme();
    Styles out;
    out.title = ui::Style().bold().foreground(t.on_primary.color()).background(t.primary.color()).padding(0, 1);
    out.phase = ui::Style().bold().foreground(t.secondary.color());
    out.status_ok = ui::Style().foreground(t.success.color());
    out.error = ui::Style().bold().foreground(t.error.color());
    out.key = ui::Style().foreground(t.subtle.color());
    out.value = ui::Style().bold().foreground(t.text.color());
    out.timer = ui::Style().bold().foreground(t.warn.color());
    out.muted = ui::Style().foreground(t.muted.color());
    out.box = ui::Style().border(ui::rounded_border()).border_foreground(t.primary.color()).padding(1, 2);
    out.spinner = ui::Style().foreground(t.primary.color());
    out.input_label = ui::Style().bold().foreground(t.text.color());
    out.input_active = ui::Style().foreground(t.primary.color());
    out.input_done = ui::Style().foreground(t.success.color());
    out.link = ui::Style().foreground(t.link.color()).underline();
    return out;
  }();
  return s;
}

constexpr std::string_view kPromptArrow = "▸ ";
constexpr std::string_view kPromptDone = "✓ ";

ui::TextInput field(std::string_view placeholder, int limit) {
  ui::TextInput in;
  in.placeholder = std::string(placeholder);
  in.char_limit = limit;
  in.text_style = value_style();
  in.placeholder_style = muted_style();
  return in;
}

}  // namespace

const Theme& default_theme() {
  static const Theme t{
      .primary = {"#6F42C1", "#7D56F4"},
      .secondary = {"#2A6FB0", "#5B9BD5"},
      .success = {"#047857", "#04B575"},
      .warn = {"#B45309", "#FFBF00"},
      .error = {"#DC2626", "#FF4C4C"},
      .muted = {"#6B7280", "#666666"},
      .subtle = {"#6B7280", "#999999"},
      .text = {"#111111", "#FFFFFF"},
      .link = {"#0369A1", "#00BFFF"},
      .on_primary = {"#FFFFFF", "#FFFFFF"},
  };
  return t;
}

const ui::Style& title_style() { return styles().title; }
const ui::Style& phase_style() { return styles().phase; }
const ui::Style& status_ok_style() { return styles().status_ok; }
const ui::Style& error_style() { return styles().error; }
const ui::Style& key_style() { return styles().key; }
const ui::Style& value_style() { return styles().value; }
const ui::Style& timer_style() { return styles().timer; }
const ui::Style& muted_style() { return styles().muted; }
const ui::Style& box_style() { return styles().box; }
const ui::Style& spinner_style() { return styles().spinner; }
const ui::Style& input_label_style() { return styles().input_label; }
const ui::Style& input_active_style() { return styles().input_active; }
const ui::Style& input_done_style() { return styles().input_done; }
const ui::Style& link_style() { return styles().link; }

ui::Style chip_style(const ui::Color& background) {
  return ui::Style().bold().foreground(default_theme().on_primary.color()).background(background).padding(0, 1);
}

ui::Spinner new_spinner() { return ui::Spinner(ui::dot_frames(), spinner_style()); }

ui::ProgressBar new_wave_progress() {
  ui::ProgressBar bar;
  bar.width = kWaveProgressWidth;
  bar.full = "█";
  bar.empty = "░";
  bar.empty_color = ui::Color("#606060");
  bar.show_percentage = false;
  bar.set_gradient(*ui::parse_hex("#5A56E0"), *ui::parse_hex("#EE6FF8"));
  return bar;
}

ui::Help new_help() {
  ui::Help h;
  h.short_key_style = h.full_key_style = value_style();
  h.short_desc_style = h.full_desc_style = muted_style();
  h.short_separator_style = h.full_separator_style = muted_style();
  h.short_separator = " • ";
  h.full_separator = "    ";
  h.ellipsis = "…";
  return h;
}

void set_prompt_active(ui::TextInput& in) {
  in.prompt = std::string(kPromptArrow);
  in.prompt_style = input_active_style();
}

void set_prompt_pending(ui::TextInput& in) {
  in.prompt = std::string(kPromptArrow);
  in.prompt_style = muted_style();
}

void set_prompt_done(ui::TextInput& in) {
  in.prompt = std::string(kPromptDone);
  in.prompt_style = input_done_style();
}

ui::TextInput new_server_input() {
  auto in = field(kServerPlaceholder, 256);
  set_prompt_active(in);
  return in;
}

ui::TextInput new_username_input() {
  auto in = field("username", 64);
  set_prompt_pending(in);
  return in;
}

ui::TextInput new_password_input() {
  auto in = field("password", 128);
  set_prompt_pending(in);
  in.echo = ui::EchoMode::Password;
  in.echo_char = "*";
  return in;
}

ui::TextInput new_url_input() {
  auto in = field(kUrlPlaceholder, 256);
  set_prompt_active(in);
  return in;
}

}  // namespace brelvox::tui
