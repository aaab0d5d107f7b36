#pragma once
// The Gemini adapter: generate-content traffic under "/v1beta/models/",
// whole answers and server-sent event streams, read into AIEvents of agent
// type "gemini" while the exchange is relayed unchanged. Side calls (small
// "flash" models, or a model ranked below the main session's) are marked
// `subagent`, with the proxy's session state shared with the other adapters.

#include <string>
#include <string_view>

#include "proxy/adapter.h"

namespace brelvox::proxy {

// Format "gemini".
AdapterFactory GeminiAdapterFactory();

inline constexpr std::string_view kGeminiAPIOrigin = "https://generativelanguage.googleapis.com";

// The model named by a path: after the first "models/", up to the first ":"
// (or without trailing "/"); "" without "models/".
std::string extractModelFromPath(std::string_view path);
// 0 for "", then by case-sensitive substring: "flash" 1, "pro" 2, "ultra" 3;
// any other name 1.
int geminiModelTier(std::string_view model);
// A side call's model: the name contains "flash".
bool isGeminiSubagentModel(std::string_view model);

}  // namespace brelvox::proxy
