#pragma once
// AnthropicProxy: relays Anthropic Messages traffic (plain JSON answers and
// server-sent event streams) unchanged and reads it into AIEvents of agent
// type "claude": the last user turn and its tool results, the streamed or
// whole answer with its usage, the tool calls the model asks for, and
// upstream failures.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "proxy/adapter.h"
#include "proxy/adapter_exchange.h"
#include "proxy/ai_event.h"
#include "proxy/http_types.h"

namespace brelvox::proxy {

// The origin used when an adapter is made without a target.
inline constexpr std::string_view kAnthropicAPIOrigin = "https://api.anthropic.com";

// What reading a request body found.
struct AnthropicRequestInfo {
  bool stream = false;    // the request asked for a stream
  bool subagent = false;  // the request counts as a subagent's
};

class AnthropicProxy final : public Adapter {
 public:
  // Missing parts of ctx (queue, client, session state)
  // are made for this adapter alone; an empty target is the Anthropic API.
  explicit AnthropicProxy(AdapterContext ctx);

  // Requests on a messages path go to handleMessages, others pass through.
  Task<void> HandleRequest(ResponseWriter& w, Request& r) override;
  Task<void> ReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body) override {
    return handleStreamingResponse(ctx, w, body, false);
  }

  // The parts of one exchange, open for tests.
  Task<void> handleMessages(ResponseWriter& w, Request& r);
  AnthropicRequestInfo emitRequestEvents(std::string_view body);
  Task<void> handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body, bool subagent);
  // A whole answer (already relayed) read into events.
  void emitAnswerEvents(const std::string& raw, bool subagent);

  void SetHeaders(Headers& h) const override;

 protected:
  std::string LogPrefix() const override { return "anthropic"; }

 private:
  void emitToolResults(const json::Value& content, bool subagent);
  void emit(AIEvent ev);
  // An "error" event with no metadata.
  EmitError emit_error();
};

// extractTextContent: a string is itself; a list gives the texts of its
// {"type":"text"} items joined with "\n"; anything else (nullptr for absent)
// its compact JSON with sorted keys.
std::string extractTextContent(const json::Value* v);

AdapterFactory AnthropicAdapterFactory();

}  // namespace brelvox::proxy
