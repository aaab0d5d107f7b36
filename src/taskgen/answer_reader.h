#pragma once
// Reading a model's JSON answer the way the generator's records expect:
// unknown members ignored, each member bound in document order to the field
// whose name it matches exactly or ASCII case-insensitively (so the last such
// member wins), null leaving a typed field empty, and a value of the wrong
// type failing the answer. Fields kept raw hold the member's source bytes,
// the text null included, so a raw value can be shown or compared exactly as
// the model wrote it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brelvox::taskgen {

class AnswerObject {
 public:
  // The text must be one JSON object, or null (read as an empty object).
  // The reader keeps views into the text: keep it alive.
  static Result<AnswerObject> open(std::string_view text, std::string path = "");

  // The source bytes of the member, "null" included; none when absent.
  std::optional<std::string_view> raw(std::string_view name) const;

  // Absent or null members leave `out` as it is.
  Status get(std::string_view name, std::string& out) const;
  Status get(std::string_view name, std::int64_t& out) const;
  Status get(std::string_view name, std::optional<bool>& out) const;
  // A list of texts; null elements read as "".
  Status get(std::string_view name, std::vector<std::string>& out) const;
  // An object of texts, merged into `out`; null values read as "".
  Status get(std::string_view name, std::map<std::string, std::string>& out) const;
  // The source bytes, "null" included.
  Status getRaw(std::string_view name, std::optional<std::string>& out) const;

  // A nested object read by `read(text, path) -> Result<T>`; null leaves
  // `out` as it is.
  template <class T, class Fn>
  Status getObject(std::string_view name, std::optional<T>& out, Fn&& read) const {
    auto r = raw(name);
    if (!r || *r == "null") return {};
    auto v = read(*r, memberPath(name));
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  }
  // A list of objects, each read by `read`; a null element reads as an
  // empty object.
  template <class T, class Fn>
  Status getList(std::string_view name, std::vector<T>& out, Fn&& read) const {
    auto r = raw(name);
    if (!r || *r == "null") return {};
    auto elements = json::scan_elements(*r);
    if (!elements) return fail(json::read_error(memberPath(name), "expected array"));
    std::vector<T> list;
    list.reserve(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
      auto v = read((*elements)[i], json::index_path(memberPath(name), i));
      if (!v) return fail(v.error());
      list.push_back(std::move(*v));
    }
    out = std::move(list);
    return {};
  }

  std::string memberPath(std::string_view name) const;

 private:
  Result<std::optional<json::Value>> parsed(std::string_view name) const;

  std::vector<json::RawMember> members_;
  std::string path_;
};

}  // namespace brelvox::taskgen
