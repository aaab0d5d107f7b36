#include "eventparser/metadata.h"

#include <charconv>
#include <limits>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/json_strict_scan.h"

namespace brelvox::eventparser {
namespace {

enum class WholeNumber { Yes, OutOfRange, NotWhole };

// Reads a JSON number's source text as a 64-bit integer.
WholeNumber read_whole(std::string_view text, std::int64_t& out) {
  if (text.find_first_of(".eE") != std::string_view::npos) return WholeNumber::NotWhole;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = text.starts_with('-') ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return WholeNumber::OutOfRange;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return WholeNumber::NotWhole;
  return WholeNumber::Yes;
}

bool is_number(std::string_view raw) { return !raw.empty() && (raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9')); }

const std::string* member(const std::optional<Metadata>& m, std::string_view key) {
  return m ? m->find(key) : nullptr;
}

}  // namespace

const std::string* Metadata::find(std::string_view key) const {
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : &it->second;
}

void Metadata::write(json::Writer& w) const {
  w.begin_object();
  for (const auto& [key, raw] : members_) w.key(key).raw(raw);
  w.end_object();
}

std::optional<Metadata> parseMeta(std::string_view raw) {
  if (raw.empty() || raw == "{}") return std::nullopt;
  const std::size_t end = json::value_end(raw, json::skip_ws(raw, 0));
  if (end == std::string_view::npos) return std::nullopt;
  auto members = json::scan_members(raw.substr(0, end));
  if (!members || members->empty()) return std::nullopt;
  Metadata::Members decoded;
  for (auto& m : *members) {
    // The scan only finds where each value ends; a value that is not JSON
    // (stray bytes inside a number, say) makes the whole text unreadable.
    if (auto st = json::scan_strict(m.raw); !st) {
      // A repeated name inside a nested value is read as JSON reads it.
      const auto* fault = as<json::StrictScanFault>(st.error());
      if (!fault || fault->kind != json::StrictScanFault::Kind::DuplicateKey || !json::parse(m.raw)) {
        return std::nullopt;
      }
    }
    decoded.insert_or_assign(std::move(m.name), std::string(m.raw));
  }
  return Metadata(std::move(decoded));
}

std::string metaString(const std::optional<Metadata>& m, std::string_view key) {
  const std::string* raw = member(m, key);
  if (!raw || !raw->starts_with('"')) return "";
  auto v = json::parse(*raw);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool metaBool(const std::optional<Metadata>& m, std::string_view key) {
  const std::string* raw = member(m, key);
  return raw && *raw == "true";
}

std::int64_t metaInt(const std::optional<Metadata>& m, std::string_view key) {
  const std::string* raw = member(m, key);
  if (!raw || !is_number(*raw)) return 0;
  std::int64_t n = 0;
  return read_whole(*raw, n) == WholeNumber::NotWhole ? 0 : n;
}

std::int64_t metaInt64(const std::optional<Metadata>& m, std::string_view key) {
  const std::string* raw = member(m, key);
  if (!raw) return 0;
  std::int64_t n = 0;
  if (!is_number(*raw) || read_whole(*raw, n) != WholeNumber::Yes) return -1;
  return n;
}

}  // namespace brelvox::eventparser
