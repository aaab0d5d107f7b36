#pragma once
// Field tables: a record lists its members once, and that one list serves both
// reading and writing.
//
// A record declares, next to itself, an overload found by argument-dependent
// lookup:
//
//   template <class IO, RecordOf<Foo> R>
//   void fields(IO& io, R& rec) {
//     io("name", rec.name);
//     io("count", rec.count, kOmitEmpty);
//     io("child", rec.child);  // a nested record, a list of them, or an optional one
//   }
//
// Member types: texts, booleans, integers, doubles, Time (RFC 3339), lists of
// texts, maps of texts, json::Value (any value, kept as read) and
// `const json::Value*` (a view into the document read, no copy), nested
// records, lists of them and optional ones.
//
// `write_fields` writes one JSON object with the members in the listed order
// (kOmitEmpty leaves out "", 0, false, empty lists and maps, the zero Time,
// null or empty JSON values and absent optionals); `read_fields` reads them
// with the rules of ObjectReader (strict mode refuses members the table does
// not list). A member type the table does not know is a nested record with a
// `fields` overload of its own.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace brelvox::json {

// Member options, combined with |.
using Opts = unsigned;
// Left out when empty (see above).
inline constexpr Opts kOmitEmpty = 1u << 0;
// An empty list or an absent optional written as null rather than left out.
inline constexpr Opts kNullWhenEmpty = 1u << 1;
// A json::Value member written with object keys sorted (byte order) at every
// depth.
inline constexpr Opts kSortedKeys = 1u << 2;
// A json::Value member that must be an object (or an array): anything else
// fails the read.
inline constexpr Opts kObjectOnly = 1u << 3;
inline constexpr Opts kArrayOnly = 1u << 4;

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <class R>
void write_fields(Writer& w, const R& rec);
template <class R>
Result<R> read_fields(const Value& v, const std::string& path, Mode mode);

// A list of records; a null element reads as an empty record.
template <class T, class Fn>
Status read_list(ObjectReader& r, std::string_view name, std::vector<T>& out, Mode mode, Fn read_one) {
  return r.get_with(name, [&](const Value& v, const std::string& path) -> Status {
    if (!v.is_array()) return fail(read_error(path, "expected array"));
    std::vector<T> list;
    list.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      auto rec = read_one(e, index_path(path, i++), mode);
      if (!rec) return fail(rec.error());
      list.push_back(std::move(*rec));
    }
    out = std::move(list);
    return {};
  });
}

// A nested record.
template <class T, class Fn>
Status read_record(ObjectReader& r, std::string_view name, T& out, Mode mode, Fn read_one) {
  return r.get_with(name, [&](const Value& v, const std::string& path) -> Status {
    auto rec = read_one(v, path, mode);
    if (!rec) return fail(rec.error());
    out = std::move(*rec);
    return {};
  });
}

// An RFC 3339 text; absent leaves the zero Time.
Status read_time(ObjectReader& r, std::string_view name, Time& out);
// Any JSON value kept as it is; with kObjectOnly or kArrayOnly, only that.
Status read_value(ObjectReader& r, std::string_view name, Value& out, Opts opts);

struct FieldWriter {
  Writer& w;

  void operator()(std::string_view key, const std::string& v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v.empty()) return;
    w.key(key).string(v);
  }
  void operator()(std::string_view key, bool v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && !v) return;
    w.key(key).boolean(v);
  }
  void operator()(std::string_view key, int v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v == 0) return;
    w.key(key).integer(v);
  }
  void operator()(std::string_view key, std::int64_t v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v == 0) return;
    w.key(key).integer(v);
  }
  void operator()(std::string_view key, std::uint64_t v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v == 0) return;
    w.key(key).uinteger(v);
  }
  void operator()(std::string_view key, double v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v == 0) return;
    w.key(key).number(v);
  }
  // RFC 3339 with nanoseconds when present.
  void operator()(std::string_view key, const Time& v, Opts opts = 0);
  void operator()(std::string_view key, const Value& v, Opts opts = 0);
  // A view of a value: nullptr is left out (or written as null with
  // kNullWhenEmpty).
  void operator()(std::string_view key, const Value* v, Opts opts = 0) {
    if (v) {
      (*this)(key, *v, opts & ~kNullWhenEmpty);
    } else if (opts & kNullWhenEmpty) {
      w.key(key).null();
    }
  }
  void operator()(std::string_view key, const std::vector<std::string>& v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v.empty()) return;
    w.key(key).begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
  }
  // Keys in sorted order (the map's own).
  void operator()(std::string_view key, const std::map<std::string, std::string>& v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v.empty()) return;
    w.key(key).begin_object();
    for (const auto& [k, s] : v) w.key(k).string(s);
    w.end_object();
  }
  void operator()(std::string_view key, const std::map<std::string, std::int64_t>& v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v.empty()) return;
    w.key(key).begin_object();
    for (const auto& [k, n] : v) w.key(k).integer(n);
    w.end_object();
  }
  template <class R>
  void operator()(std::string_view key, const std::vector<R>& v, Opts opts = 0) {
    if ((opts & kOmitEmpty) && v.empty()) return;
    if ((opts & kNullWhenEmpty) && v.empty()) {
      w.key(key).null();
      return;
    }
    w.key(key).begin_array();
    for (const auto& e : v) write_fields(w, e);
    w.end_array();
  }
  // An absent value is left out (or null with kNullWhenEmpty).
  template <class R>
  void operator()(std::string_view key, const std::optional<R>& v, Opts opts = 0) {
    if (v) {
      (*this)(key, *v, opts & ~kNullWhenEmpty);
    } else if (opts & kNullWhenEmpty) {
      w.key(key).null();
    }
  }
  template <class R>
  void operator()(std::string_view key, const R& rec, Opts /*opts*/ = 0) {
    w.key(key);
    write_fields(w, rec);
  }
};

// Stops at the first error, which it keeps in `status`.
struct FieldReader {
  ObjectReader& r;
  Mode mode;
  Status status{};

  template <class T>
  void operator()(std::string_view key, T& v, Opts opts = 0) {
    if (status) status = read(key, v, opts);
  }

 private:
  Status read(std::string_view key, std::string& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, bool& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, int& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, std::int64_t& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, std::uint64_t& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, double& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, Time& v, Opts) { return read_time(r, key, v); }
  Status read(std::string_view key, Value& v, Opts opts) { return read_value(r, key, v, opts); }
  // A view into the document read, which must outlive the record; nullptr
  // when the member is absent or null.
  Status read(std::string_view key, const Value*& v, Opts opts) {
    v = r.find(key);
    if (v && (opts & kObjectOnly) && !v->is_object()) return fail(read_error(r.member_path(key), "expected object"));
    if (v && (opts & kArrayOnly) && !v->is_array()) return fail(read_error(r.member_path(key), "expected array"));
    return {};
  }
  Status read(std::string_view key, std::vector<std::string>& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, std::map<std::string, std::string>& v, Opts) { return r.get(key, v); }
  Status read(std::string_view key, std::map<std::string, std::int64_t>& v, Opts) { return r.get(key, v); }
  template <class R>
  Status read(std::string_view key, std::vector<R>& v, Opts) {
    return read_list(r, key, v, mode, read_fields<R>);
  }
  template <class R>
  Status read(std::string_view key, std::optional<R>& v, Opts opts) {
    if (!r.has(key)) return {};
    R rec{};
    if (auto st = read(key, rec, opts); !st) return st;
    v = std::move(rec);
    return {};
  }
  template <class R>
  Status read(std::string_view key, R& rec, Opts) {
    return read_record(r, key, rec, mode, read_fields<R>);
  }
};

// A record whose member list lives in its package's .cpp can still be nested
// in other packages' records: its header declares the two entry points with
// BRELVOX_JSON_FIELDS_DECLARE(T), and the .cpp defines them after the list
// with BRELVOX_JSON_FIELDS_DEFINE(T).
#define BRELVOX_JSON_FIELDS_DECLARE(T)                              \
  void fields(::brelvox::json::FieldWriter& io, const T& rec); \
  void fields(::brelvox::json::FieldReader& io, T& rec)
#define BRELVOX_JSON_FIELDS_DEFINE(T)                                                        \
  void fields(::brelvox::json::FieldWriter& io, const T& rec) {                              \
    fields<::brelvox::json::FieldWriter, const T>(io, rec);                                  \
  }                                                                                          \
  void fields(::brelvox::json::FieldReader& io, T& rec) { fields<::brelvox::json::FieldReader, T>(io, rec); }

// A record whose member list lives in its package's .cpp can still be nested
// in other packages' records: its header declares the two entry points with
// BRELVOX_JSON_FIELDS_DECLARE(T), and the .cpp defines them after the list
// with BRELVOX_JSON_FIELDS_DEFINE(T).
#define BRELVOX_JSON_FIELDS_DECLARE(T)                              \
  void fields(::brelvox::json::FieldWriter& io, const T& rec); \
  void fields(::brelvox::json::FieldReader& io, T& rec)
#define BRELVOX_JSON_FIELDS_DEFINE(T)                                                        \
  void fields(::brelvox::json::FieldWriter& io, const T& rec) {                              \
    fields<::brelvox::json::FieldWriter, const T>(io, rec);                                  \
  }                                                                                          \
  void fields(::brelvox::json::FieldReader& io, T& rec) { fields<::brelvox::json::FieldReader, T>(io, rec); }

// One JSON object of the record's members.
template <class R>
void write_fields(Writer& w, const R& rec) {
  FieldWriter io{w};
  w.begin_object();
  fields(io, rec);
  w.end_object();
}

// The record's members from one JSON object; in strict mode a member not
// listed fails it.
template <class R>
Result<R> read_fields(const Value& v, const std::string& path, Mode mode) {
  auto r = ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  R rec{};
  FieldReader io{*r, mode};
  fields(io, rec);
  if (!io.status) return fail(io.status.error());
  if (auto st = r->finish(); !st) return fail(st.error());
  return rec;
}

// A whole document of one record: parse (size-capped) then read_fields.
template <class R>
Result<R> decode_record(std::string_view text, Mode mode, std::size_t max_bytes = kDefaultMaxBytes) {
  auto v = parse(text, max_bytes);
  if (!v) return fail(v.error());
  return read_fields<R>(*v, "", mode);
}

// The record as JSON text (compact, or indented with a trailing newline).
template <class R>
std::string encode_record(const R& rec, bool indent = false) {
  Writer w(indent);
  write_fields(w, rec);
  return w.take();
}

}  // namespace brelvox::json
