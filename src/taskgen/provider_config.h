#pragma once
// Model providers configured from the environment: OpenAI-compatible
// chat-completions services, each with a name, a key, a model, a base URL and
// declared capabilities. Nothing here touches the network. No message or log
// record names a key or a base URL: a provider shows as its name, model and
// endpoint id.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brelvox::taskgen {

class Client;

inline constexpr std::size_t MaxProviderCount = 8;
inline constexpr std::size_t MaxProviderNameBytes = 32;
inline constexpr std::size_t maxProviderListBytes = 264;
inline constexpr std::chrono::nanoseconds DefaultTaskTimeout = std::chrono::seconds(300);
inline constexpr std::chrono::nanoseconds DefaultProviderFirstResponseTimeout = std::chrono::seconds(60);

// Shaped like the process environment lookup: (value, found).
using EnvLookup = std::function<std::pair<std::string, bool>(const std::string& name)>;

// The process environment.
std::pair<std::string, bool> ProcessLookupEnv(const std::string& name);

class OpenAIProvider {
 public:
  OpenAIProvider() = default;

  const std::string& Name() const { return name_; }
  const std::string& Model() const { return model_; }
  const std::string& EndpointID() const { return endpointID_; }
  std::vector<std::string> Capabilities() const { return capabilities_; }
  bool HasCapability(std::string_view capability) const;
  // "name/model@sha256:..."; never the key or the URL.
  std::string String() const;

  // The provider's chat-completions client.
  Result<Client> NewClient() const;

 private:
  friend Result<std::vector<OpenAIProvider>> ResolveOpenAIProviders(std::string_view list, const EnvLookup& lookup,
                                                                    std::string_view listVariable);
  friend Result<std::vector<OpenAIProvider>> SelectOpenAIProviders(const std::vector<OpenAIProvider>& providers,
                                                                   std::string_view selected, std::string_view model);

  std::string name_;
  std::string apiKey_;
  std::string model_;
  std::string baseURL_;
  std::string endpointID_;
  std::vector<std::string> capabilities_;
};

// The raw generation settings, resolved by the task generator.
struct GeneratorConfig {
  std::string Providers;
  std::string Timeout;
  std::string ProviderTimeout;
  EnvLookup LookupEnv;
};

// Trimmed and lower-cased: at most 32 bytes of [a-z][a-z0-9_]*.
bool IsValidProviderName(std::string_view name);
// The name when it is already trimmed, lower-case and valid, else "invalid".
std::string SafeProviderLabel(std::string_view name);

// Where a setting read from the environment is refused, the error's hidden
// cause names the variable at fault: its text is "<variable>: <problem>" and
// it carries this detail (found with as<ConfigVariableFault>()). The problem
// never quotes the value, which may be a key or a URL with secrets in it.
struct ConfigVariableFault {
  std::string variable;
  std::string problem;
};

// An error with `message` as its text and the fault above as its hidden
// cause; a warning "AI configuration variable rejected" with `variable` and
// `problem` goes to the log (the development log names it too).
Error configurationError(std::string message, std::string_view variable, std::string_view problem);
// The same for an error that has a text of its own already.
Error configurationError(const Error& err, std::string_view variable, std::string_view problem);

// A blank value gives the fallback; otherwise a positive duration text, else
// "<envName> must be a positive duration" (a configuration error naming
// envName).
Result<std::chrono::nanoseconds> ResolveTimeout(std::string_view value, std::string_view envName,
                                                std::chrono::nanoseconds fallback);

GeneratorConfig GeneratorConfigFromEnv();

// The default when blank; trailing slashes removed; http or https with a
// host; written back in canonical form. Errors quote the text without its
// user information or query.
Result<std::string> NormalizeBaseURL(std::string_view baseURL);

struct NormalizedEndpoint {
  std::string baseURL;
  std::string endpointID;  // "sha256:" + hex digest of baseURL
};
// NormalizeBaseURL, then: no user information, no query or fragment (not even
// an empty "?" or "#"), and plain http only towards a loopback host, since the
// key travels with every request.
Result<NormalizedEndpoint> normalizePluralProviderURL(std::string_view baseURL);

Result<std::vector<std::string>> resolveProviderCapabilities(std::string_view value);

// The providers of a comma-separated list, in list order; a blank list gives
// none. A missing lookup finds nothing. Every refusal is a configuration
// error naming the variable at fault: listVariable for the list itself, else
// the provider's own AI_PROVIDER_<NAME>_* variable. An API key holding a
// control character (a line break would write a header of its own) is
// refused here, before any request.
Result<std::vector<OpenAIProvider>> ResolveOpenAIProviders(std::string_view list, const EnvLookup& lookup,
                                                           std::string_view listVariable = "AI_TASK_PROVIDERS");

// One provider (by name, its model optionally replaced) or all of them.
Result<std::vector<OpenAIProvider>> SelectOpenAIProviders(const std::vector<OpenAIProvider>& providers,
                                                         std::string_view selected, std::string_view model);

}  // namespace brelvox::taskgen
