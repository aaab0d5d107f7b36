#include "client/proxy_env_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/process.h"
#include "base/text.h"
#include "client/credentials.h"
#include "logging/logging.h"

namespace brelvox::client {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("orchestrator");
  return logger;
}

constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.1,::1";

std::string profile_suffix() {
  std::string p = Profile();
  return p.empty() ? std::string() : "-" + p;
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

std::string join_clean(const std::string& dir, const std::string& name) {
  auto p = (std::filesystem::path(dir) / name).lexically_normal();
  return p.string();
}

// Empty when the registry routes any loopback port itself: then loopback
// traffic must pass through the proxy too.
std::string loopbackNoProxyValue(const agentmanifest::Registry& registry) {
  return registry.LocalProxyRoutes().empty() ? std::string(kLoopbackNoProxy) : std::string();
}

// The variables both scripts set, in their order.
std::vector<std::pair<std::string, std::string>> script_variables(const agentmanifest::Registry& registry,
                                                                  const ProxyEnvironment& env) {
  const std::string proxy_url = "http://" + env.Addr;
  const std::string no_proxy = loopbackNoProxyValue(registry);
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HTTPS_PROXY", proxy_url}, {"HTTP_PROXY", proxy_url}, {"https_proxy", proxy_url},
      {"http_proxy", proxy_url},  {"ALL_PROXY", proxy_url},  {"all_proxy", proxy_url},
      {"GRPC_PROXY", proxy_url},  {"grpc_proxy", proxy_url}, {"NO_PROXY", no_proxy},
      {"no_proxy", no_proxy},     {"no_grpc_proxy", no_proxy},
  };
  if (!env.CACertPath.empty()) {
    for (const char* name : {"SSL_CERT_FILE", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
      vars.emplace_back(name, env.CACertPath);
    }
  }
  if (!env.ExtraCACertPath.empty()) vars.emplace_back("NODE_EXTRA_CA_CERTS", env.ExtraCACertPath);
  if (!env.EventURL.empty() && !env.EventToken.empty()) {
    vars.emplace_back("BRELVOX_EVENT_URL", env.EventURL);
    vars.emplace_back("BRELVOX_EVENT_TOKEN", env.EventToken);
  }
  for (const auto& b : registry.BaseURLBindings()) vars.emplace_back(b.Env, proxy_url + b.Suffix);
  return vars;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> proxyScriptVariables(const agentmanifest::Registry& registry,
                                                                      const ProxyEnvironment& env) {
  return script_variables(registry, env);
}

std::string EnvFilePath() { return join_clean(temp_dir(), "brelvox-env" + profile_suffix() + ".bat"); }

std::string EnvFilePS1Path() { return join_clean(temp_dir(), "brelvox-env" + profile_suffix() + ".ps1"); }

std::string mitmCADir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return join_clean(join_clean(home, ".brelvox"), "mitm-ca" + profile_suffix());
}

std::string envAgentCommand(std::string_view profile, std::string_view agent) {
  std::string out = "brelvox";
  if (!profile.empty()) {
    out += " --profile ";
    out += profile;
  }
  out += " --env ";
  out += agent;
  return out;
}

std::string envFileContentBat(const agentmanifest::Registry& registry, const ProxyEnvironment& env) {
  std::string out = "@echo off\r\nREM brelvox proxy environment \u2014 run this in cmd.exe\r\n";
  for (const auto& [name, value] : script_variables(registry, env)) {
    out += fmt::format("set {}={}\r\n", name, value);
  }
  return out;
}

std::string envFileContentPS1(const agentmanifest::Registry& registry, const ProxyEnvironment& env,
                              std::string_view ps1_path) {
  std::string out = fmt::format("# brelvox proxy environment \u2014 run: . {}\n", ps1_path);
  for (const auto& [name, value] : script_variables(registry, env)) {
    out += fmt::format("$env:{} = '{}'\n", name, value);
  }
  return out;
}

std::string envFileContentBat(const ProxyEnvironment& env) {
  return envFileContentBat(*agentmanifest::Active(), env);
}

std::string envFileContentPS1(const ProxyEnvironment& env) {
  return envFileContentPS1(*agentmanifest::Active(), env, EnvFilePS1Path());
}

Status writePrivateFile(const std::string& path, std::string_view data) { return replace_file(path, data, 0600); }

std::string writeEnvFile(const std::string& addr, const std::string& ca_path, const std::string& extra_ca_path,
                         const std::string& event_url, const std::string& event_token) {
  const std::string bat = EnvFilePath();
  const std::string ps1 = EnvFilePS1Path();
  const ProxyEnvironment env{addr, ca_path, extra_ca_path, event_url, event_token};
  auto registry = agentmanifest::Active();

  if (auto st = writePrivateFile(bat, envFileContentBat(*registry, env)); !st) {
    log().warn("failed to write bat env file", {{"path", bat}, {"error", st.error()}});
  }
  if (auto st = writePrivateFile(ps1, envFileContentPS1(*registry, env, ps1)); !st) {
    log().warn("failed to write ps1 env file", {{"path", ps1}, {"error", st.error()}});
  }
  log().info("env files written", {{"bat", bat}, {"ps1", ps1}, {"profile", Profile()}});
  return bat;
}

ScriptRead readOwnedEnvScript(const std::string& path) {
  ScriptRead r;
  // O_NONBLOCK: a FIFO planted at the path must not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      r.kind = ScriptReadError::kNotFound;
    } else if (err == ELOOP) {
      r.kind = ScriptReadError::kRefused;
    } else {
      r.kind = ScriptReadError::kIO;
    }
    r.error = fmt::format("open {}: {}", path, err == ELOOP ? "is a symbolic link" : errno_text(err));
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.kind = ScriptReadError::kIO;
    r.error = fmt::format("stat {}: {}", path, errno_text(errno));
    ::close(fd);
    return r;
  }
  const char* refusal = nullptr;
  if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = "writable by group or others";
  }
  if (refusal) {
    r.kind = ScriptReadError::kRefused;
    r.error = fmt::format("{}: {}", path, refusal);
    ::close(fd);
    return r;
  }
  if (auto data = read_to_end(fd, path)) {
    r.data = std::move(*data);
  } else {
    r.kind = ScriptReadError::kIO;
    r.error = data.error().text();
  }
  ::close(fd);
  return r;
}

std::vector<std::pair<std::string, std::string>> readEnvScriptEntries(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_space(line);
    if (line.starts_with("export ")) {
      line.remove_prefix(7);
    } else if (line.starts_with("set ")) {
      line.remove_prefix(4);
    } else {
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace brelvox::client
