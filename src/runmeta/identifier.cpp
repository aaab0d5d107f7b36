#include "runmeta/identifier.h"

#include <re2/re2.h>

#include "base/text.h"

namespace brelvox::runmeta {

namespace {

const RE2& identifier_pattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:/@+\\-]{0,127}$");
  return re;
}

const RE2& windows_absolute_path_pattern() {
  static const RE2 re("^[A-Za-z]:[\\\\/]");
  return re;
}

}  // namespace

Result<std::string> normalizeIdentifier(std::string_view name, std::string_view value, bool allow_empty) {
  const std::string_view v = trim_space(value);
  if (v.empty()) {
    if (allow_empty) return std::string();
    return failf("{}: value is required", name);
  }
  if (v.size() > maxIdentifierLength) return failf("{}: identifier exceeds {} bytes", name, maxIdentifierLength);
  if (v.starts_with("/") || v.starts_with("\\\\") || RE2::PartialMatch(v, windows_absolute_path_pattern())) {
    return failf("{}: absolute paths are not allowed", name);
  }
  if (!RE2::FullMatch(v, identifier_pattern())) return failf("{}: identifier contains unsupported characters", name);
  return std::string(v);
}

std::string SafePublicValue(std::string_view value) {
  auto v = normalizeIdentifier("public_value", value, false);
  return v ? std::move(*v) : std::string("unknown");
}

}  // namespace brelvox::runmeta
