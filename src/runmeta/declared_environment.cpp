#include "runmeta/declared_environment.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/json_fields.h"

namespace brelvox::runmeta {


Result<std::vector<std::string>> normalizeDeclaredModels(std::string_view primary,
                                                         const std::vector<std::string>& values,
                                                         bool preserve_order) {
  if (values.size() > maxCapabilities) return failf("models: too many values: {}", values.size());
  std::vector<std::string> candidates = values;
  if (!primary.empty()) candidates.emplace_back(primary);

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    auto v = normalizeIdentifier("models", c, false);
    if (!v) return fail(v.error());
    if (!seen.insert(to_lower_ascii(*v)).second) continue;  // first spelling stays
    out.push_back(std::move(*v));
  }
  if (!preserve_order) {
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return to_lower_ascii(a) < to_lower_ascii(b); });
  }
  return out;
}

Result<std::vector<Capability>> normalizeCapabilities(std::string_view name, const std::vector<Capability>& values) {
  if (values.size() > maxCapabilities) return failf("{}: too many values: {}", name, values.size());
  const std::string name_field = std::string(name) + ".name";
  const std::string version_field = std::string(name) + ".version";
  std::vector<Capability> out;
  std::set<std::string> seen;
  for (const auto& c : values) {
    auto n = normalizeIdentifier(name_field, c.name, false);
    if (!n) return fail(n.error());
    auto v = normalizeIdentifier(version_field, c.version, true);
    if (!v) return fail(v.error());
    std::string key = to_lower_ascii(*n);
    key += '\0';
    key += *v;
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(Capability{std::move(*n), std::move(*v)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Capability& a, const Capability& b) {
    const std::string la = to_lower_ascii(a.name), lb = to_lower_ascii(b.name);
    if (la == lb) return a.version < b.version;
    return la < lb;
  });
  return out;
}

Result<DeclaredEnvironment> normalizeDeclared(const DeclaredEnvironment& in, bool preserve_model_order) {
  DeclaredEnvironment out = in;
  const std::pair<const char*, std::string*> fields[] = {
      {"client.name", &out.client.name},
      {"client.version", &out.client.version},
      {"client.build", &out.client.build},
      {"client.commit", &out.client.commit},
      {"agent.name", &out.agent.name},
      {"agent.version", &out.agent.version},
      {"agent.manifest_id", &out.agent.manifest_id},
      {"agent.manifest_version", &out.agent.manifest_version},
      {"agent.manifest_source", &out.agent.manifest_source},
      {"provider", &out.provider},
      {"model", &out.model},
      {"requested_effort", &out.requested_effort},
      {"effective_effort", &out.effective_effort},
      {"execution_mode", &out.execution_mode},
      {"platform.os", &out.platform.os},
      {"platform.arch", &out.platform.arch},
      {"sandbox_profile", &out.sandbox_profile},
  };
  for (const auto& [name, field] : fields) {
    auto v = normalizeIdentifier(name, *field, true);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }

  auto models = normalizeDeclaredModels(out.model, out.models, preserve_model_order);
  if (!models) return fail(models.error());
  out.models = std::move(*models);
  if (out.model.empty() && !out.models.empty()) out.model = out.models.front();

  const std::pair<const char*, std::vector<Capability>*> lists[] = {
      {"skills", &out.capabilities.skills},
      {"mcp_servers", &out.capabilities.mcp_servers},
      {"tools", &out.capabilities.tools},
  };
  for (const auto& [name, list] : lists) {
    auto v = normalizeCapabilities(name, *list);
    if (!v) return fail(v.error());
    *list = std::move(*v);
  }
  return out;
}

Result<DeclaredEnvironment> NormalizeDeclared(const DeclaredEnvironment& in) { return normalizeDeclared(in, false); }

Result<DeclaredEnvironment> NormalizeDeclaredPreservingModelOrder(const DeclaredEnvironment& in) {
  return normalizeDeclared(in, true);
}

std::vector<std::string> DeclaredModels(const DeclaredEnvironment& in) {
  auto d = NormalizeDeclared(in);
  return d ? std::move(d->models) : std::vector<std::string>{};
}

std::vector<std::string> DeclaredModelsPreservingOrder(const DeclaredEnvironment& in) {
  auto d = NormalizeDeclaredPreservingModelOrder(in);
  return d ? std::move(d->models) : std::vector<std::string>{};
}

// ---- JSON ----
// The members of each record, in key order; kOmitEmpty marks those left out
// when empty.

using json::kOmitEmpty;
using json::read_fields;
using json::RecordOf;
using json::write_fields;

void fields(auto& io, RecordOf<ClientIdentity> auto& c) {
  io("name", c.name);
  io("version", c.version);
  io("build", c.build);
  io("commit", c.commit);
}

void fields(auto& io, RecordOf<AgentIdentity> auto& a) {
  io("name", a.name);
  io("version", a.version);
  io("manifest_id", a.manifest_id);
  io("manifest_version", a.manifest_version);
  io("manifest_source", a.manifest_source);
}

void fields(auto& io, RecordOf<PlatformIdentity> auto& p) {
  io("os", p.os);
  io("arch", p.arch);
}

void fields(auto& io, RecordOf<Capability> auto& c) {
  io("name", c.name);
  io("version", c.version);
}

void fields(auto& io, RecordOf<CapabilityInventory> auto& c) {
  io("skills", c.skills, kOmitEmpty);
  io("mcp_servers", c.mcp_servers, kOmitEmpty);
  io("tools", c.tools, kOmitEmpty);
}

void fields(auto& io, RecordOf<DeclaredEnvironment> auto& d) {
  io("client", d.client);
  io("agent", d.agent);
  io("provider", d.provider);
  io("model", d.model);
  io("models", d.models, kOmitEmpty);
  io("requested_effort", d.requested_effort);
  io("effective_effort", d.effective_effort);
  io("execution_mode", d.execution_mode);
  io("platform", d.platform);
  io("capabilities", d.capabilities);
  io("sandbox_profile", d.sandbox_profile);
}

BRELVOX_JSON_FIELDS_DEFINE(DeclaredEnvironment)

void WriteCapability(json::Writer& w, const Capability& c) { write_fields(w, c); }

void WriteDeclaredEnvironment(json::Writer& w, const DeclaredEnvironment& d) { write_fields(w, d); }

Result<Capability> ReadCapability(const json::Value& v, const std::string& path, json::Mode mode) {
  return read_fields<Capability>(v, path, mode);
}

Result<DeclaredEnvironment> ReadDeclaredEnvironment(const json::Value& v, const std::string& path) {
  return read_fields<DeclaredEnvironment>(v, path, json::Mode::Lenient);
}

Result<DeclaredEnvironment> ReadDeclaredEnvironmentStrict(const json::Value& v, const std::string& path) {
  return read_fields<DeclaredEnvironment>(v, path, json::Mode::Strict);
}

}  // namespace brelvox::runmeta
