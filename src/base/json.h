#pragma once
// JSON reading rules and the one JSON writer of the program.
//
// Reading: nlohmann::ordered_json underneath, with the rules the program needs:
// member names matched exactly, else ASCII case-insensitively; null counts as
// absent; a wrong type anywhere fails the document; integers refuse fractions
// and out-of-range values; strict readers refuse unknown members; trailing
// values are refused; sizes are capped before parsing.
//
// Writing: members in the order the caller writes them; <, >, &, U+2028 and
// U+2029 escaped as \u003c and so on; invalid UTF-8 written as U+FFFD; floats
// in shortest round-trip form (66, 0.1, 1e+21); compact, or indented by two
// spaces with a trailing newline.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace brelvox::json {

using Value = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxBytes = 16u << 20;

// One whole document. Refuses input over max_bytes (before parsing), syntax
// errors and anything after the value but white space.
Result<Value> parse(std::string_view text, std::size_t max_bytes = kDefaultMaxBytes);
// The first value of the text, whatever follows it (a stream reader's view of
// an answer body). The size cap applies to the whole text.
Result<Value> parse_first(std::string_view text, std::size_t max_bytes = kDefaultMaxBytes);

// How a reader treats members: Lenient ignores members it was never asked
// for and Strict refuses them; both match names as ObjectReader::find says.
// LastWins binds a document the way Go's decoder fills a record, member by
// member in document order: unknown members are ignored, every member whose
// name equals the wanted one exactly or ASCII case-insensitively overwrites
// the earlier ones, and a null one leaves the field empty.
enum class Mode { Lenient, Strict, LastWins };

// Where a reader refused a document: the member path ("agents[2].hosts", ""
// for the document itself). Every refusal of ObjectReader, the as_*
// conversions and the field tables carries one, so a caller can tell a value
// of the wrong type from other failures without reading texts.
struct ReadFault {
  std::string path;
};
// "<path>: <msg>" (msg alone at the top), carrying a ReadFault.
Error read_error(std::string_view path, std::string_view msg);

// "agents" + 2 -> "agents[2]".
std::string index_path(std::string_view path, std::size_t index);

// Reads the members of one object. Paths in errors name the member, e.g.
// "agents[2].hosts: expected array".
//
// Name matching: null members count as absent; among the others a member
// whose name equals the wanted name exactly wins; otherwise the last member
// (in document order) whose name equals it ASCII case-insensitively, as later
// members overwrite earlier ones when Go's encoding/json decodes.
//
// The reader keeps a pointer to the value given to open(): keep it alive.
class ObjectReader {
 public:
  // v must be an object; null is read as an empty object.
  static Result<ObjectReader> open(const Value& v, std::string path = "", Mode mode = Mode::Lenient);
  // The reader would outlive a temporary value.
  static Result<ObjectReader> open(const Value&& v, std::string path = "", Mode mode = Mode::Lenient) = delete;

  // Exact name first, else ASCII case-insensitive; a null member is absent.
  // In LastWins mode: the last member matching either way, absent when that
  // one is null. Every name asked for counts as known to finish(), found or
  // not.
  const Value* find(std::string_view name);
  bool has(std::string_view name) { return find(name) != nullptr; }

  // Absent (or null) members leave `out` untouched and succeed. Integers
  // refuse fractions, exponents and values out of the target's range.
  // Lists replace `out`; null elements read as "" (as Go does). Maps are
  // merged into `out` (as Go does); null values read as "".
  Status get(std::string_view name, std::string& out);
  Status get(std::string_view name, bool& out);
  Status get(std::string_view name, std::int64_t& out);
  Status get(std::string_view name, std::uint64_t& out);
  Status get(std::string_view name, int& out);
  Status get(std::string_view name, double& out);
  Status get(std::string_view name, std::vector<std::string>& out);
  Status get(std::string_view name, std::map<std::string, std::string>& out);
  // Null values read as 0.
  Status get(std::string_view name, std::map<std::string, std::int64_t>& out);
  template <class T>
  Status get(std::string_view name, std::optional<T>& out) {
    if (!find(name)) return {};
    T v{};
    if (auto st = get(name, v); !st) return st;
    out = std::move(v);
    return {};
  }
  // A nested value read by `fn(value, path)`; absent members skip fn.
  template <class Fn>
  Status get_with(std::string_view name, Fn&& fn) {
    const Value* v = find(name);
    if (!v) return {};
    return fn(*v, member_path(name));
  }

  // Strict mode: refuses the first member (in document order) whose name
  // matches, even case-insensitively, no name asked for
  // ("<path>: unknown field \"x\""). Lenient mode: always succeeds.
  Status finish() const;

  const std::string& path() const { return path_; }
  Mode mode() const { return mode_; }
  std::string member_path(std::string_view name) const;

 private:
  ObjectReader(const Value* obj, std::string path, Mode mode) : obj_(obj), path_(std::move(path)), mode_(mode) {}
  const Value* obj_;  // nullptr: read as an empty object
  std::string path_;
  Mode mode_;
  std::vector<std::string> asked_;  // names asked for, ASCII lower-cased
};

// Typed conversions of a single value, with the same rules (the path prefixes
// errors).
Result<std::string> as_string(const Value& v, const std::string& path);
Result<std::int64_t> as_int64(const Value& v, const std::string& path);
Result<std::uint64_t> as_uint64(const Value& v, const std::string& path);
Result<double> as_double(const Value& v, const std::string& path);
Result<bool> as_bool(const Value& v, const std::string& path);

// Raw values: the exact source bytes of members, for documents that keep a
// member unparsed. scan_members splits the object text into its members in
// source order (duplicates kept); scan_elements splits an array. Both refuse
// invalid JSON, input over kDefaultMaxBytes and anything after the closing
// bracket but white space. The views point into the text given.
struct RawMember {
  std::string name;       // decoded member name
  std::string_view raw;   // the value's source bytes, no surrounding white space
};
Result<std::vector<RawMember>> scan_members(std::string_view object_text);
Result<std::vector<std::string_view>> scan_elements(std::string_view array_text);

// Builds JSON text. Misuse (a value where a key is due) is a programming error
// and asserts in debug builds.
class Writer {
 public:
  // Text passed to a sink, in pieces, as it is written.
  using Sink = std::function<void(std::string_view)>;

  explicit Writer(bool indent = false);
  // Compact text streamed into sink (a hash, a file) in pieces of a few
  // kilobytes instead of being held whole; take() passes on the rest and
  // returns an empty text.
  explicit Writer(Sink sink);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& number(double v);  // non-finite values are written as null
  Writer& boolean(bool v);
  Writer& null();
  // Pre-encoded JSON, re-indented at the current depth when indenting and
  // compacted otherwise. Strings and numbers keep their bytes, except that
  // <, >, &, U+2028 and U+2029 are escaped and invalid UTF-8 replaced as
  // everywhere else (Go does the same for json.RawMessage). Empty or invalid
  // text is written as null.
  Writer& raw(std::string_view json_text);
  Writer& value(const Value& v);

  // key + value in one call.
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return put(v);
  }

  // The text; when indenting, with a trailing newline.
  std::string take();

 private:
  Writer& put(std::string_view v) { return string(v); }
  Writer& put(const std::string& v) { return string(v); }
  Writer& put(const char* v) { return string(v); }
  Writer& put(bool v) { return boolean(v); }
  Writer& put(std::int64_t v) { return integer(v); }
  Writer& put(int v) { return integer(v); }
  Writer& put(std::uint64_t v) { return uinteger(v); }
  Writer& put(long long v) { return integer(static_cast<std::int64_t>(v)); }
  Writer& put(unsigned long long v) { return uinteger(static_cast<std::uint64_t>(v)); }
  Writer& put(unsigned v) { return uinteger(v); }
  Writer& put(double v) { return number(v); }
  Writer& put(const Value& v) { return value(v); }
  void before_value();
  void newline_indent();
  // Hands the text so far to the sink once it has grown enough.
  Writer& spill();

  std::string out_;
  bool indent_;
  Sink sink_;
  struct Level {
    bool object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// A value written by the rules above.
std::string dump(const Value& v, bool indent = false);
// v written with object keys sorted (byte order) at every depth.
void write_sorted(Writer& w, const Value& v);
// A float as the writer writes it: shortest round-trip digits, plain notation
// for magnitudes in [1e-6, 1e21), else exponent form ("1e+21", "1e-7").
std::string format_float(double v);
// A JSON string literal (with quotes) by the rules above.
std::string quote(std::string_view s);

}  // namespace brelvox::json
