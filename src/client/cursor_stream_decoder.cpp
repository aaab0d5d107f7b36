#include "client/cursor_stream_decoder.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "logging/logging.h"

namespace brelvox::client {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("orchestrator");
  return logger;
}

constexpr std::size_t kBoundedBytes = 256;
constexpr std::size_t kModelIDBytes = 128;

// A member by the reading rule (exact name, else the last ASCII
// case-insensitive match), null members included.
const json::Value* find_member(const json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const json::Value* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (equal_fold_ascii(it.key(), name)) folded = &it.value();
  }
  return folded;
}

// The same rule over raw members: the exact name (its last occurrence), else
// the last case-insensitive match.
const json::RawMember* find_raw(const std::vector<json::RawMember>& members, std::string_view name) {
  const json::RawMember* exact = nullptr;
  const json::RawMember* folded = nullptr;
  for (const auto& m : members) {
    if (m.name == name) exact = &m;
    else if (equal_fold_ascii(m.name, name)) folded = &m;
  }
  return exact ? exact : folded;
}

// Message text: absent -> none; a string (null counts as "") -> it; a list of
// blocks -> the "text" of the "text" blocks joined; anything else -> none.
std::optional<std::string> message_text(const json::Value* content) {
  if (!content) return std::nullopt;
  if (content->is_null()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::string out;
  for (const auto& block : *content) {
    if (block.is_null()) continue;
    if (!block.is_object()) return std::nullopt;
    auto r = json::ObjectReader::open(block);
    if (!r) return std::nullopt;
    std::string type, text;
    if (!r->get("type", type) || !r->get("text", text)) return std::nullopt;
    if (type == "text") out += text;
  }
  return out;
}

proxy::AIEvent make_event(std::string_view kind, std::string content, proxy::EventMetadata md) {
  proxy::AIEvent ev;
  ev.EventKind = std::string(kind);
  ev.Content = std::move(content);
  ev.Metadata = std::move(md);
  return ev;
}

bool is_upper(char32_t r) { return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LU; }

char32_t to_lower(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = decode_rune(s);
    if (d.valid) {
      append_utf8(out, to_lower(d.rune));
    } else {
      out.append(s.substr(0, d.size));  // keep invalid bytes as they are
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

struct CursorStreamDecoder::Record {
  std::string type, subtype, model, session_id, request_id, call_id, result;
  bool is_error = false;
  std::optional<std::string> message;  // the message's text, when it has one
  bool has_tool_call = false;
  std::vector<std::string> tool_keys;  // keys of "tool_call"
  std::string raw_line;                // for the tool payload's exact text
  bool has_usage = false;
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

std::string cursorBoundedText(std::string_view text, std::size_t max) {
  text = trim_space(text);
  if (text.size() <= max) return std::string(text);
  // Character boundaries from the front; an invalid byte is one character.
  std::size_t cut = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto d = decode_rune(rest);
    if (cut + d.size > max) break;
    cut += d.size;
    rest.remove_prefix(d.size);
  }
  return std::string(text.substr(0, cut));
}

std::string cursorModelID(std::string_view reported) {
  const std::string lowered = lower_unicode(trim_space(reported));
  std::string out;
  bool after_sep = true;
  std::string_view s = lowered;
  while (!s.empty() && out.size() < kModelIDBytes) {
    auto d = decode_rune(s);
    char32_t r = d.valid ? d.rune : U'\uFFFD';
    s.remove_prefix(d.size);
    bool keep = (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') || r == U'.' || r == U'_' || r == U':' ||
                r == U'/' || r == U'@' || r == U'+';
    if (keep) {
      out.push_back(static_cast<char>(r));
      after_sep = false;
    } else {
      if (!after_sep) out.push_back('-');
      after_sep = true;
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string cursorToolName(std::string_view key) {
  std::string out;
  bool first = true;
  while (!key.empty()) {
    auto d = decode_rune(key);
    if (d.valid && is_upper(d.rune)) {
      if (!first) out.push_back('_');
      append_utf8(out, to_lower(d.rune));
    } else {
      out.append(key.substr(0, d.size));
    }
    key.remove_prefix(d.size);
    first = false;
  }
  if (out == "edit") return "edit_file";
  if (out == "read") return "read_file";
  if (out == "write") return "write_file";
  return out;
}

CursorStreamDecoder::CursorStreamDecoder(EmitFunc emit) : emit_(std::move(emit)) {}

std::size_t CursorStreamDecoder::Write(std::string_view chunk) {
  const std::size_t n = chunk.size();
  if (closed_) return n;
  while (!chunk.empty()) {
    std::size_t nl = chunk.find('\n');
    if (discarding_) {
      if (nl == std::string_view::npos) break;
      discarding_ = false;
      chunk.remove_prefix(nl + 1);
      continue;
    }
    if (nl == std::string_view::npos) {
      if (line_.size() + chunk.size() > kCursorMaxLineBytes) {
        reject_line();
        discarding_ = true;
      } else {
        line_.append(chunk);
      }
      break;
    }
    if (line_.size() + nl > kCursorMaxLineBytes) {
      reject_line();
    } else {
      line_.append(chunk.substr(0, nl));
      std::string line = std::move(line_);
      line_.clear();
      decode_line(line);
    }
    chunk.remove_prefix(nl + 1);
  }
  return n;
}

void CursorStreamDecoder::Close() {
  if (closed_) return;
  closed_ = true;
  if (!discarding_ && !trim_space(line_).empty()) {
    std::string line = std::move(line_);
    decode_line(line);
  }
  line_.clear();
  line_.shrink_to_fit();
  flush_pending(nullptr);
}

void CursorStreamDecoder::reject_line() {
  line_.clear();
  ++stats_.OversizedRecords;
  log().warn("cursor stream record rejected", {{"reason", "line_too_large"}});
}

namespace {

// Reads one record; false when it is not one (bad JSON or a member of the
// wrong type).
bool read_record(std::string_view line, auto& rec) {
  auto doc = json::parse(line, kCursorMaxLineBytes + 1);
  if (!doc) return false;
  auto r = json::ObjectReader::open(*doc);
  if (!r) return false;
  for (auto [name, field] : {std::pair{"type", &rec.type}, {"subtype", &rec.subtype}, {"model", &rec.model},
                             {"session_id", &rec.session_id}, {"request_id", &rec.request_id},
                             {"call_id", &rec.call_id}, {"result", &rec.result}}) {
    if (!r->get(name, *field)) return false;
  }
  if (!r->get("is_error", rec.is_error)) return false;
  auto st = r->get_with("message", [&](const json::Value& v, const std::string&) -> Status {
    if (!v.is_object()) return fail(Error("message: expected object"));
    rec.message = message_text(find_member(v, "content"));
    return {};
  });
  if (!st) return false;
  st = r->get_with("tool_call", [&](const json::Value& v, const std::string&) -> Status {
    if (!v.is_object()) return fail(Error("tool_call: expected object"));
    rec.has_tool_call = true;
    for (auto it = v.begin(); it != v.end(); ++it) rec.tool_keys.push_back(it.key());
    return {};
  });
  if (!st) return false;
  st = r->get_with("usage", [&](const json::Value& v, const std::string& path) -> Status {
    auto u = json::ObjectReader::open(v, path);
    if (!u) return fail(u.error());
    for (auto [name, field] : {std::pair{"inputTokens", &rec.input}, {"outputTokens", &rec.output},
                               {"cacheReadTokens", &rec.cache_read}, {"cacheWriteTokens", &rec.cache_write}}) {
      if (auto g = u->get(name, *field); !g) return g;
    }
    rec.has_usage = true;
    return {};
  });
  return static_cast<bool>(st);
}

}  // namespace

void CursorStreamDecoder::decode_line(std::string_view line) {
  line = trim_space(line);
  if (line.empty()) return;
  Record rec;
  if (!read_record(line, rec)) {
    ++stats_.MalformedRecords;
    log().warn("cursor stream record rejected", {{"reason", "invalid_json"}});
    return;
  }
  rec.raw_line = std::string(line);

  if (rec.type == "system") {
    if (rec.subtype != "init") return;
    reported_ = cursorBoundedText(rec.model, kBoundedBytes);
    model_ = cursorModelID(reported_);
    session_id_ = cursorBoundedText(rec.session_id, kBoundedBytes);
    log().debug("cursor stream state updated", {{"event_type", "system"}, {"state", "initialized"}});
  } else if (rec.type == "user") {
    flush_pending(nullptr);
    if (!rec.message) return;
    remember_session(rec);
    emit(make_event(proxy::kEventUserMessage, *rec.message, base_metadata()));
  } else if (rec.type == "assistant") {
    if (rec.subtype == "delta" || rec.subtype == "partial") return;
    if (!rec.message) return;
    flush_pending(nullptr);
    remember_session(rec);
    pending_ = make_event(proxy::kEventAssistantMessage, *rec.message, base_metadata());
  } else if (rec.type == "tool_call") {
    handle_tool_call(rec);
  } else if (rec.type == "result") {
    handle_result(rec);
  }
}

void CursorStreamDecoder::remember_session(const Record& rec) {
  std::string id = cursorBoundedText(rec.session_id, kBoundedBytes);
  if (!id.empty()) session_id_ = std::move(id);
}

proxy::EventMetadata CursorStreamDecoder::base_metadata() const {
  proxy::EventMetadata md;
  md["provider"] = "cursor";
  if (!model_.empty()) md["model"] = model_;
  if (!reported_.empty()) md["reported_model"] = reported_;
  if (!session_id_.empty()) md["session_id"] = session_id_;
  return md;
}

void CursorStreamDecoder::handle_tool_call(const Record& rec) {
  if (!rec.has_tool_call) return;
  std::vector<std::string> keys;
  for (const auto& k : rec.tool_keys) {
    if (k.ends_with("ToolCall")) keys.push_back(k);
  }
  if (keys.empty()) return;
  std::sort(keys.begin(), keys.end());
  const std::string& key = keys.front();

  // The payload's members are kept as their exact source text.
  auto top = json::scan_members(rec.raw_line);
  if (!top) return;
  const json::RawMember* tc = find_raw(*top, "tool_call");
  if (!tc) return;
  auto entries = json::scan_members(tc->raw);
  if (!entries) return;
  const json::RawMember* payload = nullptr;
  for (const auto& e : *entries) {
    if (e.name == key) payload = &e;  // the last of repeated keys, as a map keeps it
  }
  if (!payload) return;
  std::string content;
  if (payload->raw != "null") {
    auto members = json::scan_members(payload->raw);
    if (!members) return;
    const json::RawMember* part = find_raw(*members, rec.subtype == "completed" ? "result" : "args");
    if (part) content = std::string(part->raw);
  }

  std::string name = cursorToolName(std::string_view(key).substr(0, key.size() - 8));
  if (name.empty()) return;
  std::string id = cursorBoundedText(rec.call_id, kBoundedBytes);
  proxy::EventMetadata md = base_metadata();
  md["tool_name"] = name;
  if (!id.empty()) md["tool_id"] = id;

  if (rec.subtype == "started") {
    flush_pending(nullptr);
    if (!id.empty() && !started_.insert(id).second) return;
    emit(make_event(proxy::kEventToolUse, std::move(content), std::move(md)));
  } else if (rec.subtype == "completed") {
    if (!id.empty() && !completed_.insert(id).second) return;
    emit(make_event(proxy::kEventToolResult, std::move(content), std::move(md)));
  }
}

void CursorStreamDecoder::handle_result(const Record& rec) {
  if (result_seen_) return;
  result_seen_ = true;
  remember_session(rec);

  proxy::EventMetadata md = base_metadata();
  std::string request_id = cursorBoundedText(rec.request_id, kBoundedBytes);
  if (!request_id.empty()) md["request_id"] = request_id;
  if (rec.has_usage) {
    if (rec.input < 0 || rec.output < 0 || rec.cache_read < 0 || rec.cache_write < 0) {
      ++stats_.MalformedRecords;
      log().warn("cursor stream usage rejected", {{"reason", "negative_usage"}});
    } else {
      for (auto [key, v] : {std::pair{"input_tokens", rec.input}, {"output_tokens", rec.output},
                            {"cached_input_tokens", rec.cache_read}, {"cache_write_tokens", rec.cache_write}}) {
        if (v > 0) md[key] = v;
      }
    }
  }

  if (rec.is_error || rec.subtype == "error") {
    flush_pending(nullptr);
    emit(make_event(proxy::kEventError, rec.result, std::move(md)));
    return;
  }
  if (!pending_ && !rec.result.empty()) {
    pending_ = make_event(proxy::kEventAssistantMessage, rec.result, base_metadata());
  }
  flush_pending(&md);
}

void CursorStreamDecoder::flush_pending(const proxy::EventMetadata* extra) {
  if (!pending_) return;
  proxy::AIEvent ev = std::move(*pending_);
  pending_.reset();
  if (extra) {
    if (!ev.Metadata) ev.Metadata.emplace();
    for (const auto& [k, v] : *extra) (*ev.Metadata)[k] = v;
  }
  emit(std::move(ev));
}

void CursorStreamDecoder::emit(proxy::AIEvent ev) {
  ev.AgentType = "cursor";
  ev.Timestamp = Time::now();
  ++stats_.EventsEmitted;
  log().debug("cursor stream event normalized", {{"event_type", "completed"}, {"kind", ev.EventKind}});
  if (emit_) emit_(ev);
}

}  // namespace brelvox::client
