#include "base/json_repair.h"

#include "base/text.h"

namespace brelvox::json {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a number, or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hex_digit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

Prepared prepare(std::string_view s) {
  Prepared p;
  std::size_t copied = 0;
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    p.fixed.append(s.substr(copied, from - copied));
    p.fixed.append(with);
    copied = to;
    p.changed = true;
  };
  int depth = 0;
  bool in_string = false;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const DecodedRune r = decode_rune(s.substr(i));
      if (!r.valid) replace(i, i + 1, kReplacementUtf8);
      i += r.size;
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < n) {
        if (s[i + 1] == 'u') {
          int cp = hex4(s, i + 2);
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            bool paired = cp < 0xDC00 && i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u';
            if (paired) {
              int low = hex4(s, i + 8);
              paired = low >= 0xDC00 && low <= 0xDFFF;
            }
            if (paired) {
              i += 12;
            } else {
              replace(i, i + 6, "\\ufffd");
              i += 6;
            }
            continue;
          }
        }
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++depth > kMaxDepth) {
          p.too_deep = true;
          return p;
        }
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
    ++i;
  }
  if (p.changed) p.fixed.append(s.substr(copied));
  return p;
}

}  // namespace brelvox::json
