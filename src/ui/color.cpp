#include "ui/color.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace brelvox::ui {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// COLORFGBG is "fg;bg" (rxvt also writes "fg;default;bg"). The 16 base colours
// 7 and 9..15 are light; the rest, and anything unreadable, dark.
bool dark_from_colorfgbg(std::string_view v) {
  const auto semi = v.rfind(';');
  if (semi == std::string_view::npos) return true;
  const std::string_view bg = v.substr(semi + 1);
  int n = -1;
  const auto [end, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), n);
  if (ec != std::errc() || end != bg.data() + bg.size()) return true;
  return !(n == 7 || (n >= 9 && n <= 15));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint8_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

int cube_step(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

int distance2(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// Encoded default profile: 0 = not detected yet.
std::atomic<std::uint8_t> g_default{0};

std::uint8_t encode(ColorProfile p) {
  return static_cast<std::uint8_t>(0x80 | (p.dark_background ? 0x10 : 0) | static_cast<std::uint8_t>(p.level));
}

ColorProfile decode(std::uint8_t v) {
  return ColorProfile{static_cast<ColorLevel>(v & 0x0F), (v & 0x10) != 0};
}

}  // namespace

TerminalEnv TerminalEnv::current(int fd) {
  TerminalEnv e;
  e.is_terminal = ::isatty(fd) == 1;
  e.no_color = env_text("NO_COLOR");
  e.term = env_text("TERM");
  e.colorterm = env_text("COLORTERM");
  e.term_program = env_text("TERM_PROGRAM");
  e.colorfgbg = env_text("COLORFGBG");
  return e;
}

ColorProfile detect_profile(const TerminalEnv& env) {
  if (!env.is_terminal || !env.no_color.empty()) return ColorProfile::none();
  const std::string term = to_lower_ascii(env.term);
  if (term == "dumb") return ColorProfile::none();
  const bool dark = dark_from_colorfgbg(env.colorfgbg);
  const std::string colorterm = to_lower_ascii(env.colorterm);
  if (colorterm == "truecolor" || colorterm == "24bit") {
    // GNU screen passes COLORTERM through but cannot draw 24-bit colour;
    // tmux sets TERM=screen* too and can.
    if (starts_with(term, "screen") && env.term_program != "tmux") return ColorProfile::ansi256(dark);
    return ColorProfile::true_color(dark);
  }
  if (term == "xterm-kitty" || term == "wezterm" || term == "xterm-ghostty" || term == "alacritty" ||
      term == "foot" || contains(term, "truecolor") || contains(term, "24bit") || contains(term, "direct")) {
    return ColorProfile::true_color(dark);
  }
  return ColorProfile::ansi256(dark);
}

ColorProfile default_profile() {
  std::uint8_t v = g_default.load(std::memory_order_acquire);
  if (v == 0) {
    const ColorProfile p = detect_profile(TerminalEnv::current(STDOUT_FILENO));
    std::uint8_t expected = 0;
    // Another thread may have set or detected one meanwhile: theirs wins.
    if (g_default.compare_exchange_strong(expected, encode(p), std::memory_order_acq_rel)) return p;
    v = expected;
  }
  return decode(v);
}

void set_default_profile(ColorProfile p) { g_default.store(encode(p), std::memory_order_release); }

std::optional<Rgb> parse_hex(std::string_view s) {
  if (s.empty() || s[0] != '#') return std::nullopt;
  s.remove_prefix(1);
  int d[6];
  if (s.size() != 6 && s.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    d[i] = hex_digit(s[i]);
    if (d[i] < 0) return std::nullopt;
  }
  if (s.size() == 3) {
    return Rgb{static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
               static_cast<std::uint8_t>(d[2] * 17)};
  }
  return Rgb{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
             static_cast<std::uint8_t>(d[4] * 16 + d[5])};
}

std::string to_hex(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

Rgb palette_rgb(std::uint8_t index) {
  static constexpr Rgb kBase[16] = {
      {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},   {0, 0, 128},   {128, 0, 128},
      {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0},  {0, 255, 0},   {255, 255, 0},
      {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
  };
  if (index < 16) return kBase[index];
  if (index < 232) {
    const int i = index - 16;
    return Rgb{kCubeLevels[i / 36], kCubeLevels[(i / 6) % 6], kCubeLevels[i % 6]};
  }
  const auto g = static_cast<std::uint8_t>(8 + 10 * (index - 232));
  return Rgb{g, g, g};
}

std::uint8_t nearest_palette_index(Rgb c) {
  const int qr = cube_step(c.r), qg = cube_step(c.g), qb = cube_step(c.b);
  const Rgb cube{kCubeLevels[qr], kCubeLevels[qg], kCubeLevels[qb]};
  const int cube_index = 16 + 36 * qr + 6 * qg + qb;
  const int avg = (c.r + c.g + c.b) / 3;
  const int grey_step = avg > 238 ? 23 : (avg < 3 ? 0 : (avg - 3) / 10);
  const auto gv = static_cast<std::uint8_t>(8 + 10 * grey_step);
  const Rgb grey{gv, gv, gv};
  if (distance2(c, grey) < distance2(c, cube)) return static_cast<std::uint8_t>(232 + grey_step);
  return static_cast<std::uint8_t>(cube_index);
}

Color::Value Color::parse(std::string_view text) {
  Value v;
  if (text.empty()) return v;
  if (text[0] == '#') {
    if (auto rgb = parse_hex(text)) {
      v.kind = Kind::Rgb;
      v.rgb = *rgb;
    }
    return v;
  }
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size() && n <= 255) {
    v.kind = Kind::Index;
    v.index = static_cast<std::uint8_t>(n);
  }
  return v;
}

Color::Color(std::string_view text) : light_(parse(text)), dark_(light_) {}

Color Color::adaptive(std::string_view light, std::string_view dark) {
  Color c;
  c.light_ = parse(light);
  c.dark_ = parse(dark);
  return c;
}

Color Color::rgb(Rgb c) {
  Color out;
  out.light_ = Value{Kind::Rgb, 0, c};
  out.dark_ = out.light_;
  return out;
}

Color Color::index(std::uint8_t i) {
  Color out;
  out.light_ = Value{Kind::Index, i, {}};
  out.dark_ = out.light_;
  return out;
}

std::string Color::sgr(const ColorProfile& p, bool background) const {
  if (!p.has_color()) return {};
  const Value& v = p.dark_background ? dark_ : light_;
  switch (v.kind) {
    case Kind::None:
      return {};
    case Kind::Index:
      // The 16 base colours as their own codes, which every terminal knows.
      if (v.index < 8) return fmt::format("{}", (background ? 40 : 30) + v.index);
      if (v.index < 16) return fmt::format("{}", (background ? 100 : 90) + v.index - 8);
      return fmt::format("{};5;{}", background ? 48 : 38, v.index);
    case Kind::Rgb:
      if (p.level == ColorLevel::TrueColor) {
        return fmt::format("{};2;{};{};{}", background ? 48 : 38, v.rgb.r, v.rgb.g, v.rgb.b);
      }
      return fmt::format("{};5;{}", background ? 48 : 38, nearest_palette_index(v.rgb));
  }
  return {};
}

}  // namespace brelvox::ui
