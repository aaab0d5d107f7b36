#include "agentmanifest/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/json.h"
#include "base/text.h"
#include "logging/logging.h"

namespace brelvox::agentmanifest {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0644;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("orchestrator");
  return logger;
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The whole file; none when it does not exist.
Result<std::optional<std::string>> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sys_error("open", path, errno));
  }
  auto data = read_to_end(fd, path);
  ::close(fd);
  if (!data) return fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

// Which top-level member a reader takes as "agents": null members count as
// absent; an exact name wins over case-insensitive ones; among equals the last
// one, as the decoder keeps the last value.
std::size_t agents_member(const std::vector<json::RawMember>& members, bool allow_null) {
  std::size_t exact = kNone, folded = kNone;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!allow_null && members[i].raw == "null") continue;
    if (members[i].name == "agents") exact = i;
    else if (equal_fold_ascii(members[i].name, "agents")) folded = i;
  }
  return exact != kNone ? exact : folded;
}

struct ConfigFile {
  std::vector<std::string> elements;  // raw JSON of each element of "agents"
  bool object = false;                // false for a file holding only null
};

// Decodes the file object and its "agents" list, keeping each element's text.
Result<ConfigFile> decode_config(std::string_view content) {
  auto doc = json::parse(content);
  if (!doc) return fail(doc.error());
  auto reader = json::ObjectReader::open(*doc);
  if (!reader) return fail(reader.error());
  const json::Value* agents = reader->find("agents");
  if (agents && !agents->is_array()) return failf("agents: expected array");
  ConfigFile file;
  file.object = doc->is_object();
  if (!agents) return file;
  auto members = json::scan_members(content);
  if (!members) return fail(members.error());
  std::size_t at = agents_member(*members, false);
  if (at == kNone) return failf("agents: member not found");
  auto elements = json::scan_elements((*members)[at].raw);
  if (!elements) return fail(elements.error());
  for (auto e : *elements) file.elements.emplace_back(e);
  return file;
}

// The name an element contributes: its "name" when the element reads as an
// object whose "name" is a non-empty text.
std::optional<std::string> element_name(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return std::nullopt;
  auto r = json::ObjectReader::open(*v);
  if (!r) return std::nullopt;
  std::string name;
  if (!r->get("name", name) || name.empty()) return std::nullopt;
  return name;
}

Registry builtin_only() { return Merge({BuiltinLayer()}); }

}  // namespace

std::string AgentConfigPath() {
  const char* home = std::getenv("HOME");
  std::string base = (home && *home) ? home : ".";
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/.brelvox/config.json";
}

std::vector<std::string> builtinRawAgents() {
  std::vector<std::string> out;
  for (const auto& m : BuiltinLayer().Agents) out.push_back(EncodeManifest(m));
  return out;
}

Status writeAgentConfig(const std::string& path, const std::vector<std::string>& elements, std::string_view keep) {
  if (auto st = make_dirs(dir_of(path), kDirMode); !st) return fail(wrap(st.error(), "create agent config dir"));

  std::vector<json::RawMember> members;
  if (!keep.empty()) {
    auto scanned = json::scan_members(keep);
    if (!scanned) return fail(wrap(scanned.error(), "marshal agent config"));
    members = std::move(*scanned);
  }
  std::size_t agents_at = agents_member(members, false);
  if (agents_at == kNone) agents_at = agents_member(members, true);

  json::Writer w(true);
  auto write_agents = [&] {
    w.key("agents").begin_array();
    for (const auto& e : elements) w.raw(e);
    w.end_array();
  };
  w.begin_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i == agents_at) {
      write_agents();
    } else {
      w.key(members[i].name).raw(members[i].raw);
    }
  }
  if (agents_at == kNone) write_agents();
  w.end_object();
  std::string text = w.take();

  if (auto st = replace_file(path, text, kFileMode); !st) return fail(wrap(st.error(), "write agent config"));
  return {};
}

Result<std::string> EnsureAgentConfig() {
  std::string path = AgentConfigPath();
  auto content = read_file(path);
  if (!content) return fail(wrap(content.error(), "read agent config"));

  if (!content->has_value()) {
    auto elements = builtinRawAgents();
    if (auto st = writeAgentConfig(path, elements); !st) return fail(st.error());
    log().info("agent config created", {{"path", path}, {"agents", elements.size()}});
    return path;
  }

  const std::string& text = **content;
  auto file = decode_config(text);
  if (!file) return fail(wrap(file.error(), "parse agent config {}", path));

  std::set<std::string, std::less<>> present;
  for (const auto& e : file->elements) {
    if (auto name = element_name(e)) present.insert(std::move(*name));
  }
  std::size_t added = 0;
  for (const auto& m : BuiltinLayer().Agents) {
    if (present.contains(m.Name)) continue;
    file->elements.push_back(EncodeManifest(m));
    log().debug("agent config merge-add builtin", {{"agent", m.Name}});
    ++added;
  }
  if (added > 0) {
    if (auto st = writeAgentConfig(path, file->elements, file->object ? std::string_view(text) : std::string_view()); !st) return fail(st.error());
    log().info("agent config merge-added builtins", {{"path", path}, {"added", added}});
  }
  return path;
}

Registry LoadAgentRegistry() {
  std::string path = AgentConfigPath();
  auto content = read_file(path);
  if (!content) {
    log().warn("agent config unreadable; using builtin agents only", {{"error", content.error()}});
    return builtin_only();
  }
  if (!content->has_value()) return builtin_only();
  auto local = ParseLayer(SourceLocal, **content);
  if (!local) {
    log().warn("agent config invalid; using builtin agents only", {{"error", local.error()}});
    return builtin_only();
  }
  return Merge({BuiltinLayer(), std::move(*local)});
}

void InitAgentRegistry() {
  if (auto path = EnsureAgentConfig(); !path) {
    log().warn("agent config setup failed; using builtin agents only", {{"error", path.error()}});
    SetActive(Default());
    return;
  }
  SetActive(LoadAgentRegistry());
}

}  // namespace brelvox::agentmanifest
