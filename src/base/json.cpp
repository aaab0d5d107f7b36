#include "base/json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

namespace brelvox::json {
namespace {

// Go's encoding/json refuses deeper nesting with the same limit.
constexpr int kMaxDepth = 10000;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Go's utf8.DecodeRune: the code point and its length, or -1 and length 1
// for a byte that does not start a valid, complete, shortest-form sequence.
struct Rune {
  std::int32_t cp;
  std::size_t size;
};
Rune decode_rune(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  std::int32_t cp = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  if (s.size() - i < need) return {-1, 1};
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return {-1, 1};
  cp = (cp << 6) | (c1 & 0x3F);
  for (std::size_t k = 2; k < need; ++k) {
    const auto ck = static_cast<unsigned char>(s[i + k]);
    if (ck < 0x80 || ck > 0xBF) return {-1, 1};
    cp = (cp << 6) | (ck & 0x3F);
  }
  return {cp, need};
}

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

// Input as nlohmann can take it. Go's decoder reads invalid UTF-8 and
// unpaired surrogate escapes in strings as U+FFFD where nlohmann refuses the
// document; we rewrite them first so that such text reads the Go way. Nesting
// deeper than kMaxDepth is refused up front so that no recursive code (ours
// or a caller's dump) meets it.
struct Prepared {
  std::string fixed;  // the rewritten text when changed
  bool changed = false;
  bool too_deep = false;
};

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
      Rune r = decode_rune(s, i);
      if (r.cp < 0) replace(i, i + 1, kReplacementUtf8);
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

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string library_message(const char* what) {
  std::string_view w(what);
  if (w.starts_with("[json.exception.")) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

Error at(std::string_view path, std::string_view msg) { return read_error(path, msg); }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// A Go-%q-like quoting of a member name for error texts.
std::string quote_name(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = decode_rune(s, i);
      if (r.cp >= 0) {
        out.append(s.substr(i, r.size));
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      i += r.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Go's encoding/json float form: shortest round-trip digits, plain notation
// for magnitudes in [1e-6, 1e21), otherwise exponent form with "e-07"
// shortened to "e-7".
std::string format_float(double v) {
  if (!std::isfinite(v)) return "null";
  const double a = std::fabs(v);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

// The body of a JSON string (no quotes) the Go way, HTML-safe.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t start = 0;  // first byte not yet copied
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    if (r.cp < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
}

// Copies one string token of pre-encoded JSON (quotes included, escapes kept
// as written) with the writer's HTML-safe escapes and UTF-8 repair. Returns
// the index after the closing quote.
std::size_t copy_raw_string(std::string& out, std::string_view s, std::size_t i) {
  out += '"';
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += '"';
      return i + 1;
    }
    if (c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    Rune r = decode_rune(s, i);
    if (r.cp < 0) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return i;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// Index after the closing quote of the string starting at s[i], or npos.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// Index after the value starting at s[i], found by brackets and quotes
// alone (validation comes after), or npos when it does not end.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      const char d = s[j];
      if (d == '"') {
        j = string_end(s, j);
        if (j == std::string_view::npos) return j;
        --j;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t j = i;
  while (j < s.size() && !is_ws(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':' &&
         s[j] != '"' && s[j] != '[' && s[j] != '{') {
    ++j;
  }
  return j;
}

// Whether text is exactly one JSON value (white space around allowed), read
// with the same leniency as parse().
bool valid_value(std::string_view text) {
  Prepared p = prepare(text);
  if (p.too_deep) return false;
  std::string_view src = p.changed ? std::string_view(p.fixed) : text;
  try {
    return Value::accept(src.begin(), src.end());
  } catch (const std::exception&) {
    return false;
  }
}

Error scan_error(std::size_t offset, std::string_view what) {
  return Error(fmt::format("invalid JSON at offset {}: {}", offset, what));
}

// Splits the container at the start of text into value spans (and, for
// objects, names).
template <class OnMember>
Status scan_container(std::string_view text, char open, OnMember&& on_member) {
  if (text.size() > kDefaultMaxBytes) {
    return failf("JSON document of {} bytes exceeds the limit of {} bytes", text.size(), kDefaultMaxBytes);
  }
  const bool object = open == '{';
  const char close = object ? '}' : ']';
  std::size_t i = skip_ws(text, 0);
  if (i >= text.size() || text[i] != open) {
    return fail(scan_error(i, object ? "expected object" : "expected array"));
  }
  i = skip_ws(text, i + 1);
  if (i < text.size() && text[i] == close) {
    ++i;
  } else {
    for (;;) {
      std::string name;
      if (object) {
        if (i >= text.size() || text[i] != '"') return fail(scan_error(i, "expected member name"));
        std::size_t end = string_end(text, i);
        if (end == std::string_view::npos) return fail(scan_error(i, "unterminated string"));
        auto decoded = parse(text.substr(i, end - i));
        if (!decoded || !decoded->is_string()) return fail(scan_error(i, "invalid member name"));
        name = decoded->get_ref<const std::string&>();
        i = skip_ws(text, end);
        if (i >= text.size() || text[i] != ':') return fail(scan_error(i, "expected ':'"));
        i = skip_ws(text, i + 1);
      }
      std::size_t end = value_end(text, i);
      if (end == std::string_view::npos || end == i) return fail(scan_error(i, "expected value"));
      std::string_view raw = text.substr(i, end - i);
      if (!valid_value(raw)) return fail(scan_error(i, "invalid value"));
      on_member(std::move(name), raw);
      i = skip_ws(text, end);
      if (i < text.size() && text[i] == ',') {
        i = skip_ws(text, i + 1);
        continue;
      }
      if (i < text.size() && text[i] == close) {
        ++i;
        break;
      }
      return fail(scan_error(i, object ? "expected ',' or '}'" : "expected ',' or ']'"));
    }
  }
  i = skip_ws(text, i);
  if (i != text.size()) return fail(scan_error(i, "data after the top-level value"));
  return {};
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return failf("JSON document of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes);
  }
  Prepared p = prepare(text);
  if (p.too_deep) return failf("JSON nesting exceeds {} levels", kMaxDepth);
  std::string_view src = p.changed ? std::string_view(p.fixed) : text;
  try {
    return Value::parse(src.begin(), src.end());
  } catch (const Value::exception& e) {
    return fail(Error(library_message(e.what())));
  } catch (const std::exception& e) {
    return fail(Error(std::string("parse JSON: ") + e.what()));
  }
}

Result<Value> parse_first(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return parse(text, max_bytes);
  const std::size_t start = skip_ws(text, 0);
  const std::size_t end = value_end(text, start);
  // A value that does not end is left to parse() to describe.
  if (end == std::string_view::npos) return parse(text, max_bytes);
  return parse(text.substr(0, end), max_bytes);
}

Error read_error(std::string_view path, std::string_view msg) {
  std::string text = path.empty() ? std::string(msg) : fmt::format("{}: {}", path, msg);
  return Error::with_detail(std::move(text), ReadFault{std::string(path)});
}

std::string index_path(std::string_view path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// ---- reading ----

Result<ObjectReader> ObjectReader::open(const Value& v, std::string path, Mode mode) {
  if (v.is_null()) return ObjectReader(nullptr, std::move(path), mode);
  if (!v.is_object()) return fail(at(path, "expected object"));
  return ObjectReader(&v, std::move(path), mode);
}

const Value* ObjectReader::find(std::string_view name) {
  std::string low = lower(name);
  bool known = false;
  for (const auto& a : asked_) {
    if (a == low) {
      known = true;
      break;
    }
  }
  if (!known) asked_.push_back(std::move(low));
  if (!obj_) return nullptr;
  if (mode_ == Mode::LastWins) {
    const Value* last = nullptr;
    for (const auto& [k, v] : obj_->get_ref<const Value::object_t&>()) {
      if (equal_fold(k, name)) last = &v;
    }
    return last && !last->is_null() ? last : nullptr;
  }
  const Value* folded = nullptr;
  for (const auto& [k, v] : obj_->get_ref<const Value::object_t&>()) {
    if (v.is_null()) continue;
    if (k == name) return &v;
    if (equal_fold(k, name)) folded = &v;
  }
  return folded;
}

std::string ObjectReader::member_path(std::string_view name) const {
  if (path_.empty()) return std::string(name);
  return fmt::format("{}.{}", path_, name);
}

Status ObjectReader::finish() const {
  if (mode_ != Mode::Strict || !obj_) return {};
  for (const auto& [k, v] : obj_->get_ref<const Value::object_t&>()) {
    bool known = false;
    for (const auto& a : asked_) {
      if (equal_fold(k, a)) {
        known = true;
        break;
      }
    }
    if (!known) return fail(at(path_, "unknown field " + quote_name(k)));
  }
  return {};
}

namespace {

// A get_with step: converts the member's value and stores it; `out` stays
// as it was when the conversion fails.
template <class T, class Convert>
auto store(T& out, Convert convert) {
  return [&out, convert](const Value& v, const std::string& path) -> Status {
    auto r = convert(v, path);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  };
}

Result<int> as_int(const Value& v, const std::string& path) {
  auto r = as_int64(v, path);
  if (!r) return fail(r.error());
  if (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max()) {
    return fail(at(path, fmt::format("integer {} out of range", *r)));
  }
  return static_cast<int>(*r);
}

}  // namespace

Status ObjectReader::get(std::string_view name, std::string& out) { return get_with(name, store(out, as_string)); }
Status ObjectReader::get(std::string_view name, bool& out) { return get_with(name, store(out, as_bool)); }
Status ObjectReader::get(std::string_view name, std::int64_t& out) { return get_with(name, store(out, as_int64)); }
Status ObjectReader::get(std::string_view name, std::uint64_t& out) { return get_with(name, store(out, as_uint64)); }
Status ObjectReader::get(std::string_view name, int& out) { return get_with(name, store(out, as_int)); }
Status ObjectReader::get(std::string_view name, double& out) { return get_with(name, store(out, as_double)); }

Status ObjectReader::get(std::string_view name, std::vector<std::string>& out) {
  const Value* v = find(name);
  if (!v) return {};
  std::string path = member_path(name);
  if (!v->is_array()) return fail(at(path, "expected array"));
  std::vector<std::string> list;
  list.reserve(v->size());
  std::size_t i = 0;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else {
      auto r = as_string(e, index_path(path, i));
      if (!r) return fail(r.error());
      list.push_back(std::move(*r));
    }
    ++i;
  }
  out = std::move(list);
  return {};
}

Status ObjectReader::get(std::string_view name, std::map<std::string, std::string>& out) {
  const Value* v = find(name);
  if (!v) return {};
  std::string path = member_path(name);
  if (!v->is_object()) return fail(at(path, "expected object"));
  std::map<std::string, std::string> add;
  for (const auto& [k, e] : v->get_ref<const Value::object_t&>()) {
    if (e.is_null()) {
      add[k];
      continue;
    }
    auto r = as_string(e, fmt::format("{}.{}", path, k));
    if (!r) return fail(r.error());
    add[k] = std::move(*r);
  }
  for (auto& [k, e] : add) out[k] = std::move(e);
  return {};
}

Status ObjectReader::get(std::string_view name, std::map<std::string, std::int64_t>& out) {
  const Value* v = find(name);
  if (!v) return {};
  std::string path = member_path(name);
  if (!v->is_object()) return fail(at(path, "expected object"));
  std::map<std::string, std::int64_t> add;
  for (const auto& [k, e] : v->get_ref<const Value::object_t&>()) {
    if (e.is_null()) {
      add[k];
      continue;
    }
    auto r = as_int64(e, fmt::format("{}.{}", path, k));
    if (!r) return fail(r.error());
    add[k] = *r;
  }
  for (auto& [k, e] : add) out[k] = e;
  return {};
}

Result<std::string> as_string(const Value& v, const std::string& path) {
  if (!v.is_string()) return fail(at(path, "expected string"));
  return v.get_ref<const std::string&>();
}

Result<std::int64_t> as_int64(const Value& v, const std::string& path) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(at(path, fmt::format("integer {} out of range", u)));
      }
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_float:
      return fail(at(path, "expected integer, got " + format_float(v.get<double>())));
    default:
      return fail(at(path, "expected integer"));
  }
}

Result<std::uint64_t> as_uint64(const Value& v, const std::string& path) {
  switch (v.type()) {
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i < 0) return fail(at(path, fmt::format("integer {} out of range", i)));
      return static_cast<std::uint64_t>(i);
    }
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Value::value_t::number_float:
      return fail(at(path, "expected integer, got " + format_float(v.get<double>())));
    default:
      return fail(at(path, "expected integer"));
  }
}

Result<double> as_double(const Value& v, const std::string& path) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return v.get<double>();
    default:
      return fail(at(path, "expected number"));
  }
}

Result<bool> as_bool(const Value& v, const std::string& path) {
  if (!v.is_boolean()) return fail(at(path, "expected boolean"));
  return v.get<bool>();
}

// ---- raw scanning ----

Result<std::vector<RawMember>> scan_members(std::string_view object_text) {
  std::vector<RawMember> members;
  auto st = scan_container(object_text, '{', [&](std::string name, std::string_view raw) {
    members.push_back(RawMember{std::move(name), raw});
  });
  if (!st) return fail(st.error());
  return members;
}

Result<std::vector<std::string_view>> scan_elements(std::string_view array_text) {
  std::vector<std::string_view> elements;
  auto st = scan_container(array_text, '[', [&](std::string, std::string_view raw) { elements.push_back(raw); });
  if (!st) return fail(st.error());
  return elements;
}

// ---- writing ----

Writer::Writer(bool indent) : indent_(indent) {}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  assert(!level.object && "a key is due");
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (indent_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Level{true});
  return *this;
}

Writer& Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().object && !after_key_);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Level& level = stack_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (indent_) newline_indent();
  out_ += '"';
  append_escaped(out_, k);
  out_ += indent_ ? "\": " : "\":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += '"';
  append_escaped(out_, s);
  out_ += '"';
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double v) {
  before_value();
  out_ += format_float(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view text) {
  if (!valid_value(text)) return null();
  before_value();
  std::size_t depth = stack_.size();
  auto newline = [&] {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * depth, ' ');
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (is_ws(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        i = copy_raw_string(out_, text, i);
        continue;
      case '{':
      case '[': {
        std::size_t next = skip_ws(text, i + 1);
        if (next < n && text[next] == (c == '{' ? '}' : ']')) {
          out_ += c;
          out_ += text[next];
          i = next + 1;
          continue;
        }
        out_ += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out_ += c;
        break;
      case ',':
        out_ += ',';
        newline();
        break;
      case ':':
        out_ += indent_ ? ": " : ":";
        break;
      default:
        out_ += c;
    }
    ++i;
  }
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      return null();
    case Value::value_t::boolean:
      return boolean(v.get<bool>());
    case Value::value_t::number_integer:
      return integer(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return uinteger(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return number(v.get<double>());
    case Value::value_t::string:
      return string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(e);
      }
      return end_object();
  }
  return null();
}

std::string Writer::take() {
  assert(stack_.empty() && !after_key_);
  std::string out = std::move(out_);
  if (indent_ && !out.empty()) out += '\n';
  out_.clear();
  stack_.clear();
  after_key_ = false;
  return out;
}

std::string dump(const Value& v, bool indent) {
  Writer w(indent);
  w.value(v);
  return w.take();
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s);
  out += '"';
  return out;
}

}  // namespace brelvox::json
