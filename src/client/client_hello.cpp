#include "client/client_hello.h"

#include "buildinfo/build_info.h"

namespace brelvox::client {

std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Result<protocol::ClientHelloMsg> BuildClientHello(std::string_view agent_name, std::string_view manifest_source,
                                                  std::string_view execution_mode, const RunMetadataConfig* config) {
  runmeta::DeclaredEnvironment d;
  d.client = {"brelvox", std::string(buildinfo::Version), std::string(buildinfo::Build),
              std::string(buildinfo::Commit)};
  d.agent = {std::string(agent_name), "", std::string(agent_name), "", std::string(manifest_source)};
  d.execution_mode = std::string(execution_mode);
  d.platform = {std::string(BuildOS()), std::string(BuildArch())};
  if (config) {
    d.provider = config->provider;
    d.model = config->model;
    d.requested_effort = config->requested_effort;
    d.effective_effort = config->effective_effort;
    d.sandbox_profile = config->sandbox_profile;
    d.capabilities.skills = config->available_skills;
    d.capabilities.mcp_servers = config->available_mcp_servers;
    d.capabilities.tools = config->available_tools;
  }
  auto normalized = runmeta::NormalizeDeclared(d);
  if (!normalized) return fail(normalized.error());
  protocol::ClientHelloMsg hello;
  hello.agent_type = std::string(agent_name);
  hello.manifest_source = std::string(manifest_source);
  hello.run_metadata = std::move(*normalized);
  return hello;
}

RunMetadataSections runMetadataSectionPresence(const runmeta::DeclaredEnvironment* m) {
  if (!m) return {};
  RunMetadataSections s;
  s.identity = !m->client.name.empty() || !m->agent.name.empty();
  s.model = !m->provider.empty() || !m->model.empty() || !m->requested_effort.empty() || !m->effective_effort.empty();
  s.capabilities = !m->capabilities.skills.empty() || !m->capabilities.mcp_servers.empty() ||
                   !m->capabilities.tools.empty();
  s.sandbox = !m->sandbox_profile.empty();
  return s;
}

}  // namespace brelvox::client
