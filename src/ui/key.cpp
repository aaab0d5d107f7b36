#include "ui/key.h"

#include <array>
#include <optional>
#include <utility>

#include "base/text.h"

namespace brelvox::ui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

struct NamedKey {
  KeyType type;
  std::string_view name;
};

constexpr std::array<NamedKey, 16> kNamed{{
    {KeyType::Space, "space"},
    {KeyType::Enter, "enter"},
    {KeyType::Tab, "tab"},
    {KeyType::Backspace, "backspace"},
    {KeyType::Delete, "delete"},
    {KeyType::Insert, "insert"},
    {KeyType::Esc, "esc"},
    {KeyType::Up, "up"},
    {KeyType::Down, "down"},
    {KeyType::Left, "left"},
    {KeyType::Right, "right"},
    {KeyType::Home, "home"},
    {KeyType::End, "end"},
    {KeyType::PgUp, "pgup"},
    {KeyType::PgDown, "pgdown"},
    {KeyType::Runes, ""},
}};

std::string_view base_name(KeyType t) {
  for (const auto& k : kNamed) {
    if (k.type == t && !k.name.empty()) return k.name;
  }
  return {};
}

KeyMsg ctrl_key(std::string_view what) {
  KeyMsg k;
  k.type = KeyType::Ctrl;
  k.text = std::string(what);
  return k;
}

KeyMsg named(KeyType t) {
  KeyMsg k;
  k.type = t;
  return k;
}

// The key of one control byte (below 0x20, or DEL).
KeyMsg control_key(unsigned char b) {
  switch (b) {
    case 0:
      return ctrl_key("@");
    case 9:
      return named(KeyType::Tab);
    case 13:
      return named(KeyType::Enter);
    case 27:
      return named(KeyType::Esc);
    case 28:
      return ctrl_key("\\");
    case 29:
      return ctrl_key("]");
    case 30:
      return ctrl_key("^");
    case 31:
      return ctrl_key("_");
    case 127:
      return named(KeyType::Backspace);
    default:
      return ctrl_key(std::string(1, static_cast<char>('a' + b - 1)));
  }
}

void apply_modifiers(KeyMsg& k, int mod) {
  // xterm encodes modifiers as 1 + bits: shift 1, alt 2, ctrl 4.
  if (mod < 2) return;
  int bits = mod - 1;
  k.shift = (bits & 1) != 0;
  k.alt = (bits & 2) != 0;
  k.ctrl = (bits & 4) != 0;
}

// Splits CSI parameters "a;b" into numbers (missing ones 0).
std::array<int, 2> csi_numbers(std::string_view params) {
  std::array<int, 2> out{0, 0};
  std::size_t idx = 0;
  for (char c : params) {
    if (c == ';') {
      if (++idx >= out.size()) break;
    } else if (c >= '0' && c <= '9') {
      out[idx] = out[idx] * 10 + (c - '0');
      if (out[idx] > 100000) out[idx] = 100000;
    } else {
      return {-1, -1};
    }
  }
  return out;
}

std::optional<KeyMsg> csi_key(std::string_view params, char final) {
  auto nums = csi_numbers(params);
  if (nums[0] < 0) return std::nullopt;
  switch (final) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H':
    case 'F': {
      static constexpr std::pair<char, KeyType> kMap[] = {{'A', KeyType::Up},   {'B', KeyType::Down},
                                                         {'C', KeyType::Right}, {'D', KeyType::Left},
                                                         {'H', KeyType::Home},  {'F', KeyType::End}};
      KeyMsg k;
      for (auto [c, t] : kMap) {
        if (c == final) k.type = t;
      }
      apply_modifiers(k, nums[1]);
      return k;
    }
    case 'Z': {
      KeyMsg k = named(KeyType::Tab);
      k.shift = true;
      return k;
    }
    case 'P':
    case 'Q':
    case 'R':
    case 'S': {
      KeyMsg k;
      k.type = KeyType::Function;
      k.text = std::to_string(final - 'P' + 1);
      apply_modifiers(k, nums[1]);
      return k;
    }
    case '~': {
      KeyMsg k;
      switch (nums[0]) {
        case 1:
        case 7:
          k.type = KeyType::Home;
          break;
        case 4:
        case 8:
          k.type = KeyType::End;
          break;
        case 2:
          k.type = KeyType::Insert;
          break;
        case 3:
          k.type = KeyType::Delete;
          break;
        case 5:
          k.type = KeyType::PgUp;
          break;
        case 6:
          k.type = KeyType::PgDown;
          break;
        default: {
          static constexpr std::pair<int, int> kFn[] = {{11, 1}, {12, 2}, {13, 3}, {14, 4},  {15, 5},  {17, 6},
                                                        {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
          bool found = false;
          for (auto [code, fn] : kFn) {
            if (code == nums[0]) {
              k.type = KeyType::Function;
              k.text = std::to_string(fn);
              found = true;
            }
          }
          if (!found) return std::nullopt;
        }
      }
      apply_modifiers(k, nums[1]);
      return k;
    }
    default:
      return std::nullopt;  // focus reports and sequences we do not use
  }
}

enum class Step { Key, Skip, Incomplete };

struct Parsed {
  Step step;
  std::size_t length = 0;
  KeyMsg key = {};
};

// One rune or control byte at s[0] (s not empty).
Parsed parse_plain(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7F) return {Step::Key, 1, control_key(b)};
  if (b == ' ') return {Step::Key, 1, named(KeyType::Space)};
  if (!full_rune(s)) return {Step::Incomplete};
  const DecodedRune r = decode_rune(s);
  if (!r.valid) return {Step::Key, 1, KeyMsg{KeyType::Runes, "\xEF\xBF\xBD"}};
  return {Step::Key, r.size, KeyMsg{KeyType::Runes, std::string(s.substr(0, r.size))}};
}

// A key starting with ESC at s[0].
Parsed parse_escape(std::string_view s) {
  if (s.size() < 2) return {Step::Incomplete};
  char next = s[1];
  if (next == '[') {
    std::size_t j = 2;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
    std::size_t params_end = j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
    if (j >= s.size()) return {Step::Incomplete};
    auto final = static_cast<unsigned char>(s[j]);
    if (final < 0x40 || final > 0x7E) {
      // Not a sequence after all: alt+[ followed by whatever came next.
      KeyMsg k{KeyType::Runes, "["};
      k.alt = true;
      return {Step::Key, 2, k};
    }
    auto key = csi_key(s.substr(2, params_end - 2), static_cast<char>(final));
    if (!key) return {Step::Skip, j + 1};
    return {Step::Key, j + 1, *key};
  }
  if (next == 'O') {
    if (s.size() < 3) return {Step::Incomplete};
    static constexpr std::pair<char, KeyType> kMap[] = {{'A', KeyType::Up},   {'B', KeyType::Down},
                                                       {'C', KeyType::Right}, {'D', KeyType::Left},
                                                       {'H', KeyType::Home},  {'F', KeyType::End}};
    for (auto [c, t] : kMap) {
      if (c == s[2]) return {Step::Key, 3, named(t)};
    }
    if (s[2] >= 'P' && s[2] <= 'S') {
      KeyMsg k{KeyType::Function, std::to_string(s[2] - 'P' + 1)};
      return {Step::Key, 3, k};
    }
    KeyMsg k{KeyType::Runes, "O"};
    k.alt = true;
    return {Step::Key, 2, k};
  }
  if (next == '\x1b') return {Step::Key, 1, named(KeyType::Esc)};
  Parsed p = parse_plain(s.substr(1));
  if (p.step != Step::Key) return p;
  p.key.alt = true;
  p.length += 1;
  return p;
}

}  // namespace

std::string KeyMsg::str() const {
  std::string out;
  if (alt) out += "alt+";
  switch (type) {
    case KeyType::Runes:
      if (paste) {
        out += "[";
        out += text;
        out += "]";
      } else {
        out += text;
      }
      return out;
    case KeyType::Ctrl:
      out += "ctrl+";
      out += text;
      return out;
    case KeyType::Function:
      if (ctrl) out += "ctrl+";
      if (shift) out += "shift+";
      out += "f";
      out += text;
      return out;
    default:
      if (ctrl) out += "ctrl+";
      if (shift) out += "shift+";
      out += base_name(type);
      return out;
  }
}

std::string KeyMsg::inserted_text() const {
  if (alt) return {};
  if (type == KeyType::Runes) return text;
  if (type == KeyType::Space) return " ";
  return {};
}

KeyMsg key(std::string_view name) {
  KeyMsg k;
  std::string_view rest = name;
  if (rest.size() > 4 && rest.starts_with("alt+")) {
    k.alt = true;
    rest.remove_prefix(4);
  }
  // Control characters: "ctrl+" and one character that is not a named key.
  if (rest.size() == 6 && rest.starts_with("ctrl+")) {
    char c = rest[5];
    if ((c >= 'a' && c <= 'z') || c == '@' || c == '\\' || c == ']' || c == '^' || c == '_') {
      if (c == 'i') return KeyMsg{KeyType::Tab, {}, k.alt};
      if (c == 'm') return KeyMsg{KeyType::Enter, {}, k.alt};
      k.type = KeyType::Ctrl;
      k.text = std::string(1, c);
      return k;
    }
  }
  std::string_view mods = rest;
  bool ctrl = false, shift = false;
  if (mods.starts_with("ctrl+") && mods.size() > 5) {
    ctrl = true;
    mods.remove_prefix(5);
  }
  if (mods.starts_with("shift+") && mods.size() > 6) {
    shift = true;
    mods.remove_prefix(6);
  }
  for (const auto& nk : kNamed) {
    if (!nk.name.empty() && nk.name == mods) {
      k.type = nk.type;
      k.ctrl = ctrl;
      k.shift = shift;
      return k;
    }
  }
  if (mods.size() >= 2 && mods.size() <= 3 && mods[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (char c : mods.substr(1)) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + (c - '0');
    }
    if (digits && n >= 1 && n <= 12) {
      k.type = KeyType::Function;
      k.text = std::to_string(n);
      k.ctrl = ctrl;
      k.shift = shift;
      return k;
    }
  }
  k.type = KeyType::Runes;
  k.text = std::string(rest);
  return k;
}

KeyMsg paste(std::string_view text) {
  KeyMsg k{KeyType::Runes, std::string(text)};
  k.paste = true;
  return k;
}

std::chrono::milliseconds KeyParser::pending_timeout() const {
  return in_paste_ ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(50);
}

std::vector<KeyMsg> KeyParser::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyMsg> out;
  std::size_t i = 0;
  while (i < buf_.size()) {
    std::string_view s(buf_.data() + i, buf_.size() - i);
    if (in_paste_) {
      auto end = s.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep a tail that could be the start of the end marker.
        std::size_t keep = 0;
        for (std::size_t n = std::min(s.size(), kPasteEnd.size() - 1); n > 0; --n) {
          if (kPasteEnd.starts_with(s.substr(s.size() - n))) {
            keep = n;
            break;
          }
        }
        paste_.append(s.substr(0, s.size() - keep));
        i = buf_.size() - keep;
        break;
      }
      paste_.append(s.substr(0, end));
      out.push_back(paste(paste_));
      paste_.clear();
      in_paste_ = false;
      i += end + kPasteEnd.size();
      continue;
    }
    if (s.starts_with(kPasteStart)) {
      in_paste_ = true;
      i += kPasteStart.size();
      continue;
    }
    if (kPasteStart.starts_with(s) && s.size() < kPasteStart.size()) break;  // may become a paste start
    Parsed p = s[0] == '\x1b' ? parse_escape(s) : parse_plain(s);
    if (p.step == Step::Incomplete) break;
    if (p.step == Step::Key) out.push_back(std::move(p.key));
    i += p.length;
  }
  buf_.erase(0, i);
  return out;
}

std::vector<KeyMsg> KeyParser::flush() {
  std::vector<KeyMsg> out;
  if (in_paste_) {
    paste_.append(buf_);
    buf_.clear();
    out.push_back(paste(paste_));
    paste_.clear();
    in_paste_ = false;
    return out;
  }
  while (!buf_.empty()) {
    std::string_view s = buf_;
    if (s[0] == '\x1b') {
      if (s.size() == 1) {
        out.push_back(named(KeyType::Esc));
        buf_.clear();
        break;
      }
      if (s[1] == '[' || s[1] == 'O') {
        if (s.size() == 2) {
          KeyMsg k{KeyType::Runes, std::string(1, s[1])};
          k.alt = true;
          out.push_back(k);
        }
        // An unfinished sequence longer than that is noise: dropped.
        buf_.clear();
        break;
      }
    }
    // Half a character: one replacement character.
    out.push_back(KeyMsg{KeyType::Runes, "\xEF\xBF\xBD"});
    buf_.clear();
  }
  return out;
}

}  // namespace brelvox::ui
