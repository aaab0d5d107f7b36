#include "base/json_scan.h"

#include <algorithm>
#include <type_traits>

#include "base/json.h"
#include "base/json_repair.h"
#include "base/text.h"

namespace brelvox::json {
namespace {

Error scan_error(std::size_t offset, std::string_view what) {
  return Error(fmt::format("invalid JSON at offset {}: {}", offset, what));
}

// Splits the container at the start of text into value spans (and, for
// objects, names).
template <class OnMember>
Status scan_container(std::string_view text, char open, OnMember&& on_member, std::size_t max_bytes = kDefaultMaxBytes) {
  if (text.size() > max_bytes) {
    return failf("JSON document of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes);
  }
  const bool object = open == '{';
  const char close = object ? '}' : ']';
  std::size_t i = skip_ws(text, 0);
  if (i >= text.size() || text[i] != open) {
    return fail(scan_error(i, object ? "expected object" : "expected array"));
  }
  i = skip_ws(text, i + 1);
  if (i < text.size() && text[i] == close) {
    ++i;
  } else {
    for (;;) {
      std::string name;
      if (object) {
        if (i >= text.size() || text[i] != '"') return fail(scan_error(i, "expected member name"));
        std::size_t end = string_end(text, i);
        if (end == std::string_view::npos) return fail(scan_error(i, "unterminated string"));
        auto decoded = parse(text.substr(i, end - i));
        if (!decoded || !decoded->is_string()) return fail(scan_error(i, "invalid member name"));
        name = decoded->get_ref<const std::string&>();
        i = skip_ws(text, end);
        if (i >= text.size() || text[i] != ':') return fail(scan_error(i, "expected ':'"));
        i = skip_ws(text, i + 1);
      }
      std::size_t end = value_end(text, i);
      if (end == std::string_view::npos || end == i) return fail(scan_error(i, "expected value"));
      std::string_view raw = text.substr(i, end - i);
      if (!valid_value(raw)) return fail(scan_error(i, "invalid value"));
      if constexpr (std::is_same_v<decltype(on_member(std::move(name), raw)), void>) {
        on_member(std::move(name), raw);
      } else {
        BRELVOX_TRY(on_member(std::move(name), raw));
      }
      i = skip_ws(text, end);
      if (i < text.size() && text[i] == ',') {
        i = skip_ws(text, i + 1);
        continue;
      }
      if (i < text.size() && text[i] == close) {
        ++i;
        break;
      }
      return fail(scan_error(i, object ? "expected ',' or '}'" : "expected ',' or ']'"));
    }
  }
  i = skip_ws(text, i);
  if (i != text.size()) return fail(scan_error(i, "data after the top-level value"));
  return {};
}

bool is_null(std::string_view raw) { return raw == "null"; }

}  // namespace

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

std::size_t string_end(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      const char d = s[j];
      if (d == '"') {
        j = string_end(s, j);
        if (j == std::string_view::npos) return j;
        --j;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t j = i;
  while (j < s.size() && !is_ws(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':' &&
         s[j] != '"' && s[j] != '[' && s[j] != '{') {
    ++j;
  }
  return j;
}

bool valid_value(std::string_view text) {
  Prepared p = prepare(text);
  if (p.too_deep) return false;
  std::string_view src = p.text(text);
  try {
    return Value::accept(src.begin(), src.end());
  } catch (const std::exception&) {
    return false;
  }
}

Result<std::vector<RawMember>> scan_members(std::string_view object_text) {
  std::vector<RawMember> members;
  auto st = scan_container(object_text, '{', [&](std::string name, std::string_view raw) {
    members.push_back(RawMember{std::move(name), raw});
  });
  if (!st) return fail(st.error());
  return members;
}

Result<std::vector<std::optional<std::string_view>>> find_members(std::string_view object_text,
                                                                 std::span<const std::string_view> names,
                                                                 std::string_view path, std::size_t max_bytes) {
  // Per name, the spellings met so far in first-occurrence order, each with
  // its last value: what parsing the object would keep of them.
  struct Spelling {
    std::string name;
    std::string_view raw;
  };
  std::vector<std::vector<Spelling>> seen(names.size());
  std::vector<std::optional<std::string_view>> found(names.size());
  const std::size_t start = skip_ws(object_text, 0);
  if (start < object_text.size() && object_text[start] != '{') {
    const std::size_t end = value_end(object_text, start);
    if (end != std::string_view::npos && skip_ws(object_text, end) == object_text.size() &&
        valid_value(object_text)) {
      if (is_null(object_text.substr(start, end - start))) return found;
      return fail(read_error(path, "expected object"));
    }
  }
  auto st = scan_container(
      object_text, '{',
      [&](std::string name, std::string_view raw) -> Status {
        for (std::size_t n = 0; n < names.size(); ++n) {
          if (!equal_fold_ascii(name, names[n])) continue;
          auto& list = seen[n];
          auto it = std::find_if(list.begin(), list.end(), [&](const Spelling& s) { return s.name == name; });
          if (it != list.end()) {
            it->raw = raw;
          } else if (list.size() == kMaxMemberSpellings) {
            return fail(read_error(path, fmt::format("member {} is given in more than {} spellings", names[n],
                                                     kMaxMemberSpellings)));
          } else {
            list.push_back({std::move(name), raw});
          }
          break;
        }
        return {};
      },
      max_bytes);
  if (!st) return fail(st.error());
  for (std::size_t n = 0; n < names.size(); ++n) {
    for (const auto& s : seen[n]) {
      if (is_null(s.raw)) continue;
      if (s.name == names[n]) {
        found[n] = s.raw;
        break;
      }
      found[n] = s.raw;
    }
  }
  return found;
}

Status for_each_member(std::string_view object_text,
                       const std::function<Status(std::string_view name, std::string_view raw)>& fn,
                       std::size_t max_bytes) {
  return scan_container(object_text, '{', [&](std::string name, std::string_view raw) { return fn(name, raw); },
                        max_bytes);
}

Status for_each_element(std::string_view array_text, const std::function<Status(std::string_view raw)>& fn,
                        std::size_t max_bytes) {
  return scan_container(array_text, '[', [&](std::string, std::string_view raw) { return fn(raw); }, max_bytes);
}

Result<std::vector<std::string_view>> scan_elements(std::string_view array_text) {
  std::vector<std::string_view> elements;
  auto st = scan_container(array_text, '[', [&](std::string, std::string_view raw) { elements.push_back(raw); });
  if (!st) return fail(st.error());
  return elements;
}

}  // namespace brelvox::json
