#include "taskgen/answer_reader.h"

#include "base/text.h"

namespace brelvox::taskgen {

Result<AnswerObject> AnswerObject::open(std::string_view text, std::string path) {
  AnswerObject obj;
  obj.path_ = std::move(path);
  if (trim_space(text) == "null") return obj;
  auto members = json::scan_members(text);
  if (!members) {
    // Tell a value of another type from text that is no JSON at all.
    if (json::parse(text)) return fail(json::read_error(obj.path_, "expected object"));
    return fail(members.error());
  }
  obj.members_ = std::move(*members);
  return obj;
}

std::optional<std::string_view> AnswerObject::raw(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& m : members_) {
    if (equal_fold_ascii(m.name, name)) found = m.raw;
  }
  return found;
}

std::string AnswerObject::memberPath(std::string_view name) const {
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

Result<std::optional<json::Value>> AnswerObject::parsed(std::string_view name) const {
  auto r = raw(name);
  if (!r || *r == "null") return std::optional<json::Value>{};
  auto v = json::parse(*r);
  if (!v) return fail(wrap(v.error(), "{}", memberPath(name)));
  return std::optional<json::Value>(std::move(*v));
}

Status AnswerObject::get(std::string_view name, std::string& out) const {
  auto v = parsed(name);
  if (!v) return fail(v.error());
  if (!*v) return {};
  auto s = json::as_string(**v, memberPath(name));
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

Status AnswerObject::get(std::string_view name, std::int64_t& out) const {
  auto v = parsed(name);
  if (!v) return fail(v.error());
  if (!*v) return {};
  auto n = json::as_int64(**v, memberPath(name));
  if (!n) return fail(n.error());
  out = *n;
  return {};
}

Status AnswerObject::get(std::string_view name, std::optional<bool>& out) const {
  auto v = parsed(name);
  if (!v) return fail(v.error());
  if (!*v) return {};
  auto b = json::as_bool(**v, memberPath(name));
  if (!b) return fail(b.error());
  out = *b;
  return {};
}

Status AnswerObject::get(std::string_view name, std::vector<std::string>& out) const {
  auto v = parsed(name);
  if (!v) return fail(v.error());
  if (!*v) return {};
  const auto path = memberPath(name);
  if (!(*v)->is_array()) return fail(json::read_error(path, "expected array"));
  std::vector<std::string> list;
  list.reserve((*v)->size());
  std::size_t i = 0;
  for (const auto& e : **v) {
    const auto at = json::index_path(path, i++);
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    auto s = json::as_string(e, at);
    if (!s) return fail(s.error());
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return {};
}

Status AnswerObject::get(std::string_view name, std::map<std::string, std::string>& out) const {
  auto v = parsed(name);
  if (!v) return fail(v.error());
  if (!*v) return {};
  const auto path = memberPath(name);
  if (!(*v)->is_object()) return fail(json::read_error(path, "expected object"));
  for (const auto& [k, e] : (*v)->items()) {
    if (e.is_null()) {
      out[k] = "";
      continue;
    }
    auto s = json::as_string(e, path + "." + k);
    if (!s) return fail(s.error());
    out[k] = std::move(*s);
  }
  return {};
}

Status AnswerObject::getRaw(std::string_view name, std::optional<std::string>& out) const {
  if (auto r = raw(name)) out = std::string(*r);
  return {};
}

}  // namespace brelvox::taskgen
