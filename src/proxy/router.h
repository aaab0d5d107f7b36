#pragma once
// The provider router: the connection handler that serves the requests of
// one origin (one intercepted tunnel, one local-route tunnel, or one direct
// origin) and sends each to the adapter of its wire format, or to the plain
// pass-through.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agentmanifest/registry.h"
#include "proxy/adapter.h"
#include "proxy/event_channel.h"
#include "proxy/http_types.h"
#include "proxy/session_state.h"
#include "proxy/upstream_client.h"

namespace brelvox::proxy {

// The proxy-wide parts every connection handler shares.
struct ProxyServices {
  std::string name;
  std::string api_key;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<UpstreamClient> client;
  std::shared_ptr<SessionState> session;
  // Requests routed by connection handlers.
  std::shared_ptr<std::atomic<std::int64_t>> handled_requests;
};

// Path tests on the decoded path; "extra routes" are the registry's
// MatchesExtraPath for the format.
bool isAnthropicMessagesPath(std::string_view path, const agentmanifest::Registry& registry);
bool isOpenAIResponsesPath(std::string_view path, const agentmanifest::Registry& registry);
bool isChatCompletionsPath(std::string_view path, const agentmanifest::Registry& registry);
bool isGeminiPath(std::string_view path, const agentmanifest::Registry& registry);
bool isAntigravityPath(std::string_view path, const agentmanifest::Registry& registry);
// The same with the active registry.
bool isAnthropicMessagesPath(std::string_view path);
bool isOpenAIResponsesPath(std::string_view path);
bool isChatCompletionsPath(std::string_view path);
bool isGeminiPath(std::string_view path);
bool isAntigravityPath(std::string_view path);
// The "Upgrade" header equals "websocket" ignoring case.
bool isWebSocketUpgrade(const Request& r);

// The format a request goes to: a forced format of one of the five adapter
// formats as it is (any other forced format: ""), else the first path test
// that passes in the order anthropic, openai-responses, chat, antigravity,
// gemini; "" means the pass-through.
std::string routeFormat(std::string_view path, std::string_view forced_format,
                        const agentmanifest::Registry& registry);

class ConnectionHandler {
 public:
  ConnectionHandler(ProxyServices services, std::string target, std::string forced_format);
  Task<void> Serve(ResponseWriter& w, Request& r);
  const std::string& Target() const { return target_; }

 private:
  Task<void> PassThrough(ResponseWriter& w, Request& r);

  ProxyServices services_;
  std::string target_;
  std::string forced_;
  std::map<std::string, std::unique_ptr<Adapter>, std::less<>> adapters_;
};

// createConnectionHandler: a handler for the origin, with a forced format or
// none ("").
std::shared_ptr<ConnectionHandler> createConnectionHandler(const ProxyServices& services, std::string target,
                                                           std::string forced_format);

}  // namespace brelvox::proxy
