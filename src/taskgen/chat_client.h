#pragma once
// The chat-completions client of one OpenAI-compatible provider: a system and
// a user message out, one JSON answer back, with token usage and whether that
// usage is complete. Every failure is a ProviderError of a fixed class and
// operation.
//
// A Client is read-only once made and serves many threads at once: each
// request has its own transfer, and the connections are shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "taskgen/provider_config.h"

namespace brelvox::taskgen {

struct ChatUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t CachedPromptTokens = 0;
  std::int64_t CompletionTokens = 0;

  bool operator==(const ChatUsage&) const = default;
};

// What every call returns: the content (valid JSON for the JSON calls), the
// usage, whether that usage is known, and the error.
struct ChatResult {
  std::string content;
  ChatUsage usage;
  bool usageKnown = false;
  std::optional<brelvox::Error> error;

  bool ok() const { return !error.has_value(); }
};

// What the task generator needs of a client.
class JSONClient {
 public:
  virtual ~JSONClient() = default;
  virtual Result<std::string> ChatJSON(const Context& ctx, std::string_view system, std::string_view user) const = 0;
};

// What the code review needs of a client: JSON answers with their usage.
// Implementations accept concurrent calls.
class UsageJSONClient {
 public:
  virtual ~UsageJSONClient() = default;
  // One request, response_format json_object, no retry.
  virtual ChatResult ChatJSONOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                           std::int64_t maxTokens) const = 0;
  // Up to 3 requests within the completion budget (0 or less: none); usage
  // summed over them.
  virtual ChatResult ChatJSONWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                       std::int64_t maxTokens) const = 0;
};

// A client whose provider can constrain answers to a JSON Schema. The review
// asks for it only from providers that declare "structured_outputs".
class StructuredJSONClient {
 public:
  virtual ~StructuredJSONClient() = default;
  // One request, response_format json_schema (strict) with the given name and
  // schema; a blank name or a schema that is not JSON fails before sending.
  virtual ChatResult ChatJSONSchemaOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                                 std::int64_t maxTokens, std::string_view name,
                                                 std::string_view schema) const = 0;
};

// The cap on a response body; past it the answer fails as unreadable.
inline constexpr std::size_t kMaxChatResponseBytes = 32u << 20;

class Client : public JSONClient, public UsageJSONClient, public StructuredJSONClient {
 public:
  ChatResult ChatJSONOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                   std::int64_t maxTokens) const override;
  ChatResult ChatJSONSchemaOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                         std::int64_t maxTokens, std::string_view name,
                                         std::string_view schema) const override;
  ChatResult ChatJSONWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                               std::int64_t maxTokens) const override;
  Result<std::string> ChatJSON(const Context& ctx, std::string_view system, std::string_view user) const override;
  // One plain request: no response_format, no reasoning effort, no budget.
  Result<std::string> ChatText(const Context& ctx, std::string_view system, std::string_view user) const;

  const std::string& model() const { return model_; }
  const std::string& baseURL() const { return baseURL_; }

 private:
  friend Result<Client> NewClientWithBaseURL(std::string_view apiKey, std::string_view model,
                                             std::string_view baseURL);
  friend class OpenAIProvider;
  friend struct ClientTestAccess;

  ChatResult doRequestWithUsage(const Context& ctx, const std::string& body) const;

  std::string apiKey_;
  std::string model_;
  std::string provider_;
  std::string baseURL_;
  std::shared_ptr<HttpConnectionPool> httpClient_;
};

// The default base URL when blank, model "gpt-4o" when empty, label "openai".
// The base URL follows the provider rules: no user information, query or
// fragment, and https unless the host is loopback.
Result<Client> NewClientWithBaseURL(std::string_view apiKey, std::string_view model, std::string_view baseURL);

// "minimal" for gpt-5 and gpt-5-*, "low" for gpt-5.*, else none.
std::string jsonReasoningEffort(std::string_view model);

struct CachedPromptTokens {
  std::int64_t tokens = 0;
  bool sound = true;
};
// The cached-token detail of a usage object (raw JSON, empty when absent).
CachedPromptTokens parseCachedPromptTokens(std::string_view raw, std::int64_t promptTokens);

}  // namespace brelvox::taskgen
