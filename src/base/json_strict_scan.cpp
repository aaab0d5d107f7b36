#include "base/json_strict_scan.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"

namespace brelvox::json {
namespace {

using Kind = StrictScanFault::Kind;

Error fault(Kind kind, std::size_t offset, std::string text) {
  return Error::with_detail(std::move(text), StrictScanFault{kind, offset});
}

// 'x' as Go's scanner names a character in its messages.
std::string char_name(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

Error syntax(std::string_view s, std::size_t i, std::string_view context) {
  return fault(Kind::Syntax, i, fmt::format("invalid character {} {}", char_name(static_cast<unsigned char>(s[i])), context));
}

Error end_of_input(std::size_t n) { return fault(Kind::EndOfInput, n, "unexpected end of JSON input"); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string token at s[i] (a quote). Returns the index after its closing
// quote; when `decoded` is given, the unescaped text goes there (a lone
// surrogate escape reads as U+FFFD, as Go's decoder reads it).
Result<std::size_t> scan_string(std::string_view s, std::size_t i, std::string* decoded) {
  const std::size_t n = s.size();
  std::size_t j = i + 1;
  std::size_t run = j;  // start of the bytes not yet copied to `decoded`
  auto flush = [&](std::size_t to) {
    if (decoded) decoded->append(s.substr(run, to - run));
  };
  auto hex4 = [&](std::size_t at) -> Result<char32_t> {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= n) return fail(end_of_input(n));
      int d = hex_value(s[at + k]);
      if (d < 0) return fail(syntax(s, at + k, "in \\u hexadecimal character escape"));
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  };
  while (j < n) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c == '"') {
      flush(j);
      return j + 1;
    }
    if (c < 0x20) return fail(syntax(s, j, "in string literal"));
    if (c != '\\') {
      ++j;
      continue;
    }
    flush(j);
    if (j + 1 >= n) return fail(end_of_input(n));
    const char e = s[j + 1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail(syntax(s, j + 1, "in string escape code"));
    }
    if (e != 'u') {
      if (decoded) *decoded += plain;
      j += 2;
      run = j;
      continue;
    }
    auto cp = hex4(j + 2);
    if (!cp) return fail(cp.error());
    j += 6;
    char32_t rune = *cp;
    if (rune >= 0xD800 && rune <= 0xDBFF && j + 6 <= n && s[j] == '\\' && s[j + 1] == 'u') {
      auto low = hex4(j + 2);
      if (!low) return fail(low.error());
      if (*low >= 0xDC00 && *low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
        j += 6;
      } else {
        rune = 0xFFFD;  // the next escape is read on its own
      }
    } else if (rune >= 0xD800 && rune <= 0xDFFF) {
      rune = 0xFFFD;
    }
    if (decoded) append_utf8(*decoded, rune);
    run = j;
  }
  return fail(end_of_input(n));
}

// The number token at s[i]. Returns the index after it.
Result<std::size_t> scan_number(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  std::size_t j = i;
  if (s[j] == '-') {
    if (++j >= n) return fail(end_of_input(n));
    if (!is_digit(s[j])) return fail(syntax(s, j, "in numeric literal"));
  }
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < n && is_digit(s[j])) ++j;
  }
  if (j < n && s[j] == '.') {
    if (++j >= n) return fail(end_of_input(n));
    if (!is_digit(s[j])) return fail(syntax(s, j, "after decimal point in numeric literal"));
    while (j < n && is_digit(s[j])) ++j;
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    if (++j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= n) return fail(end_of_input(n));
    if (!is_digit(s[j])) return fail(syntax(s, j, "in exponent of numeric literal"));
    while (j < n && is_digit(s[j])) ++j;
  }
  return j;
}

Result<std::size_t> scan_literal(std::string_view s, std::size_t i, std::string_view word) {
  const std::size_t n = s.size();
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i + k >= n) return fail(end_of_input(n));
    if (s[i + k] != word[k]) {
      return fail(syntax(s, i + k, fmt::format("in literal {} (expecting '{}')", word, word[k])));
    }
  }
  return i + word.size();
}

}  // namespace

Status scan_strict(std::string_view s) {
  struct Frame {
    bool object;
    std::unordered_set<std::string> names;
  };
  // What the next token may be.
  enum class Want { Value, ValueOrClose, Name, NameOrClose, Colon, AfterValue };
  std::vector<Frame> stack;
  Want want = Want::Value;
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && is_ws(s[i])) ++i;
    if (i >= n) {
      if (want == Want::AfterValue && stack.empty()) return {};
      return fail(end_of_input(n));
    }
    const char c = s[i];
    switch (want) {
      case Want::Value:
      case Want::ValueOrClose: {
        if (want == Want::ValueOrClose && c == ']') {
          stack.pop_back();
          want = Want::AfterValue;
          ++i;
          break;
        }
        Result<std::size_t> end = i + 1;
        if (c == '{') {
          stack.push_back({true, {}});
          want = Want::NameOrClose;
        } else if (c == '[') {
          stack.push_back({false, {}});
          want = Want::ValueOrClose;
        } else {
          if (c == '"') {
            end = scan_string(s, i, nullptr);
          } else if (c == '-' || is_digit(c)) {
            end = scan_number(s, i);
          } else if (c == 't') {
            end = scan_literal(s, i, "true");
          } else if (c == 'f') {
            end = scan_literal(s, i, "false");
          } else if (c == 'n') {
            end = scan_literal(s, i, "null");
          } else {
            return fail(syntax(s, i, "looking for beginning of value"));
          }
          if (!end) return fail(end.error());
          want = Want::AfterValue;
        }
        i = *end;
        break;
      }
      case Want::Name:
      case Want::NameOrClose: {
        if (want == Want::NameOrClose && c == '}') {
          stack.pop_back();
          want = Want::AfterValue;
          ++i;
          break;
        }
        if (c != '"') return fail(syntax(s, i, "looking for beginning of object key string"));
        std::string name;
        auto end = scan_string(s, i, &name);
        if (!end) return fail(end.error());
        if (!stack.back().names.insert(name).second) {
          return fail(fault(Kind::DuplicateKey, i, "duplicate field " + quote(name)));
        }
        i = *end;
        want = Want::Colon;
        break;
      }
      case Want::Colon:
        if (c != ':') return fail(syntax(s, i, "after object key"));
        ++i;
        want = Want::Value;
        break;
      case Want::AfterValue: {
        if (stack.empty()) return fail(fault(Kind::Trailing, i, "trailing JSON value"));
        const bool object = stack.back().object;
        if (c == ',') {
          want = object ? Want::Name : Want::Value;
        } else if (c == (object ? '}' : ']')) {
          stack.pop_back();
        } else {
          return fail(syntax(s, i, object ? "after object key:value pair" : "after array element"));
        }
        ++i;
        break;
      }
    }
  }
}

}  // namespace brelvox::json
