#include "taskgen/provider_config.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <cstdlib>

#include "base/duration.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "logging/logging.h"
#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
constexpr std::string_view kStructuredOutputs = "structured_outputs";

const RE2& providerNamePattern() {
  static const RE2 re("^[a-z][a-z0-9_]*$");
  return re;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// A base URL as error texts may quote it: without user information, query
// or fragment, which may hold credentials. Works on text that does not parse.
std::string displayURL(std::string_view text) {
  std::string out(text);
  if (auto cut = out.find_first_of("?#"); cut != std::string::npos) out.erase(cut);
  auto scheme_end = out.find("://");
  std::size_t auth = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto auth_end = out.find('/', auth);
  if (auth_end == std::string::npos) auth_end = out.size();
  auto at = out.rfind('@', auth_end);
  if (at != std::string::npos && at >= auth && at < auth_end) out.erase(auth, at + 1 - auth);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Error rejection(std::string message, std::string_view reason, std::size_t ordinal, std::size_t count,
                std::string_view listVariable) {
  log().warn("[FIX:provider-config-bounds] AI provider configuration rejected",
             {{"reason", reason}, {"ordinal", ordinal}, {"provider_count", count}});
  std::string problem = message;
  return configurationError(std::move(message), listVariable, problem);
}

}  // namespace

std::pair<std::string, bool> ProcessLookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return {std::string(), false};
  return {std::string(v), true};
}

bool OpenAIProvider::HasCapability(std::string_view capability) const {
  for (const auto& c : capabilities_) {
    if (c == capability) return true;
  }
  return false;
}

std::string OpenAIProvider::String() const { return fmt::format("{}/{}@{}", name_, model_, endpointID_); }

bool IsValidProviderName(std::string_view name) {
  std::string n = to_lower_ascii(trim_space(name));
  return n.size() <= MaxProviderNameBytes && RE2::FullMatch(n, providerNamePattern());
}

std::string SafeProviderLabel(std::string_view name) {
  if (to_lower_ascii(trim_space(name)) == name && IsValidProviderName(name)) return std::string(name);
  return "invalid";
}

Error configurationError(const Error& err, std::string_view variable, std::string_view problem) {
  log().warn("AI configuration variable rejected", {{"variable", variable}, {"problem", problem}});
  return err.caused_by(Error::with_detail(fmt::format("{}: {}", variable, problem),
                                          ConfigVariableFault{std::string(variable), std::string(problem)}));
}

Error configurationError(std::string message, std::string_view variable, std::string_view problem) {
  return configurationError(Error(std::move(message)), variable, problem);
}

Result<std::chrono::nanoseconds> ResolveTimeout(std::string_view value, std::string_view envName,
                                                std::chrono::nanoseconds fallback) {
  std::string_view v = trim_space(value);
  if (v.empty()) return fallback;
  auto d = parse_duration(v);
  if (!d || d->count() <= 0) {
    return fail(configurationError(fmt::format("{} must be a positive duration", envName), envName,
                                   "must be a positive duration such as 90s or 5m"));
  }
  return *d;
}

GeneratorConfig GeneratorConfigFromEnv() {
  GeneratorConfig cfg;
  cfg.Providers = ProcessLookupEnv("AI_TASK_PROVIDERS").first;
  cfg.Timeout = ProcessLookupEnv("AI_TASK_TIMEOUT").first;
  cfg.ProviderTimeout = ProcessLookupEnv("AI_TASK_PROVIDER_TIMEOUT").first;
  cfg.LookupEnv = ProcessLookupEnv;
  return cfg;
}

Result<std::string> NormalizeBaseURL(std::string_view baseURL) {
  std::string_view text = trim_space(baseURL);
  if (text.empty()) text = kDefaultBaseURL;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::string shown = quote(displayURL(text));
  auto u = parse_url(text);
  if (!u) {
    // The parser quotes the whole text; show it without its secrets.
    std::string cause = u.error().text();
    if (auto at = cause.find(quote(text)); at != std::string::npos) cause.replace(at, quote(text).size(), shown);
    return failf("parse OpenAI-compatible base URL {}: {}", shown, cause);
  }
  if (u->scheme != "http" && u->scheme != "https") return failf("OpenAI-compatible base URL {} must use http or https", shown);
  if (u->host.empty()) return failf("OpenAI-compatible base URL {} must include a host", shown);
  return u->to_string();
}

Result<NormalizedEndpoint> normalizePluralProviderURL(std::string_view baseURL) {
  auto normalized = NormalizeBaseURL(baseURL);
  if (!normalized) return fail(normalized.error());
  const Error refused("base URL must not contain userinfo, query, or fragment");
  // A bare "?" or "#" parses as an empty query or fragment, and the endpoint
  // path joined after it would land inside them.
  if (trim_space(baseURL).find_first_of("?#") != std::string_view::npos) return fail(refused);
  auto u = parse_url(*normalized);
  if (!u || u->username || !u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
      !u->raw_fragment.empty()) {
    return fail(refused);
  }
  if (u->scheme != "https" && !is_loopback_host(u->hostname())) {
    return fail(Error("base URL must use https unless its host is loopback"));
  }
  return NormalizedEndpoint{*normalized, "sha256:" + sha256_hex(*normalized)};
}

Result<std::vector<std::string>> resolveProviderCapabilities(std::string_view value) {
  std::vector<std::string> caps;
  if (trim_space(value).empty()) return caps;
  for (std::string_view part : split_commas(value)) {
    std::string c = to_lower_ascii(trim_space(part));
    if (c != kStructuredOutputs) return fail(Error("unsupported capability"));
    for (const auto& seen : caps) {
      if (seen == c) return fail(Error("duplicate capability"));
    }
    caps.push_back(std::move(c));
  }
  return caps;
}

Result<std::vector<OpenAIProvider>> ResolveOpenAIProviders(std::string_view list, const EnvLookup& lookup,
                                                           std::string_view listVariable) {
  if (list.size() > maxProviderListBytes) {
    return fail(rejection("AI provider list exceeds the supported size", "list_size", 0, 0, listVariable));
  }
  std::vector<OpenAIProvider> providers;
  if (trim_space(list).empty()) return providers;
  const auto parts = split_commas(list);
  const std::size_t count = parts.size();
  if (count > MaxProviderCount) {
    return fail(rejection(fmt::format("AI provider list must contain at most {} entries", MaxProviderCount),
                          "provider_count", 0, count, listVariable));
  }
  auto find = [&](const std::string& name) -> std::pair<std::string, bool> {
    if (!lookup) return {std::string(), false};
    return lookup(name);
  };
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t ordinal = i + 1;
    std::string name = to_lower_ascii(trim_space(parts[i]));
    if (name.empty()) {
      return fail(rejection(fmt::format("AI provider entry {} is empty", ordinal), "empty_name", ordinal, count, listVariable));
    }
    if (!IsValidProviderName(name)) {
      return fail(rejection(fmt::format("AI provider entry {} has an invalid name", ordinal), "invalid_name", ordinal,
                            count, listVariable));
    }
    for (const auto& s : seen) {
      if (s == name) {
        return fail(rejection(fmt::format("AI provider entry {} is duplicated", ordinal), "duplicate_name", ordinal,
                              count, listVariable));
      }
    }
    seen.push_back(name);

    const std::string prefix = "AI_PROVIDER_" + upper_ascii(name) + "_";
    auto key = find(prefix + "API_KEY");
    auto model = find(prefix + "MODEL");
    auto base = find(prefix + "BASE_URL");
    auto caps = find(prefix + "CAPABILITIES");
    const bool noBase = !base.second || trim_space(base.first).empty();
    if (noBase || !model.second || trim_space(model.first).empty()) {
      return fail(configurationError(
          fmt::format("AI provider {} requires {}BASE_URL and {}MODEL", quote(name), prefix, prefix),
          prefix + (noBase ? "BASE_URL" : "MODEL"), "is not set"));
    }
    auto endpoint = normalizePluralProviderURL(base.first);
    if (!endpoint) {
      // The normaliser's own texts quote the URL; only the plural rules' do not.
      const std::string text = endpoint.error().text();
      return fail(configurationError(fmt::format("AI provider {} has invalid base URL", quote(name)),
                                     prefix + "BASE_URL",
                                     text.starts_with("base URL ") ? text : "must be an http or https URL with a host"));
    }
    if (has_ascii_control(key.first)) {
      return fail(configurationError(fmt::format("AI provider {} has an invalid API key", quote(name)),
                                     prefix + "API_KEY", "contains a control character such as a line break"));
    }
    auto capabilities = resolveProviderCapabilities(caps.first);
    if (!capabilities) {
      return fail(configurationError(wrap(capabilities.error(), "AI provider {} has invalid capabilities", quote(name)),
                                     prefix + "CAPABILITIES", capabilities.error().text()));
    }

    OpenAIProvider p;
    p.name_ = name;
    p.apiKey_ = key.first;
    p.model_ = std::string(trim_space(model.first));
    p.baseURL_ = std::move(endpoint->baseURL);
    p.endpointID_ = std::move(endpoint->endpointID);
    p.capabilities_ = std::move(*capabilities);
    providers.push_back(std::move(p));
  }
  return providers;
}

Result<std::vector<OpenAIProvider>> SelectOpenAIProviders(const std::vector<OpenAIProvider>& providers,
                                                         std::string_view selected, std::string_view model) {
  if (providers.size() > MaxProviderCount) {
    return failf("AI provider list must contain at most {} entries", MaxProviderCount);
  }
  std::string name = to_lower_ascii(trim_space(selected));
  std::string_view m = trim_space(model);
  if (!name.empty()) {
    if (!IsValidProviderName(name)) return fail(Error("AI provider selection has an invalid name"));
    for (const auto& p : providers) {
      if (p.name_ != name) continue;
      OpenAIProvider copy = p;
      if (!m.empty()) copy.model_ = std::string(m);
      return std::vector<OpenAIProvider>{std::move(copy)};
    }
    return failf("AI provider {} is not configured", quote(name));
  }
  if (!m.empty()) return fail(Error("model override requires an explicit provider"));
  return providers;
}

}  // namespace brelvox::taskgen
