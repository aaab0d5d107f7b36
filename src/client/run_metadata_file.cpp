#include "client/run_metadata_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_read.h"
#include "base/json.h"
#include "client/client_hello.h"

namespace brelvox::client {

namespace {

// Follows the SAX events of one value, keeping nothing of the text (errors
// must not quote the file).
class SyntaxCheck {
 public:
  using Value = json::Value;
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return token(); }
  bool boolean(bool) { return token(); }
  bool number_integer(number_integer_t) { return token(); }
  bool number_unsigned(number_unsigned_t) { return token(); }
  bool number_float(number_float_t, const string_t&) { return token(); }
  bool string(string_t&) { return token(); }
  bool binary(binary_t&) { return token(); }
  bool start_object(std::size_t) { return token(); }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return token(); }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position = position;
    return false;
  }

  bool started = false;
  std::size_t error_position = 0;

 private:
  bool token() {
    started = true;
    return true;
  }
};

// Parses one JSON value at the start of text (white space before it allowed,
// anything after it ignored). Returns the error position, or 0 on success.
std::size_t first_value(std::string_view text, bool& started) {
  SyntaxCheck check;
  bool ok = false;
  try {
    ok = json::Value::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  started = check.started;
  if (ok) return 0;
  return check.error_position == 0 ? 1 : check.error_position;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first value of a text that begins with a valid value ends.
std::size_t value_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && json_space(text[i])) ++i;
  if (i >= text.size()) return i;
  auto skip_string = [&](std::size_t j) {  // j at the opening quote; returns past the closing one
    for (++j; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return text.size();
  };
  char c = text[i];
  if (c == '"') return skip_string(i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = skip_string(i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && !json_space(text[i]) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// A first JSON value that is well formed. Errors give only byte offsets,
// never the text.
Status check_first_value(std::string_view text) {
  bool started = false;
  if (std::size_t pos = first_value(text, started); pos != 0) {
    if (pos > text.size()) return fail(Error(started ? "unexpected EOF" : "EOF"));
    return failf("invalid JSON at byte {}", pos);
  }
  return {};
}

// Nothing after the first value, which ends at end, but white space.
Status check_nothing_after(std::string_view text, std::size_t end) {
  std::string_view rest = text.substr(end);
  std::size_t skip = 0;
  while (skip < rest.size() && json_space(rest[skip])) ++skip;
  if (skip == rest.size()) return {};
  bool rest_started = false;
  std::size_t pos = first_value(rest, rest_started);
  if (pos == 0) return failf("multiple JSON values are not allowed");
  if (pos > rest.size()) return fail(Error("unexpected EOF"));
  return failf("invalid JSON at byte {}", end + pos);
}

Error type_error(std::string_view field) { return errorf("field {} has an invalid type", field); }

Status read_text(json::ObjectReader& r, std::string_view name, std::string& out) {
  if (auto st = r.get(name, out); !st) return fail(type_error(name));
  return {};
}

Result<runmeta::Capability> read_capability(const json::Value& v, std::string_view list, const std::string& path) {
  if (v.is_null()) return runmeta::Capability{};
  if (!v.is_object()) return fail(type_error(list));
  auto r = json::ObjectReader::open(v, path, json::Mode::Strict);
  if (!r) return fail(type_error(list));
  runmeta::Capability c;
  if (auto st = r->get("name", c.name); !st) return fail(type_error(fmt::format("{}.name", list)));
  if (auto st = r->get("version", c.version); !st) return fail(type_error(fmt::format("{}.version", list)));
  if (auto st = r->finish(); !st) return fail(st.error());
  return c;
}

Status read_capabilities(json::ObjectReader& r, std::string_view name, std::vector<runmeta::Capability>& out) {
  return r.get_with(name, [&](const json::Value& v, const std::string& path) -> Status {
    if (!v.is_array()) return fail(type_error(name));
    std::vector<runmeta::Capability> list;
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto c = read_capability(v[i], name, json::index_path(path, i));
      if (!c) return fail(c.error());
      list.push_back(std::move(*c));
    }
    out = std::move(list);
    return {};
  });
}

Result<RunMetadataConfig> read_config(const json::Value& v) {
  if (!v.is_object() && !v.is_null()) return failf("the document has an invalid type");
  auto r = json::ObjectReader::open(v, "", json::Mode::Strict);
  if (!r) return fail(r.error());
  RunMetadataConfig c;
  if (auto st = r->get("schema_version", c.schema_version); !st) return fail(type_error("schema_version"));
  for (auto st : {read_text(*r, "provider", c.provider), read_text(*r, "model", c.model),
                  read_text(*r, "requested_effort", c.requested_effort),
                  read_text(*r, "effective_effort", c.effective_effort),
                  read_capabilities(*r, "available_skills", c.available_skills),
                  read_capabilities(*r, "available_mcp_servers", c.available_mcp_servers),
                  read_capabilities(*r, "available_tools", c.available_tools),
                  read_text(*r, "sandbox_profile", c.sandbox_profile), r->finish()}) {
    if (!st) return fail(st.error());
  }
  return c;
}

}  // namespace

Result<RunMetadataConfig> DecodeRunMetadataConfig(std::string_view text) {
  // The first value is decoded whole before anything after it is looked at,
  // so its own faults are the ones reported.
  if (auto st = check_first_value(text); !st) return fail(wrap(st.error(), "decode run metadata file"));
  std::size_t end = value_end(text);
  auto v = json::parse(text.substr(0, end), kMaxRunMetadataConfigBytes + 1);
  if (!v) return failf("decode run metadata file: invalid JSON");
  auto c = read_config(*v);
  if (!c) return fail(wrap(c.error(), "decode run metadata file"));
  if (auto st = check_nothing_after(text, end); !st) return fail(wrap(st.error(), "decode run metadata file"));
  return c;
}

Result<RunMetadataConfig> LoadRunMetadataConfig(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(ErrRunMetadataUnreadable);
  auto read = read_to_end(fd, path, kMaxRunMetadataConfigBytes);
  ::close(fd);
  if (!read) return fail(ErrRunMetadataUnreadable);
  const std::string& data = *read;
  if (data.size() > kMaxRunMetadataConfigBytes) {
    return failf("run metadata file exceeds {} bytes", kMaxRunMetadataConfigBytes);
  }

  auto config = DecodeRunMetadataConfig(data);
  if (!config) return fail(config.error());
  if (config->schema_version != 1) {
    return failf("run metadata schema_version: unsupported version {}", config->schema_version);
  }
  if (auto hello = BuildClientHello("validation", "builtin", "cli", &*config); !hello) {
    return fail(wrap(hello.error(), "validate run metadata file"));
  }
  return config;
}

}  // namespace brelvox::client
