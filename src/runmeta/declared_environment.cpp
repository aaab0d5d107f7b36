#include "runmeta/declared_environment.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "runmeta/json_fields.h"

namespace brelvox::runmeta {

using detail::read_list;
using detail::read_record;
using detail::write_list;
using detail::write_text;
using detail::write_texts;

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

void WriteCapability(json::Writer& w, const Capability& c) {
  w.begin_object();
  write_text(w, "name", c.name);
  write_text(w, "version", c.version);
  w.end_object();
}

void WriteDeclaredEnvironment(json::Writer& w, const DeclaredEnvironment& d) {
  w.begin_object();
  w.key("client").begin_object();
  write_text(w, "name", d.client.name);
  write_text(w, "version", d.client.version);
  write_text(w, "build", d.client.build);
  write_text(w, "commit", d.client.commit);
  w.end_object();
  w.key("agent").begin_object();
  write_text(w, "name", d.agent.name);
  write_text(w, "version", d.agent.version);
  write_text(w, "manifest_id", d.agent.manifest_id);
  write_text(w, "manifest_version", d.agent.manifest_version);
  write_text(w, "manifest_source", d.agent.manifest_source);
  w.end_object();
  write_text(w, "provider", d.provider);
  write_text(w, "model", d.model);
  write_texts(w, "models", d.models, true);
  write_text(w, "requested_effort", d.requested_effort);
  write_text(w, "effective_effort", d.effective_effort);
  write_text(w, "execution_mode", d.execution_mode);
  w.key("platform").begin_object();
  write_text(w, "os", d.platform.os);
  write_text(w, "arch", d.platform.arch);
  w.end_object();
  w.key("capabilities").begin_object();
  write_list(w, "skills", d.capabilities.skills, true, WriteCapability);
  write_list(w, "mcp_servers", d.capabilities.mcp_servers, true, WriteCapability);
  write_list(w, "tools", d.capabilities.tools, true, WriteCapability);
  w.end_object();
  write_text(w, "sandbox_profile", d.sandbox_profile);
  w.end_object();
}

Result<Capability> ReadCapability(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  Capability c;
  RUNMETA_TRY(r->get("name", c.name));
  RUNMETA_TRY(r->get("version", c.version));
  RUNMETA_TRY(r->finish());
  return c;
}

namespace {

Result<ClientIdentity> read_client(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  ClientIdentity c;
  RUNMETA_TRY(r->get("name", c.name));
  RUNMETA_TRY(r->get("version", c.version));
  RUNMETA_TRY(r->get("build", c.build));
  RUNMETA_TRY(r->get("commit", c.commit));
  RUNMETA_TRY(r->finish());
  return c;
}

Result<AgentIdentity> read_agent(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  AgentIdentity a;
  RUNMETA_TRY(r->get("name", a.name));
  RUNMETA_TRY(r->get("version", a.version));
  RUNMETA_TRY(r->get("manifest_id", a.manifest_id));
  RUNMETA_TRY(r->get("manifest_version", a.manifest_version));
  RUNMETA_TRY(r->get("manifest_source", a.manifest_source));
  RUNMETA_TRY(r->finish());
  return a;
}

Result<PlatformIdentity> read_platform(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  PlatformIdentity p;
  RUNMETA_TRY(r->get("os", p.os));
  RUNMETA_TRY(r->get("arch", p.arch));
  RUNMETA_TRY(r->finish());
  return p;
}

Result<CapabilityInventory> read_capabilities(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  CapabilityInventory c;
  RUNMETA_TRY(read_list(*r, "skills", c.skills, mode, ReadCapability));
  RUNMETA_TRY(read_list(*r, "mcp_servers", c.mcp_servers, mode, ReadCapability));
  RUNMETA_TRY(read_list(*r, "tools", c.tools, mode, ReadCapability));
  RUNMETA_TRY(r->finish());
  return c;
}

Result<DeclaredEnvironment> read_declared(const json::Value& v, const std::string& path, json::Mode mode) {
  auto r = json::ObjectReader::open(v, path, mode);
  if (!r) return fail(r.error());
  DeclaredEnvironment d;
  RUNMETA_TRY(read_record(*r, "client", d.client, mode, read_client));
  RUNMETA_TRY(read_record(*r, "agent", d.agent, mode, read_agent));
  RUNMETA_TRY(r->get("provider", d.provider));
  RUNMETA_TRY(r->get("model", d.model));
  RUNMETA_TRY(r->get("models", d.models));
  RUNMETA_TRY(r->get("requested_effort", d.requested_effort));
  RUNMETA_TRY(r->get("effective_effort", d.effective_effort));
  RUNMETA_TRY(r->get("execution_mode", d.execution_mode));
  RUNMETA_TRY(read_record(*r, "platform", d.platform, mode, read_platform));
  RUNMETA_TRY(read_record(*r, "capabilities", d.capabilities, mode, read_capabilities));
  RUNMETA_TRY(r->get("sandbox_profile", d.sandbox_profile));
  RUNMETA_TRY(r->finish());
  return d;
}

}  // namespace

Result<DeclaredEnvironment> ReadDeclaredEnvironment(const json::Value& v, const std::string& path) {
  return read_declared(v, path, json::Mode::Lenient);
}

Result<DeclaredEnvironment> ReadDeclaredEnvironmentStrict(const json::Value& v, const std::string& path) {
  return read_declared(v, path, json::Mode::Strict);
}

}  // namespace brelvox::runmeta
