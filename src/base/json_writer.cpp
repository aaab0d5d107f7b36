#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/json_indent.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace brelvox::json {
namespace {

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
    const DecodedRune r = decode_rune(s.substr(i));
    if (!r.valid) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
}

// Copies one string token of pre-encoded JSON (quotes included, escapes kept
// as written), with the writer's HTML-safe escapes and UTF-8 repair when
// `escape` is set, else byte for byte. Returns the index after the closing
// quote.
std::size_t copy_raw_string(std::string& out, std::string_view s, std::size_t i, bool escape) {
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
    if (!escape) {
      out += static_cast<char>(c);
      ++i;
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
    const DecodedRune r = decode_rune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return i;
}

// Appends valid JSON text re-indented (or compacted) as if written at `depth`.
void append_reindented(std::string& out, std::string_view text, std::size_t depth, bool indent, bool escape) {
  auto newline = [&] {
    if (!indent) return;
    out += '\n';
    out.append(2 * depth, ' ');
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
        i = copy_raw_string(out, text, i, escape);
        continue;
      case '{':
      case '[': {
        std::size_t next = skip_ws(text, i + 1);
        if (next < n && text[next] == (c == '{' ? '}' : ']')) {
          out += c;
          out += text[next];
          i = next + 1;
          continue;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += indent ? ": " : ":";
        break;
      default:
        out += c;
    }
    ++i;
  }
}

}  // namespace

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

namespace {
constexpr std::size_t kSpillBytes = 8192;
}  // namespace

Writer::Writer(bool indent) : indent_(indent) {}

Writer::Writer(Sink sink) : indent_(false), sink_(std::move(sink)) {}

Writer& Writer::spill() {
  if (sink_ && out_.size() >= kSpillBytes) {
    sink_(out_);
    out_.clear();
  }
  return *this;
}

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
  return spill();
}

Writer& Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline_indent();
  out_ += '}';
  return spill();
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Level{false});
  return spill();
}

Writer& Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().object && !after_key_);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline_indent();
  out_ += ']';
  return spill();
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
  return spill();
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += '"';
  append_escaped(out_, s);
  out_ += '"';
  return spill();
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return spill();
}

Writer& Writer::uinteger(std::uint64_t v) {
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return spill();
}

Writer& Writer::number(double v) {
  before_value();
  out_ += format_float(v);
  return spill();
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return spill();
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return spill();
}

Writer& Writer::raw(std::string_view text) {
  if (!valid_value(text)) return null();
  before_value();
  append_reindented(out_, text, stack_.size(), indent_, true);
  return spill();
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
  if (sink_) {
    if (!out.empty()) sink_(out);
    out.clear();
  }
  stack_.clear();
  after_key_ = false;
  return out;
}

std::string dump(const Value& v, bool indent) {
  Writer w(indent);
  w.value(v);
  return w.take();
}

std::string indent_source(std::string_view text) {
  if (!valid_value(text)) return std::string(text);
  std::string out;
  append_reindented(out, text, 0, true, false);
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s);
  out += '"';
  return out;
}

void write_sorted(Writer& w, const Value& v) {
  if (v.is_object()) {
    std::vector<const Value::object_t::value_type*> members;
    members.reserve(v.size());
    for (const auto& kv : v.get_ref<const Value::object_t&>()) members.push_back(&kv);
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* kv : members) {
      w.key(kv->first);
      write_sorted(w, kv->second);
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& e : v) write_sorted(w, e);
    w.end_array();
  } else {
    w.value(v);
  }
}

}  // namespace brelvox::json
