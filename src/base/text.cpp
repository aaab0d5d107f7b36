#include "base/text.h"

#include <utf8proc.h>

namespace brelvox {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

namespace {

// What a lead byte promises: the sequence's length (0: it cannot start one)
// and the range its second byte must fall in, which rules out over-long
// forms, surrogates and code points beyond U+10FFFF.
struct Lead {
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
  return {0};
}

bool continues(const Lead& lead, std::size_t i, unsigned char b) {
  return i == 1 ? (b >= lead.lo && b <= lead.hi) : (b >= 0x80 && b <= 0xBF);
}

}  // namespace

DecodedRune decode_rune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kReplacement, 1, false};
  const Lead lead = lead_of(b0);
  if (lead.size == 0 || s.size() < lead.size) return bad;
  char32_t r = b0 & (lead.size == 2 ? 0x1F : lead.size == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < lead.size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!continues(lead, i, b)) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, lead.size, true};
}

bool full_rune(std::string_view s) {
  if (s.empty()) return false;
  const Lead lead = lead_of(static_cast<unsigned char>(s[0]));
  if (lead.size == 0 || s.size() >= lead.size) return true;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!continues(lead, i, static_cast<unsigned char>(s[i]))) return true;
  }
  return false;
}

void append_utf8(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    if (!d.valid || !is_space(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const DecodedRune d = decode_rune(s.substr(start));
    if (!d.valid || start + d.size != s.size() || !is_space(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string lower_initial(std::string_view s) {
  std::string out(s);
  const bool acronym = out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z';
  if (!out.empty() && !acronym) out[0] = lower(out[0]);
  return out;
}

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {  // the common case, without a table look-up
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = decode_rune(s);
    if (!d.valid) {
      out.push_back(s.front());
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool contains_fold_ascii(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equal_fold_ascii(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string to_valid_utf8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    if (!d.valid) {
      if (!in_invalid) out += replacement;
      in_invalid = true;
    } else {
      out.append(s.substr(0, d.size));
      in_invalid = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  std::size_t i = 0;
  // Skips a string-type sequence body (OSC, DCS, ...) up to BEL or ST.
  auto skip_string = [&] {
    while (i < s.size()) {
      const char c = s[i];
      if (c == '\a') {
        ++i;
        return;
      }
      if (c == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
        i += 2;
        return;
      }
      if (c == '\xc2' && i + 1 < s.size() && s[i + 1] == '\x9c') {  // U+009C, 8-bit ST
        i += 2;
        return;
      }
      ++i;
    }
  };
  auto skip_csi = [&] {
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i++]);
      if (c >= 0x40 && c <= 0x7E) return;
    }
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\x1b') {
      ++i;
      if (i >= s.size()) break;
      const char k = s[i++];
      if (k == '[') {
        skip_csi();
      } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
        skip_string();
      } else {
        // nF sequences: intermediates, then one final byte (already taken
        // when k itself is final).
        if (k >= 0x20 && k <= 0x2F) {
          while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
          if (i < s.size()) ++i;
        }
      }
      continue;
    }
    const DecodedRune d = decode_rune(s.substr(i));
    i += d.size;
    if (!d.valid) {
      width += 1;
      continue;
    }
    if (d.rune == 0x9B) {  // 8-bit CSI
      skip_csi();
      continue;
    }
    if (d.rune == 0x9D || d.rune == 0x90) {  // 8-bit OSC, DCS
      skip_string();
      continue;
    }
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.rune));
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

std::string truncate_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, max));
  out += "...";
  return out;
}

bool has_ascii_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace brelvox
