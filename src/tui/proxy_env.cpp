#include "tui/proxy_env.h"

#include "agentmanifest/registry.h"
#include "base/terminal_safe.h"
#include "client/proxy_env_scripts.h"
#include "tui/theme.h"

namespace brelvox::tui {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Characters that every shell here takes literally in a bare word.
bool bare_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/' || c == '\\' || c == ':' || c == '+' || c == '@' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Windows command shell: double quotes (a double quote cannot occur in a
// Windows file name).
std::string cmd_word(std::string_view s) {
  if (bare_word(s)) return std::string(s);
  return "\"" + std::string(s) + "\"";
}

// PowerShell single-quoted literal: a quote inside is doubled.
std::string ps_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string ps_word(std::string_view s) {
  if (bare_word(s)) return std::string(s);
  return "'" + ps_literal(s) + "'";
}

// POSIX shell single quotes: a quote inside closes, escapes and reopens.
std::string sh_word(std::string_view s) {
  if (bare_word(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ps_assign(std::string_view name, std::string_view value) {
  return "$env:" + std::string(name) + " = '" + ps_literal(value) + "'";
}

std::string renderProxyQuickStart(const ProxyEnvironmentView& view) {
  std::string body;
  if (!view.EnvFilePath.empty()) {
    body = muted_style().render("In any terminal, run:") + "\n" +
           value_style().render(terminalSafeText(ProxyAgentCommand(view, "claude"), false)) +
           muted_style().render("  (or codex/qwen/opencode/antigravity/etc)");
  } else {
    body = muted_style().render("Set the proxy + CA env vars in your agent's terminal.") + "\n" +
           muted_style().render("Press ") + value_style().render("v") + muted_style().render(" to view them, ") +
           value_style().render("c") + muted_style().render(" to copy.");
  }
  return box_style().render(body);
}

std::string renderEnvVarsHint() {
  return muted_style().render(
      "Env vars:\n"
      "  HTTPS_PROXY, HTTP_PROXY, https_proxy, http_proxy, ALL_PROXY, all_proxy\n"
      "  GRPC_PROXY, grpc_proxy, NO_PROXY, no_proxy, no_grpc_proxy\n"
      "  SSL_CERT_FILE, GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, REQUESTS_CA_BUNDLE\n"
      "  CURL_CA_BUNDLE, NODE_EXTRA_CA_CERTS, OPENAI_BASE_URL, BRELVOX_ZIDOVUVA_BASE_URL");
}

std::string renderProxyEnvExports(const ProxyEnvironmentView& view, bool with_names) {
  std::string out = muted_style().render(view.EnvFilePath.empty() ? "PowerShell — set in your terminal:"
                                                                  : "Or set manually:");
  out += "\n";
  for (const auto& line : proxyEnvExportLines(view)) {
    out += "  " + value_style().render(terminalSafeText(line, false)) + "\n";
  }
  if (with_names) {
    out += "\n" + renderEnvVarsHint();
  } else if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

}  // namespace

std::string ProxyAgentCommand(const ProxyEnvironmentView& view, std::string_view agent) {
  return client::envAgentCommand(view.Profile, agent);
}

std::string proxyHTTPBase(std::string_view addr) {
  if (addr.starts_with("http://") || addr.starts_with("https://")) return std::string(addr);
  return "http://" + std::string(addr);
}

std::string envLoopbackNoProxyValue() {
  const auto reg = agentmanifest::Active();
  if (reg && !reg->LocalProxyRoutes().empty()) return "";
  return "localhost,127.0.0.1,::1";
}

std::vector<std::string> proxyEnvExportLines(const ProxyEnvironmentView& view) {
  std::vector<std::string> lines;
  if (!view.EnvFilePath.empty()) {
    const std::string& p = view.EnvFilePath;
    if (ends_with(p, ".bat")) {
      lines.push_back(cmd_word(p));
      lines.push_back(". " + ps_word(p.substr(0, p.size() - 4) + ".ps1"));
    } else {
      lines.push_back("source " + sh_word(p));
    }
    return lines;
  }
  const std::string base = proxyHTTPBase(view.ProxyAddr);
  const std::string no_proxy = envLoopbackNoProxyValue();
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy",
                           "GRPC_PROXY", "grpc_proxy"}) {
    lines.push_back(ps_assign(name, base));
  }
  for (const char* name : {"NO_PROXY", "no_proxy", "no_grpc_proxy"}) lines.push_back(ps_assign(name, no_proxy));
  if (!view.CACertPath.empty()) {
    for (const char* name : {"SSL_CERT_FILE", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
      lines.push_back(ps_assign(name, view.CACertPath));
    }
  }
  if (!view.ExtraCACertPath.empty()) lines.push_back(ps_assign("NODE_EXTRA_CA_CERTS", view.ExtraCACertPath));
  lines.push_back(ps_assign("OPENAI_BASE_URL", base + "/v1"));
  lines.push_back(ps_assign("BRELVOX_ZIDOVUVA_BASE_URL", base + "/v1"));
  return lines;
}

std::string ProxyEnvClipboardText(const ProxyEnvironmentView& view) {
  std::string out;
  for (const auto& line : proxyEnvExportLines(view)) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

std::string RenderProxyEnvBlock(const ProxyEnvironmentView& view, bool expanded, bool copied, bool with_names) {
  std::string out = phase_style().render("Quick Start") + "\n";
  out += renderProxyQuickStart(view) + "\n";
  if (copied) out += status_ok_style().render("✓ Copied to clipboard") + "\n";
  if (expanded) {
    out += "\n" + renderProxyEnvExports(view, with_names) + "\n";
  } else {
    out += muted_style().render("Press v to show all env vars · c to copy") + "\n";
  }
  return out;
}

}  // namespace brelvox::tui
