#pragma once
// Reading and writing helpers shared by the records of this package (not part
// of its interface).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brelvox::runmeta::detail {

inline void write_text(json::Writer& w, std::string_view key, std::string_view v, bool omit_empty = false) {
  if (omit_empty && v.empty()) return;
  w.key(key).string(v);
}

inline void write_int(json::Writer& w, std::string_view key, std::int64_t v, bool omit_empty = false) {
  if (omit_empty && v == 0) return;
  w.key(key).integer(v);
}

inline void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& v,
                        bool omit_empty) {
  if (omit_empty && v.empty()) return;
  w.key(key).begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

template <class T, class Fn>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& v, bool omit_empty, Fn write_one) {
  if (omit_empty && v.empty()) return;
  w.key(key).begin_array();
  for (const auto& e : v) write_one(w, e);
  w.end_array();
}

// A list of records; a null element reads as an empty record.
template <class T, class Fn>
Status read_list(json::ObjectReader& r, std::string_view name, std::vector<T>& out, json::Mode mode,
                 Fn read_one) {
  return r.get_with(name, [&](const json::Value& v, const std::string& path) -> Status {
    if (!v.is_array()) return failf("{}: expected array", path);
    std::vector<T> list;
    list.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      auto rec = read_one(e, json::index_path(path, i++), mode);
      if (!rec) return fail(rec.error());
      list.push_back(std::move(*rec));
    }
    out = std::move(list);
    return {};
  });
}

// A nested record.
template <class T, class Fn>
Status read_record(json::ObjectReader& r, std::string_view name, T& out, json::Mode mode, Fn read_one) {
  return r.get_with(name, [&](const json::Value& v, const std::string& path) -> Status {
    auto rec = read_one(v, path, mode);
    if (!rec) return fail(rec.error());
    out = std::move(*rec);
    return {};
  });
}

// A record's members are listed once, in key order, by an overload
// `fields(io, record)` next to the record (found by argument-dependent
// lookup); `io(key, member)` or `io(key, member, omit_empty)` is called for
// each. FieldWriter and FieldReader turn that list into both directions.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

struct FieldWriter;
struct FieldReader;

template <class R>
void write_fields(json::Writer& w, const R& rec);
template <class R>
Result<R> read_fields(const json::Value& v, const std::string& path, json::Mode mode);

struct FieldWriter {
  json::Writer& w;

  void operator()(std::string_view key, const std::string& v, bool omit_empty = false) {
    write_text(w, key, v, omit_empty);
  }
  void operator()(std::string_view key, std::int64_t v, bool omit_empty = false) {
    write_int(w, key, v, omit_empty);
  }
  void operator()(std::string_view key, const std::vector<std::string>& v, bool omit_empty = false) {
    write_texts(w, key, v, omit_empty);
  }
  template <class R>
  void operator()(std::string_view key, const std::vector<R>& v, bool omit_empty = false) {
    write_list(w, key, v, omit_empty, write_fields<R>);
  }
  // An absent record is left out.
  template <class R>
  void operator()(std::string_view key, const std::optional<R>& v) {
    if (v) (*this)(key, *v);
  }
  template <class R>
  void operator()(std::string_view key, const R& rec) {
    w.key(key);
    write_fields(w, rec);
  }
};

// Stops at the first error, which it keeps in `status`.
struct FieldReader {
  json::ObjectReader& r;
  json::Mode mode;
  Status status{};

  template <class T>
  void operator()(std::string_view key, T& v, bool /*omit_empty*/ = false) {
    if (status) status = read(key, v);
  }

 private:
  Status read(std::string_view key, std::string& v) { return r.get(key, v); }
  Status read(std::string_view key, std::int64_t& v) { return r.get(key, v); }
  Status read(std::string_view key, std::vector<std::string>& v) { return r.get(key, v); }
  template <class R>
  Status read(std::string_view key, std::vector<R>& v) {
    return read_list(r, key, v, mode, read_fields<R>);
  }
  template <class R>
  Status read(std::string_view key, std::optional<R>& v) {
    if (!r.has(key)) return {};
    R rec;
    if (auto st = read(key, rec); !st) return st;
    v = std::move(rec);
    return {};
  }
  template <class R>
  Status read(std::string_view key, R& rec) {
    return read_record(r, key, rec, mode, read_fields<R>);
  }
};

// One JSON object of the record's members.
template <class R>
void write_fields(json::Writer& w, const R& rec) {
  FieldWriter io{w};
  w.begin_object();
  fields(io, rec);
  w.end_object();
}

// The record's members from one JSON object; in strict mode a member not
// listed fails it.
template <class R>
Result<R> read_fields(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  R rec{};
  FieldReader io{*r, mode};
  fields(io, rec);
  if (!io.status) return fail(io.status.error());
  if (auto st = r->finish(); !st) return fail(st.error());
  return rec;
}

}  // namespace brelvox::runmeta::detail

#define RUNMETA_TRY(expr)                                  \
  do {                                                     \
    if (auto st_ = (expr); !st_) return fail(st_.error()); \
  } while (0)
