#pragma once
// Terminal colours and the colour profile of an output.
//
// A Color is written as text: "" (no colour), a number of the 256-colour
// palette ("39"), or "#RRGGBB" / "#RGB". An adaptive colour carries one value
// for light and one for dark backgrounds. What a colour turns into on the wire
// depends on the ColorProfile of the output it is rendered for: nothing on a
// plain output, palette numbers on a 256-colour terminal (hex values degrade to
// the nearest palette entry), 24-bit values on a true-colour terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelvox::ui {

enum class ColorLevel : std::uint8_t {
  None,       // not a terminal, NO_COLOR, or TERM=dumb: no escape sequences at all
  Ansi256,    // the 256-colour palette
  TrueColor,  // 24-bit colour
};

struct ColorProfile {
  ColorLevel level = ColorLevel::None;
  // Chooses the dark half of adaptive colours.
  bool dark_background = true;

  static constexpr ColorProfile none() { return {ColorLevel::None, true}; }
  static constexpr ColorProfile ansi256(bool dark = true) { return {ColorLevel::Ansi256, dark}; }
  static constexpr ColorProfile true_color(bool dark = true) { return {ColorLevel::TrueColor, dark}; }

  bool has_color() const { return level != ColorLevel::None; }
  friend bool operator==(const ColorProfile&, const ColorProfile&) = default;
};

// What the profile of an output is decided from.
struct TerminalEnv {
  bool is_terminal = false;
  std::string no_color;      // NO_COLOR
  std::string term;          // TERM
  std::string colorterm;     // COLORTERM
  std::string term_program;  // TERM_PROGRAM
  std::string colorfgbg;     // COLORFGBG ("15;0": light text on black)

  // The environment of this process, for the output on file descriptor fd.
  static TerminalEnv current(int fd);
};

// None when the output is not a terminal, NO_COLOR is set and not empty, or
// TERM is "dumb"; TrueColor when COLORTERM says "truecolor"/"24bit" (not under
// a plain GNU screen) or TERM names a known true-colour terminal; else Ansi256.
// The background counts as dark unless COLORFGBG names a light one.
ColorProfile detect_profile(const TerminalEnv& env);

// The profile styles render with when none is given: detected for standard
// output on first use. Thread-safe.
ColorProfile default_profile();
void set_default_profile(ColorProfile p);

// Sets the default profile for one scope and puts the old one back (tests).
class DefaultProfileOverride {
 public:
  explicit DefaultProfileOverride(ColorProfile p) : saved_(default_profile()) { set_default_profile(p); }
  ~DefaultProfileOverride() { set_default_profile(saved_); }
  DefaultProfileOverride(const DefaultProfileOverride&) = delete;
  DefaultProfileOverride& operator=(const DefaultProfileOverride&) = delete;

 private:
  ColorProfile saved_;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#RRGGBB" or "#RGB" (either case); nothing for anything else.
std::optional<Rgb> parse_hex(std::string_view s);
// "#rrggbb".
std::string to_hex(Rgb c);
// The xterm value of a palette entry.
Rgb palette_rgb(std::uint8_t index);
// The nearest entry of the 6x6x6 cube or the grey ramp (16..255).
std::uint8_t nearest_palette_index(Rgb c);

class Color {
 public:
  // No colour.
  Color() = default;
  // "39", "#7D56F4", or "" for none. Text that is neither a palette number
  // (0..255) nor a hex value is no colour.
  Color(std::string_view text);  // NOLINT: colours are written as text on purpose
  Color(const char* text) : Color(std::string_view(text)) {}  // NOLINT
  Color(const std::string& text) : Color(std::string_view(text)) {}  // NOLINT

  static Color adaptive(std::string_view light, std::string_view dark);
  static Color rgb(Rgb c);
  static Color index(std::uint8_t i);

  // No colour in either half.
  bool is_none() const { return light_.kind == Kind::None && dark_.kind == Kind::None; }
  bool is_adaptive() const { return !(light_ == dark_); }

  // SGR parameters ("38;5;39", "48;2;125;86;244", "31") for the profile, or
  // "" when the profile has no colour or the colour is none.
  std::string sgr(const ColorProfile& p, bool background) const;

  friend bool operator==(const Color&, const Color&) = default;

 private:
  enum class Kind : std::uint8_t { None, Index, Rgb };
  struct Value {
    Kind kind = Kind::None;
    std::uint8_t index = 0;
    Rgb rgb;
    friend bool operator==(const Value&, const Value&) = default;
  };
  static Value parse(std::string_view text);

  Value light_;
  Value dark_;
};

}  // namespace brelvox::ui
