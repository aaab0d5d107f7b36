#pragma once
// The Antigravity adapter: the internal generateContent API
// ("/v1internal:generateContent", "/v1internal:streamGenerateContent"),
// relayed unchanged and read into AIEvents of agent type "antigravity".
//
// The envelope of this API varies, so bodies are not decoded into fixed
// records: each body or stream chunk is parsed into a JSON tree and what is
// needed is looked up by key names wherever it sits, an object's own members
// before anything nested in them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "proxy/adapter.h"

namespace brelvox::proxy {

// Format "antigravity".
AdapterFactory AntigravityAdapterFactory();

inline constexpr std::string_view kAntigravityDefaultOrigin = "https://generativelanguage.googleapis.com";

// The path contains "/v1internal:generateContent" or
// "/v1internal:streamGenerateContent".
bool isAntigravityGenerateContentPath(std::string_view path);

// Tree lookups.

// The first text under one of keys that is not blank (returned untrimmed).
std::string antigravityFindStringByKey(const json::Value& v, const std::vector<std::string_view>& keys);
// The first number under one of keys that, truncated to a 64-bit integer,
// is above 0; 0 when none.
std::int64_t antigravityFindNumberByKey(const json::Value& v, const std::vector<std::string_view>& keys);
// The value of the first member named key; nullptr when none (a null value
// counts as none, and ends the search in its object).
const json::Value* antigravityFindMapValue(const json::Value& v, std::string_view key);
// The texts of a value: a non-empty text itself; an array's elements in
// order; an object's non-empty "text" member alone, else all its members'.
std::vector<std::string> antigravityTextValues(const json::Value& v);

// The model ("model", "modelName", "model_name"), trimmed, without a leading
// "models/".
std::string antigravityFindModel(const json::Value& v);
// Byte length of the texts under every "system", "instructions",
// "systemInstruction" and "system_instruction" member at any depth.
std::int64_t antigravitySystemPromptLength(const json::Value& v);
// Every non-empty "text", "delta", "textDelta" or "text_delta" text, in
// walk order.
std::vector<std::string> antigravityResponseTextParts(const json::Value& v);

struct AntigravityToolEvent {
  std::string name;
  std::string content;  // the payload as compact JSON, keys sorted
};
// Tool objects are looked for this deep at most, and this many are taken
// from one document at most.
inline constexpr int kMaxToolDepth = 64;
inline constexpr std::size_t kMaxToolEvents = 256;
struct AntigravityToolEvents {
  std::vector<AntigravityToolEvent> events;  // in walk order
  bool partial = false;                      // some were past a limit
};
// Tool calls ("toolCall", "tool_call", "functionCall", "function_call").
AntigravityToolEvents antigravityToolCalls(const json::Value& v);
// Tool results ("toolResponse", "tool_response", "functionResponse",
// "function_response").
AntigravityToolEvents antigravityToolResults(const json::Value& v);
// The user's text: the last user turn with text of "contents" (its "parts"),
// else of "messages" (its "content"), else a prompt text.
std::string antigravityRequestText(const json::Value& v);

}  // namespace brelvox::proxy
