#pragma once
// The environment a client declares for a run: its own build, the agent and
// its manifest, model provider, models and effort, the agent's capabilities,
// platform and sandbox. Every text follows the identifier rule (identifier.h);
// Normalize* trim, check, deduplicate and sort.
//
// JSON: keys in declaration order; `models` and each capability list are left
// out when empty, every other key is always written.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "runmeta/identifier.h"

namespace brelvox::runmeta {

struct ClientIdentity {
  std::string name;
  std::string version;
  std::string build;
  std::string commit;
  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

struct AgentIdentity {
  std::string name;
  std::string version;
  std::string manifest_id;
  std::string manifest_version;
  std::string manifest_source;
  friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

struct PlatformIdentity {
  std::string os;
  std::string arch;
  friend bool operator==(const PlatformIdentity&, const PlatformIdentity&) = default;
};

struct Capability {
  std::string name;
  std::string version;
  friend bool operator==(const Capability&, const Capability&) = default;
};

struct CapabilityInventory {
  std::vector<Capability> skills;
  std::vector<Capability> mcp_servers;
  std::vector<Capability> tools;
  friend bool operator==(const CapabilityInventory&, const CapabilityInventory&) = default;
};

struct DeclaredEnvironment {
  ClientIdentity client;
  AgentIdentity agent;
  std::string provider;
  std::string model;
  std::vector<std::string> models;
  std::string requested_effort;
  std::string effective_effort;
  std::string execution_mode;
  PlatformIdentity platform;
  CapabilityInventory capabilities;
  std::string sandbox_profile;
  friend bool operator==(const DeclaredEnvironment&, const DeclaredEnvironment&) = default;
};

// The normalised copy of `in`: the seventeen texts trimmed and checked (empty
// allowed), `model` joined to `models`, models deduplicated ignoring case
// (first spelling kept) and sorted by their lower-case form, an empty `model`
// filled with the first model, capability lists deduplicated and sorted. The
// error is the first broken rule, naming its field ("client.version: ...").
Result<DeclaredEnvironment> NormalizeDeclared(const DeclaredEnvironment& in);
// The same, keeping the given order of the models (the list, then `model`).
Result<DeclaredEnvironment> NormalizeDeclaredPreservingModelOrder(const DeclaredEnvironment& in);

// The models of the normalised declaration; empty when it does not normalise.
std::vector<std::string> DeclaredModels(const DeclaredEnvironment& in);
std::vector<std::string> DeclaredModelsPreservingOrder(const DeclaredEnvironment& in);

// Internal steps, exposed for their tests.
Result<DeclaredEnvironment> normalizeDeclared(const DeclaredEnvironment& in, bool preserve_model_order);
Result<std::vector<std::string>> normalizeDeclaredModels(std::string_view primary,
                                                         const std::vector<std::string>& values,
                                                         bool preserve_order);
Result<std::vector<Capability>> normalizeCapabilities(std::string_view name, const std::vector<Capability>& values);

// JSON. Reading follows the program's rules (names exact, else ignoring case;
// null is absent; a wrong type fails); the strict form also refuses unknown
// members at every level.
void WriteDeclaredEnvironment(json::Writer& w, const DeclaredEnvironment& d);
Result<DeclaredEnvironment> ReadDeclaredEnvironment(const json::Value& v, const std::string& path);
Result<DeclaredEnvironment> ReadDeclaredEnvironmentStrict(const json::Value& v, const std::string& path);

void WriteCapability(json::Writer& w, const Capability& c);
Result<Capability> ReadCapability(const json::Value& v, const std::string& path, json::Mode mode);

// Field tables, so that other packages can nest these records.
BRELVOX_JSON_FIELDS_DECLARE(DeclaredEnvironment);

}  // namespace brelvox::runmeta
