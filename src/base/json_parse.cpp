#include "base/json.h"
#include "base/json_repair.h"
#include "base/json_scan.h"

namespace brelvox::json {
namespace {

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string library_message(const char* what) {
  std::string_view w(what);
  if (w.starts_with("[json.exception.")) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return failf("JSON document of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes);
  }
  Prepared p = prepare(text);
  if (p.too_deep) return failf("JSON nesting exceeds {} levels", kMaxDepth);
  std::string_view src = p.text(text);
  try {
    return Value::parse(src.begin(), src.end());
  } catch (const Value::exception& e) {
    return fail(Error(library_message(e.what())));
  } catch (const std::exception& e) {
    return fail(Error(std::string("parse JSON: ") + e.what()));
  }
}

Result<Value> parse_first(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return parse(text, max_bytes);
  const std::size_t start = skip_ws(text, 0);
  const std::size_t end = value_end(text, start);
  // A value that does not end is left to parse() to describe.
  if (end == std::string_view::npos) return parse(text, max_bytes);
  return parse(text.substr(0, end), max_bytes);
}

}  // namespace brelvox::json
