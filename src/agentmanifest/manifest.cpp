#include "agentmanifest/manifest.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"

namespace brelvox::agentmanifest {
namespace {

constexpr std::string_view kEventVarPrefix = "BRELVOX_EVENT_";

bool is_alnum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_shell_special(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return true;
    default:
      return false;
  }
}

// The name of the reference that follows a '$' (s is the text after it, not
// empty) and how many bytes it takes. An empty name with a width means bad
// syntax whose bytes are dropped; an empty name with width 0 means the '$' is
// not a reference.
std::pair<std::string_view, std::size_t> shell_name(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && is_shell_special(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed
  }
  if (is_shell_special(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && is_alnum(s[i])) ++i;
  return {s.substr(0, i), i};
}

// Expands $NAME and ${NAME} in s through lookup.
template <class Lookup>
std::string expand(std::string_view s, Lookup&& lookup) {
  std::string out;
  std::size_t i = 0;  // start of text not yet copied
  for (std::size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = shell_name(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // Bad syntax: the bytes are dropped.
    } else if (name.empty()) {
      out += '$';
    } else {
      out += lookup(name);
    }
    j += width;
    i = j + 1;
  }
  if (i == 0) return std::string(s);
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

void write_list(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

Status read_ports(const json::Value& v, const std::string& path, std::vector<std::int64_t>& out) {
  if (!v.is_array()) return failf("{}: expected array", path);
  std::vector<std::int64_t> ports;
  ports.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) {  // Go leaves the zero value for a null element
      ports.push_back(0);
      continue;
    }
    auto n = json::as_int64(v[i], json::index_path(path, i));
    if (!n) return fail(n.error());
    ports.push_back(*n);
  }
  out = std::move(ports);
  return {};
}

}  // namespace

bool Valid(std::string_view format) {
  return format == FormatAnthropic || format == FormatOpenAIResponses || format == FormatChat ||
         format == FormatGemini || format == FormatAntigravity || format == FormatCursor;
}

bool Trusted(std::string_view source) { return source == SourceBuiltin || source == SourceServer; }

Status Manifest::Validate() const {
  if (trim_space(Name).empty()) return failf("agentmanifest: name is required");
  if (!Valid(Format)) {
    return failf("agentmanifest {}: unknown format {} (valid: anthropic, openai-responses, chat, gemini, antigravity, cursor)",
                 quote(Name), quote(Format));
  }
  if (Hosts.empty()) return failf("agentmanifest {}: at least one host is required", quote(Name));
  for (std::int64_t port : LocalProxyPorts) {
    if (port < 1 || port > 65535) {
      return failf("agentmanifest {}: local_proxy_ports contains invalid port {} (valid: 1..65535)", quote(Name), port);
    }
  }
  return {};
}

std::optional<std::vector<std::string>> Manifest::CheckArgs(std::string_view prompt) const {
  if (CheckCmd.empty()) return std::nullopt;
  constexpr std::string_view kPlaceholder = "{prompt}";
  std::vector<std::string> out;
  out.reserve(CheckCmd.size());
  for (const auto& arg : CheckCmd) {
    std::string s;
    std::size_t from = 0;
    for (std::size_t at; (at = arg.find(kPlaceholder, from)) != std::string::npos; from = at + kPlaceholder.size()) {
      s.append(arg, from, at - from);
      s.append(prompt);
    }
    s.append(arg, from, std::string::npos);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> Manifest::EnvLaunchArgs(const std::map<std::string, std::string>& vars) const {
  std::vector<std::string> out;
  out.reserve(EnvArgs.size());
  for (const auto& arg : EnvArgs) {
    std::string refused;
    std::string expanded = expand(arg, [&](std::string_view name) -> std::string {
      bool declared = false;
      for (const auto& env : BaseURLEnv) {
        if (env == name) {
          declared = true;
          break;
        }
      }
      if (!name.starts_with(kEventVarPrefix) && declared) {
        auto it = vars.find(std::string(name));
        if (it != vars.end() && !it->second.empty()) return it->second;
      }
      refused = std::string(name);
      return {};
    });
    if (!refused.empty()) {
      return failf("agentmanifest {}: env_args requires declared proxy variable {}", quote(Name), quote(refused));
    }
    out.push_back(std::move(expanded));
  }
  return out;
}

void WriteManifest(json::Writer& w, const Manifest& m) {
  w.begin_object();
  w.member("name", m.Name);
  if (!m.Binary.empty()) w.member("binary", m.Binary);
  w.member("format", m.Format);
  write_list(w, "hosts", m.Hosts);
  write_list(w, "exact_hosts", m.ExactHosts);
  write_list(w, "extra_paths", m.ExtraPaths);
  write_list(w, "base_url_env", m.BaseURLEnv);
  if (!m.BaseURLSuffix.empty()) w.member("base_url_suffix", m.BaseURLSuffix);
  write_list(w, "env_args", m.EnvArgs);
  if (!m.LocalProxyPorts.empty()) {
    w.key("local_proxy_ports").begin_array();
    for (std::int64_t p : m.LocalProxyPorts) w.integer(p);
    w.end_array();
  }
  write_list(w, "aux_prompt_markers", m.AuxPromptMarkers);
  write_list(w, "check_cmd", m.CheckCmd);
  w.end_object();
}

std::string EncodeManifest(const Manifest& m) {
  json::Writer w;
  WriteManifest(w, m);
  return w.take();
}

Result<Manifest> ReadManifest(const json::Value& v, const std::string& path) {
  auto r = json::ObjectReader::open(v, path);
  if (!r) return fail(r.error());
  Manifest m;
  Status st;
  auto read = [&](std::string_view key, auto& field) {
    if (st) st = r->get(key, field);
  };
  read("name", m.Name);
  read("binary", m.Binary);
  read("format", m.Format);
  read("hosts", m.Hosts);
  read("exact_hosts", m.ExactHosts);
  read("extra_paths", m.ExtraPaths);
  read("base_url_env", m.BaseURLEnv);
  read("base_url_suffix", m.BaseURLSuffix);
  read("env_args", m.EnvArgs);
  if (st) {
    st = r->get_with("local_proxy_ports",
                     [&](const json::Value& p, const std::string& p_path) { return read_ports(p, p_path, m.LocalProxyPorts); });
  }
  read("aux_prompt_markers", m.AuxPromptMarkers);
  read("check_cmd", m.CheckCmd);
  if (!st) return fail(st.error());
  return m;
}

}  // namespace brelvox::agentmanifest
