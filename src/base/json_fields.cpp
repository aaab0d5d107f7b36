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

void FieldWriter::operator()(std::string_view key, const Time& v, bool omit_empty) {
  if (omit_empty && v.is_zero()) return;
  w.key(key).string(format_rfc3339_nano(v));
}

}  // namespace brelvox::json
