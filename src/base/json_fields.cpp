#include "base/json_fields.h"

namespace brelvox::json {

Status read_time(ObjectReader& r, std::string_view name, Time& out) {
  return r.get_with(name, [&](const Value& v, const std::string& path) -> Status {
    auto s = as_string(v, path);
    if (!s) return fail(s.error());
    auto t = parse_rfc3339(*s);
    if (!t) return fail(wrap(t.error(), "{}", path));
    out = *t;
    return {};
  });
}

Status read_value(ObjectReader& r, std::string_view name, Value& out, Opts opts) {
  return r.get_with(name, [&](const Value& v, const std::string& path) -> Status {
    if ((opts & kObjectOnly) && !v.is_object()) return fail(read_error(path, "expected object"));
    if ((opts & kArrayOnly) && !v.is_array()) return fail(read_error(path, "expected array"));
    out = v;
    return {};
  });
}

void FieldWriter::operator()(std::string_view key, const Time& v, Opts opts) {
  if ((opts & kOmitEmpty) && v.is_zero()) return;
  w.key(key).string(format_rfc3339_nano(v));
}

void FieldWriter::operator()(std::string_view key, const Value& v, Opts opts) {
  const bool empty = v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  if ((opts & kOmitEmpty) && empty) return;
  w.key(key);
  if (opts & kSortedKeys) {
    write_sorted(w, v);
  } else {
    w.value(v);
  }
}

}  // namespace brelvox::json
