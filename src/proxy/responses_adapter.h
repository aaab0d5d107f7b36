#pragma once
// The OpenAI Responses adapter: the Codex agent's traffic, with an API key to
// the public API or with a ChatGPT subscription token to the Codex endpoint of
// the ChatGPT web backend. Requests and answers are relayed; on the way the
// user's text, tool outputs, tool calls, the answer with its usage and
// reasoning effort, and failures become AIEvents of agent type "codex".
//
// Compressed request bodies (gzip, zstd) are forwarded decoded. Each distinct
// user text and each tool output is reported once per connection handler,
// since the agent resends its whole conversation with every request.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "proxy/adapter.h"

namespace brelvox::proxy {

// Format "openai-responses".
AdapterFactory ResponsesAdapterFactory();

inline constexpr std::string_view kOpenAIAPIOrigin = "https://api.openai.com";
inline constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
inline constexpr std::string_view kChatGPTBackendHost = "chatgpt.com";
inline constexpr std::string_view kCodexBackendPath = "/backend-api/codex/responses";
inline constexpr std::string_view kOpenAIPlatformHost = "platform.openai.com";

// The Authorization value carries a provider API key: "Bearer sk-" exactly.
bool isAPIKeyAuth(std::string_view authorization);

// Where a Responses request goes. Without an API key (a subscription token or
// no credential at all), a request addressed to the OpenAI API host or to the
// ChatGPT backend host is sent to the backend's Codex endpoint: a path
// "…/v1/responses<rest>" becomes "/backend-api/codex/responses<rest>" (the
// query is dropped), and a path already under "/backend-api/codex/" is kept
// with its query. Every other request goes to the target with its path
// joined (cleaned: dot segments resolved, repeated slashes collapsed, a
// trailing slash kept) and its query.
struct ResponsesRoute {
  std::string url;
  bool subscription = false;
};
Result<ResponsesRoute> responsesUpstream(std::string_view target, std::string_view raw_path,
                                         std::string_view raw_query, std::string_view authorization);

// A player-facing text for an upstream error answer ("" when the body holds
// no error message).
std::string openaiErrorToUserMessage(int status, std::string_view body);

struct EffortChoice {
  std::string effort;
  std::string source;  // "response", "request" or "none"
};
// The response's effort when it names one, else the requested one (trimmed).
EffortChoice preferredOpenAIEffort(std::string_view response_effort, std::string_view requested_effort);

struct ToolOutput {
  std::string call_id;
  std::string output;
};
struct OpenAIInput {
  std::string text;
  std::vector<ToolOutput> outputs;
};
// The user text (every user turn, joined by "\n") and the function-call
// outputs of a request's "input" (nullptr when absent).
OpenAIInput extractOpenAIInput(const json::Value* input);

}  // namespace brelvox::proxy
