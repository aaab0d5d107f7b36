#pragma once
// ChatProxy: relays OpenAI-compatible chat-completions traffic (plain JSON
// answers and server-sent event streams) unchanged and reads it into
// AIEvents of agent type "chat", each labelled with the adapter's name as
// `provider`. It is also the catch-all: every other request on its routes
// is passed through without events.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "proxy/adapter.h"
#include "proxy/adapter_exchange.h"
#include "proxy/ai_event.h"
#include "proxy/http_types.h"

namespace brelvox::proxy {

// What reading a request body found.
struct ChatRequestInfo {
  bool stream = false;
  std::string model;
  bool subagent = false;
};

class ChatProxy final : public Adapter {
 public:
  // The name is ctx.name (the proxy's name); trailing "/" are removed from
  // the target; missing parts of ctx (queue, client, session
  // state) are made for this adapter alone.
  explicit ChatProxy(AdapterContext ctx);

  // POSTs on a chat-completions path go to handleChatCompletions; every
  // other request is passed through.
  Task<void> HandleRequest(ResponseWriter& w, Request& r) override;
  Task<void> ReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body) override {
    return handleStreamingResponse(ctx, w, body, false);
  }

  // The parts of one exchange, open for tests.
  Task<void> handleChatCompletions(ResponseWriter& w, Request& r, std::string_view upstream_path);
  ChatRequestInfo emitRequestEvents(std::string_view body);
  Task<void> handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body, bool subagent);
  // A whole answer (already relayed) read into events.
  void emitAnswerEvents(const std::string& raw, bool subagent);

  void SetHeaders(Headers& h) const override;

 protected:
  std::string LogPrefix() const override { return ctx().name; }

 private:
  std::string msg(std::string_view text) const { return ctx().name + std::string(text); }
  void emit(AIEvent ev);
  // An "error" event with no metadata.
  EmitError emit_error();
};

// extractChatTextContent: a string is itself; a list gives the texts of its
// {"type":"text"} items joined with "\n"; anything else (nullptr for absent)
// its compact JSON with sorted keys.
std::string extractChatTextContent(const json::Value* v);

AdapterFactory ChatAdapterFactory();

}  // namespace brelvox::proxy
