#include <limits>

#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"

namespace brelvox::json {
namespace {

Error at(std::string_view path, std::string_view msg) { return read_error(path, msg); }

}  // namespace

Error read_error(std::string_view path, std::string_view msg) {
  std::string text = path.empty() ? std::string(msg) : fmt::format("{}: {}", path, msg);
  return Error::with_detail(std::move(text), ReadFault{std::string(path)});
}

std::string index_path(std::string_view path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

Result<ObjectReader> ObjectReader::open(const Value& v, std::string path, Mode mode) {
  if (v.is_null()) return ObjectReader(nullptr, std::move(path), mode);
  if (!v.is_object()) return fail(at(path, "expected object"));
  return ObjectReader(&v, std::move(path), mode);
}

const Value* ObjectReader::find(std::string_view name) {
  std::string low = to_lower_ascii(name);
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
      if (equal_fold_ascii(k, name)) last = &v;
    }
    return last && !last->is_null() ? last : nullptr;
  }
  const Value* folded = nullptr;
  for (const auto& [k, v] : obj_->get_ref<const Value::object_t&>()) {
    if (v.is_null()) continue;
    if (k == name) return &v;
    if (equal_fold_ascii(k, name)) folded = &v;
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
      if (equal_fold_ascii(k, a)) {
        known = true;
        break;
      }
    }
    if (!known) return fail(at(path_, "unknown field " + brelvox::quote(k)));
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

}  // namespace brelvox::json
