#pragma once
// Reading and writing helpers shared by the records of this package (not part
// of its interface).

#include <cstdint>
#include <string>
#include <string_view>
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

}  // namespace brelvox::runmeta::detail

#define RUNMETA_TRY(expr)                                  \
  do {                                                     \
    if (auto st_ = (expr); !st_) return fail(st_.error()); \
  } while (0)
