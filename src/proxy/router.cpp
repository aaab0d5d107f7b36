#include "proxy/router.h"

#include "base/text.h"
#include "proxy/forward.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

const char* arrow_name(std::string_view format) {
  if (format == "anthropic") return ": → AnthropicProxy";
  if (format == "openai-responses") return ": → OpenAIProxy";
  if (format == "chat") return ": → ChatProxy";
  if (format == "antigravity") return ": → AntigravityProxy";
  if (format == "gemini") return ": → GeminiProxy";
  return ": → passthrough";
}

bool adapter_format(std::string_view f) {
  return f == "anthropic" || f == "openai-responses" || f == "chat" || f == "antigravity" || f == "gemini";
}

}  // namespace

bool isAnthropicMessagesPath(std::string_view p, const agentmanifest::Registry& reg) {
  return p.starts_with("/v1/messages") || p.ends_with("/v1/messages") || contains(p, "/v1/messages/") ||
         reg.MatchesExtraPath(p, "anthropic");
}

bool isOpenAIResponsesPath(std::string_view p, const agentmanifest::Registry& reg) {
  return p.starts_with("/v1/responses") || p.ends_with("/v1/responses") || contains(p, "/v1/responses/") ||
         reg.MatchesExtraPath(p, "openai-responses");
}

bool isChatCompletionsPath(std::string_view p, const agentmanifest::Registry& reg) {
  return p.ends_with("/chat/completions") || reg.MatchesExtraPath(p, "chat");
}

bool isGeminiPath(std::string_view p, const agentmanifest::Registry& reg) {
  return p.starts_with("/v1beta/models/") || reg.MatchesExtraPath(p, "gemini");
}

bool isAntigravityPath(std::string_view p, const agentmanifest::Registry& reg) {
  return contains(p, "v1internal:") || reg.MatchesExtraPath(p, "antigravity");
}

bool isAnthropicMessagesPath(std::string_view p) { return isAnthropicMessagesPath(p, *agentmanifest::Active()); }
bool isOpenAIResponsesPath(std::string_view p) { return isOpenAIResponsesPath(p, *agentmanifest::Active()); }
bool isChatCompletionsPath(std::string_view p) { return isChatCompletionsPath(p, *agentmanifest::Active()); }
bool isGeminiPath(std::string_view p) { return isGeminiPath(p, *agentmanifest::Active()); }
bool isAntigravityPath(std::string_view p) { return isAntigravityPath(p, *agentmanifest::Active()); }

bool isWebSocketUpgrade(const Request& r) { return equal_fold_ascii(r.Header.Get("Upgrade"), "websocket"); }

std::string routeFormat(std::string_view path, std::string_view forced, const agentmanifest::Registry& reg) {
  if (!forced.empty()) return adapter_format(forced) ? std::string(forced) : std::string();
  if (isAnthropicMessagesPath(path, reg)) return "anthropic";
  if (isOpenAIResponsesPath(path, reg)) return "openai-responses";
  if (isChatCompletionsPath(path, reg)) return "chat";
  if (isAntigravityPath(path, reg)) return "antigravity";
  if (isGeminiPath(path, reg)) return "gemini";
  return {};
}

ConnectionHandler::ConnectionHandler(ProxyServices services, std::string target, std::string forced_format)
    : services_(std::move(services)), target_(std::move(target)), forced_(std::move(forced_format)) {
  AdapterContext ctx{services_.name, target_, services_.api_key, services_.events, services_.client,
                     services_.session};
  for (const auto& f : RegisteredAdapters()) {
    if (!adapters_.count(f.format)) adapters_.emplace(std::string(f.format), f.make(ctx));
  }
}

Task<void> ConnectionHandler::Serve(ResponseWriter& w, Request& r) {
  services_.handled_requests->fetch_add(1, std::memory_order_relaxed);
  const std::string& name = services_.name;
  Log().debug(name + ": routing request", {{"method", r.Method}, {"path", r.Path}, {"target", target_}});
  auto registry = agentmanifest::Active();
  if (isWebSocketUpgrade(r)) {
    Log().debug(name + ": rejecting WebSocket upgrade (forcing HTTP fallback)", {{"path", r.Path}});
    WriteError(w, isOpenAIResponsesPath(r.Path, *registry) ? 426 : 501, "websocket not supported");
    co_return;
  }
  std::string format;
  if (!forced_.empty()) {
    Log().debug(name + ": forced format route", {{"format", forced_}, {"path", r.Path}});
    format = routeFormat(r.Path, forced_, *registry);
  } else {
    format = routeFormat(r.Path, "", *registry);
    Log().debug(name + arrow_name(format), {{"path", r.Path}});
  }
  auto it = format.empty() ? adapters_.end() : adapters_.find(format);
  if (it == adapters_.end()) {
    co_await PassThrough(w, r);
    co_return;
  }
  // Only POSTs carry model turns; other methods on provider routes (model
  // listings, batch lookups) are relayed without events.
  Adapter& adapter = *it->second;
  if (r.Method == "POST") {
    co_await adapter.HandleRequest(w, r);
  } else {
    co_await adapter.PassThrough(w, r);
  }
}

Task<void> ConnectionHandler::PassThrough(ResponseWriter& w, Request& r) {
  PassThroughOptions opts;
  opts.log_prefix = services_.name;
  opts.set_headers = [](Headers& h) {
    if (!h.Has("Content-Type")) h.Set("Content-Type", "application/json");
  };
  co_await forwardPassThrough(*services_.client, target_, w, r, r.RawPath, opts);
}

std::shared_ptr<ConnectionHandler> createConnectionHandler(const ProxyServices& services, std::string target,
                                                           std::string forced_format) {
  return std::make_shared<ConnectionHandler>(services, std::move(target), std::move(forced_format));
}

}  // namespace brelvox::proxy
