#include "proxy/chat_adapter.h"

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/json_fields.h"
#include "base/time.h"
#include "proxy/adapter_exchange.h"
#include "proxy/body_decode.h"
#include "proxy/forward.h"
#include "proxy/proxy_log.h"
#include "proxy/redact.h"
#include "proxy/router.h"

namespace brelvox::proxy {
namespace {

constexpr std::string_view kAgentType = "chat";
constexpr std::size_t kLineExcerpt = 200;
// Bodies larger than this are relayed but not read for events.
constexpr std::size_t kMaxParsedBody = kMaxDecodedBodySize;

// --- Fixed records read from the wire ---

struct ChatMessage {
  std::string role;
  const json::Value* content = nullptr;  // nullptr: absent or null
  std::string tool_call_id;
};

struct ChatRequest {
  std::string model;
  bool stream = false;
  std::vector<ChatMessage> messages;
  std::int64_t max_tokens = 0;
  std::int64_t max_completion_tokens = 0;
  std::size_t tools = 0;
};

struct ChatUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t reasoning_tokens = 0;
};

struct ToolFunction {
  std::string name, arguments;
};

struct ToolCall {
  std::int64_t index = 0;  // deltas only; 0 when absent
  std::string id, type;
  ToolFunction function;
};

struct Choice {
  std::int64_t index = 0;
  std::string finish_reason;
  std::string role;
  std::string content;
  std::vector<ToolCall> tool_calls;
};

// A streamed chunk and a whole completion have the same shape, with the
// choice's body under `delta` or `message`.
struct Completion {
  std::string id, model;
  std::vector<Choice> choices;
  std::optional<ChatUsage> usage;
};

// The members of each record as read. A choice's body is under "delta" in
// stream chunks, whose tool calls carry their "index", and under "message" in
// whole answers.

struct PromptTokensDetails {
  std::int64_t cached_tokens = 0;
};
struct CompletionTokensDetails {
  std::int64_t reasoning_tokens = 0;
};
struct ChatUsageJSON {
  std::int64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  PromptTokensDetails prompt_tokens_details;
  CompletionTokensDetails completion_tokens_details;
};

// A tool call, with its index when it is a stream delta.
template <bool Chunk>
struct ToolCallOf : ToolCall {};

struct MessageJSON {
  std::string role;
  const json::Value* content = nullptr;
  std::string tool_call_id;
  const json::Value* tool_calls = nullptr;
};
struct ChatRequestJSON {
  std::string model;
  bool stream = false;
  std::int64_t max_tokens = 0, max_completion_tokens = 0;
  const json::Value* tools = nullptr;
  std::vector<MessageJSON> messages;
};

void fields(auto& io, json::RecordOf<PromptTokensDetails> auto& d) { io("cached_tokens", d.cached_tokens); }
void fields(auto& io, json::RecordOf<CompletionTokensDetails> auto& d) { io("reasoning_tokens", d.reasoning_tokens); }
void fields(auto& io, json::RecordOf<ChatUsageJSON> auto& u) {
  io("prompt_tokens", u.prompt_tokens);
  io("completion_tokens", u.completion_tokens);
  io("total_tokens", u.total_tokens);
  io("prompt_tokens_details", u.prompt_tokens_details);
  io("completion_tokens_details", u.completion_tokens_details);
}
void fields(auto& io, json::RecordOf<ToolFunction> auto& f) {
  io("name", f.name);
  io("arguments", f.arguments);
}
// Records of both kinds are only read, so these take them as they come.
template <class IO, bool Chunk>
void fields(IO& io, ToolCallOf<Chunk>& c) {
  if constexpr (Chunk) io("index", c.index);
  io("id", c.id);
  io("type", c.type);
  io("function", c.function);
}

// The body of a choice, read into the choice itself.
template <bool Chunk>
struct BodyOf {
  std::string role;
  std::string content;
  std::vector<ToolCallOf<Chunk>> tool_calls;
};
template <class IO, bool Chunk>
void fields(IO& io, BodyOf<Chunk>& b) {
  io("role", b.role);
  io("content", b.content);
  io("tool_calls", b.tool_calls);
}
template <bool Chunk>
struct ChoiceOf {
  std::int64_t index = 0;
  std::string finish_reason;
  BodyOf<Chunk> body;
};
template <class IO, bool Chunk>
void fields(IO& io, ChoiceOf<Chunk>& c) {
  io("index", c.index);
  io("finish_reason", c.finish_reason);
  io(Chunk ? "delta" : "message", c.body);
}
template <bool Chunk>
struct CompletionRecord {
  std::string id, model;
  std::vector<ChoiceOf<Chunk>> choices;
  std::optional<ChatUsageJSON> usage;
};
template <class IO, bool Chunk>
void fields(IO& io, CompletionRecord<Chunk>& c) {
  io("id", c.id);
  io("model", c.model);
  io("choices", c.choices);
  io("usage", c.usage);
}

void fields(auto& io, json::RecordOf<MessageJSON> auto& m) {
  io("role", m.role);
  io("content", m.content);
  io("tool_call_id", m.tool_call_id);
  io("tool_calls", m.tool_calls, json::kArrayOnly);
}
void fields(auto& io, json::RecordOf<ChatRequestJSON> auto& r) {
  io("model", r.model);
  io("stream", r.stream);
  io("max_tokens", r.max_tokens);
  io("max_completion_tokens", r.max_completion_tokens);
  io("tools", r.tools, json::kArrayOnly);
  io("messages", r.messages);
}

template <bool Chunk>
Result<Completion> decode_completion_as(const json::Value& doc) {
  auto r = json::read_fields<CompletionRecord<Chunk>>(doc, "", json::Mode::Lenient);
  if (!r) return fail(r.error());
  Completion c{std::move(r->id), std::move(r->model), {}, std::nullopt};
  for (auto& ch : r->choices) {
    Choice choice{ch.index, std::move(ch.finish_reason), std::move(ch.body.role), std::move(ch.body.content), {}};
    for (auto& call : ch.body.tool_calls) choice.tool_calls.push_back(std::move(static_cast<ToolCall&>(call)));
    c.choices.push_back(std::move(choice));
  }
  if (r->usage) {
    const auto& u = *r->usage;
    c.usage = ChatUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens, u.prompt_tokens_details.cached_tokens,
                        u.completion_tokens_details.reasoning_tokens};
  }
  return c;
}

// body_name: "delta" for stream chunks, "message" for whole answers.
Result<Completion> decode_completion(const json::Value& doc, std::string_view body_name) {
  return body_name == "delta" ? decode_completion_as<true>(doc) : decode_completion_as<false>(doc);
}

// The request; its views point into doc.
Result<ChatRequest> decode_request(const json::Value& doc) {
  auto r = json::read_fields<ChatRequestJSON>(doc, "", json::Mode::Lenient);
  if (!r) return fail(r.error());
  ChatRequest req{std::move(r->model), r->stream, {}, r->max_tokens, r->max_completion_tokens,
                  r->tools ? r->tools->size() : 0};
  for (auto& m : r->messages) req.messages.push_back(ChatMessage{std::move(m.role), m.content, std::move(m.tool_call_id)});
  return req;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

AdapterContext complete(AdapterContext ctx) {
  ctx.target = trim_trailing_slashes(std::move(ctx.target));
  if (!ctx.events) ctx.events = std::make_shared<EventSink>();
  if (!ctx.session) ctx.session = std::make_shared<SessionState>();
  if (!ctx.client) ctx.client = std::make_shared<UpstreamClient>();
  return ctx;
}

}  // namespace

std::string extractChatTextContent(const json::Value* v) { return textBlocksContent(v); }

ChatProxy::ChatProxy(AdapterContext ctx) : Adapter(complete(std::move(ctx))) {}

Task<void> ChatProxy::HandleRequest(ResponseWriter& w, Request& r) {
  const std::string& upstream_path = r.Path;
  Log().info(msg(": request"), {{"method", r.Method}, {"path", r.Path}, {"upstream_path", upstream_path}});
  if (r.Method == "POST" && isChatCompletionsPath(upstream_path)) {
    co_await handleChatCompletions(w, r, r.RawPath);
  } else {
    co_await PassThrough(w, r);
  }
}

void ChatProxy::SetHeaders(Headers& h) const {
  if (!ctx().api_key.empty()) h.Set("Authorization", "Bearer " + ctx().api_key);
  if (!h.Has("content-type")) h.Set("content-type", "application/json");
}

EmitError ChatProxy::emit_error() {
  return [this](std::string content) { emit(makeEvent(kEventError, std::move(content))); };
}

void ChatProxy::emit(AIEvent ev) {
  EventSink::Stamp(ev, kAgentType);
  Log().info(msg(": emitting event"), {{"kind", ev.EventKind}, {"content_len", ev.Content.size()}});
  ctx().events->Offer(std::move(ev), ctx().name);
}

Task<void> ChatProxy::handleChatCompletions(ResponseWriter& w, Request& r, std::string_view upstream_path) {
  Log().debug(msg(": intercepted chat completions"));
  ChatRequestInfo info;
  ExchangeHooks hooks;
  hooks.request_events = [this, &info](AgentBody& body) {
    info = body.whole ? emitRequestEvents(body.bytes) : ChatRequestInfo{};
  };
  hooks.upstream_url = [this, &r, upstream_path](ResponseWriter&) -> std::optional<std::string> {
    return upstreamURL(ctx().target, upstream_path, r.RawQuery);
  };
  hooks.prepare = [this, &info](UpstreamRequest& req) {
    SetHeaders(req.Header);
    Log().debug(msg(": forwarding to upstream"),
                {{"url", redactURL(req.URL)}, {"stream", info.stream}, {"model", info.model}});
  };
  // The answer's content type decides, whatever the request asked for.
  hooks.answer_streams = [this, &info](const UpstreamResponse& up, bool event_stream) {
    Log().info(msg(": upstream response"), {{"status", up.StatusCode},
                                            {"content_type", up.Header.Get("Content-Type")},
                                            {"req_stream", info.stream},
                                            {"resp_sse", event_stream}});
    return event_stream;
  };
  hooks.read_stream = [this, &info](const Context& c, ResponseWriter& aw, BodyReader& body) {
    return handleStreamingResponse(c, aw, body, info.subagent);
  };
  hooks.whole_answer = [this, &info](const std::string& raw) { emitAnswerEvents(raw, info.subagent); };
  hooks.emit_error = emit_error();
  hooks.error_answer = [this](int status, const std::string&, std::string content) {
    EventMetadata md;
    md["status_code"] = std::int64_t{status};
    md["provider"] = ctx().name;
    emit(makeEvent(kEventError, std::move(content), std::move(md)));
  };
  ExchangePolicy policy;
  policy.log_prefix = msg(": ");
  policy.cancel = CancelRule::kAgentGone;
  policy.abort_on_failed_write = true;
  policy.decode_error_body = true;
  policy.error_answer_log = msg(": upstream error response");
  co_await runAdapterExchange(w, r, *ctx().client, policy, hooks);
}

ChatRequestInfo ChatProxy::emitRequestEvents(std::string_view body) {
  auto doc = json::parse(body, kMaxParsedBody);
  Result<ChatRequest> decoded = doc ? decode_request(*doc) : Result<ChatRequest>(fail(doc.error()));
  if (!decoded) {
    Log().error(msg(": failed to parse request body"), {{"error", decoded.error()}});
    return {};
  }
  const ChatRequest& req = *decoded;
  const std::string& name = ctx().name;

  std::string system_text;
  for (const auto& m : req.messages) {
    if (m.role != "system") continue;
    std::string text = extractChatTextContent(m.content);
    if (text.empty()) continue;
    if (!system_text.empty()) system_text += '\n';
    system_text += text;
  }

  ChatRequestInfo info;
  info.stream = req.stream;
  info.model = req.model;
  if (isSubagentModel(req.model)) {
    Log().debug(msg(": subagent model detected"), {{"model", req.model}});
    info.subagent = true;
  } else {
    info.subagent = ctx().session->classifyAuxiliary(req.model, req.tools > 0, system_text).auxiliary;
  }

  EventMetadata base;
  base["model"] = req.model;
  base["provider"] = name;
  std::int64_t max_tokens = req.max_tokens != 0 ? req.max_tokens : req.max_completion_tokens;
  if (max_tokens > 0) base["max_tokens"] = max_tokens;
  if (req.stream) base["stream"] = true;
  if (info.subagent) base["subagent"] = true;

  // Tool output returned since the last user turn, newest first.
  const ChatMessage* last_user = nullptr;
  int tool_results = 0;
  for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
    if (it->role == "user") {
      last_user = &*it;
      break;
    }
    if (it->role != "tool") continue;
    AIEvent ev;
    ev.EventKind = std::string(kEventToolResult);
    ev.Content = extractChatTextContent(it->content);
    EventMetadata md;
    md["tool_call_id"] = it->tool_call_id;
    md["provider"] = name;
    if (info.subagent) md["subagent"] = true;
    ev.Metadata = std::move(md);
    emit(std::move(ev));
    ++tool_results;
  }
  if (!last_user) return info;

  AIEvent ev;
  ev.EventKind = std::string(kEventUserMessage);
  ev.Content = extractChatTextContent(last_user->content);
  EventMetadata md = base;
  if (tool_results > 0) md["automated"] = true;
  Log().debug(msg(": extracted user_message"), {{"len", ev.Content.size()},
                                                {"model", req.model},
                                                {"stream", req.stream},
                                                {"messages_count", req.messages.size()},
                                                {"subagent", info.subagent}});
  if (!info.subagent && ctx().session->dedupUserMessage(ev.Content, Time::now(), kUserMsgDedupWindow)) {
    Log().debug(name + " user_message deduplicated", {{"len", ev.Content.size()}});
    return info;
  }
  ev.Metadata = std::move(md);
  emit(std::move(ev));
  return info;
}

Task<void> ChatProxy::handleStreamingResponse(const Context& ctx_, ResponseWriter& w, BodyReader& body,
                                              bool subagent) {
  struct Accum {
    std::string id, name, arguments;
  };
  const std::string& name = ctx().name;
  std::string model, text;
  std::int64_t prompt = 0, completion = 0, cached = 0, reasoning = 0;
  std::map<std::int64_t, Accum> calls;  // by index, emitted in ascending order
  std::int64_t lines = 0, data_lines = 0, events_emitted = 0;

  const std::function<RelayNext(const std::string&)> on_line = [&](const std::string& line) -> RelayNext {
    ++lines;
    auto data = eventStreamData(line);
    if (!data) return RelayNext::kContinue;
    ++data_lines;
    if (*data == "[DONE]") {
      Log().debug(msg(": received [DONE] signal"));
      return RelayNext::kStopAfterEvent;
    }
    if (!data->starts_with("{")) return RelayNext::kContinue;
    auto doc = json::parse(*data, kMaxParsedBody);
    Result<Completion> decoded =
        doc ? decode_completion(*doc, "delta") : Result<Completion>(fail(doc.error()));
    if (!decoded) {
      Log().warn(msg(": SSE JSON parse error"), {{"error", decoded.error()}, {"data", truncate(*data, kLineExcerpt)}});
      return RelayNext::kContinue;
    }
    const Completion& chunk = *decoded;
    if (const auto& u = chunk.usage) {
      if (u->prompt_tokens > 0) prompt = u->prompt_tokens;
      if (u->completion_tokens > 0) completion = u->completion_tokens;
      if (u->cached_tokens > 0) cached = u->cached_tokens;
      if (u->reasoning_tokens > 0) reasoning = u->reasoning_tokens;
    }
    if (!chunk.model.empty()) model = chunk.model;
    if (chunk.choices.empty()) return RelayNext::kContinue;
    const Choice& choice = chunk.choices.front();
    text += choice.content;
    for (const auto& delta : choice.tool_calls) {
      Accum& a = calls[delta.index];
      if (!delta.id.empty()) a.id = delta.id;
      if (!delta.function.name.empty()) a.name = delta.function.name;
      a.arguments += delta.function.arguments;
    }
    if (!choice.finish_reason.empty()) {
      Log().debug(msg(": finish_reason"),
                  {{"reason", choice.finish_reason}, {"text_len", text.size()}, {"tool_calls", calls.size()}});
      for (const auto& [index, a] : calls) {
        if (a.name.empty()) continue;
        AIEvent ev;
        ev.EventKind = std::string(kEventToolUse);
        ev.Content = a.arguments;
        EventMetadata md;
        md["tool_name"] = a.name;
        md["tool_call_id"] = a.id;
        md["provider"] = name;
        if (subagent) md["subagent"] = true;
        ev.Metadata = std::move(md);
        emit(std::move(ev));
        ++events_emitted;
      }
      calls.clear();
    }
    return RelayNext::kContinue;
  };
  const std::function<void()> on_end = [&] {
    if (!text.empty() || prompt > 0 || completion > 0) {
      AIEvent ev;
      ev.EventKind = std::string(kEventAssistantMessage);
      ev.Content = text;
      EventMetadata md;
      md["provider"] = name;
      if (!model.empty()) md["model"] = model;
      if (prompt > 0) md["input_tokens"] = prompt;
      if (completion > 0) md["output_tokens"] = completion;
      if (cached > 0) md["cached_input_tokens"] = cached;
      if (reasoning > 0) md["reasoning_tokens"] = reasoning;
      if (subagent) md["subagent"] = true;
      ev.Metadata = std::move(md);
      emit(std::move(ev));
      ++events_emitted;
    }
    Log().debug(msg(": SSE stream ended"), {{"lines", lines},
                                            {"data_lines", data_lines},
                                            {"events_emitted", events_emitted},
                                            {"input_present", prompt > 0},
                                            {"cached_input_present", cached > 0},
                                            {"output_present", completion > 0},
                                            {"reasoning_present", reasoning > 0}});
  };
  const std::string prefix = msg(": ");
  const EmitError on_error = emit_error();
  co_await relayAndReadEventStream(ctx_, w, body, on_line, on_end, prefix, on_error);
}

void ChatProxy::emitAnswerEvents(const std::string& raw, bool subagent) {
  auto doc = json::parse(gunzipForReading(raw), kMaxParsedBody);
  Result<Completion> decoded = doc ? decode_completion(*doc, "message") : Result<Completion>(fail(doc.error()));
  if (!decoded) {
    Log().error(msg(": failed to parse response JSON"), {{"error", decoded.error()}});
    return;
  }
  const Completion& resp = *decoded;
  const std::string& name = ctx().name;

  EventMetadata md;
  md["provider"] = name;
  if (!resp.model.empty()) md["model"] = resp.model;
  if (const auto& u = resp.usage) {
    md["input_tokens"] = u->prompt_tokens;
    md["output_tokens"] = u->completion_tokens;
    if (u->cached_tokens > 0) md["cached_input_tokens"] = u->cached_tokens;
    if (u->reasoning_tokens > 0) md["reasoning_tokens"] = u->reasoning_tokens;
    Log().debug(msg(": usage fields"), {{"input_present", u->prompt_tokens > 0},
                                        {"cached_input_present", u->cached_tokens > 0},
                                        {"output_present", u->completion_tokens > 0},
                                        {"reasoning_present", u->reasoning_tokens > 0}});
  }
  if (subagent) md["subagent"] = true;

  if (resp.choices.empty()) return;
  const Choice& choice = resp.choices.front();
  for (const auto& call : choice.tool_calls) {
    if (call.function.name.empty()) continue;
    AIEvent ev;
    ev.EventKind = std::string(kEventToolUse);
    ev.Content = call.function.arguments;
    EventMetadata tmd;
    tmd["tool_name"] = call.function.name;
    tmd["tool_call_id"] = call.id;
    tmd["provider"] = name;
    if (subagent) tmd["subagent"] = true;
    ev.Metadata = std::move(tmd);
    emit(std::move(ev));
  }
  bool counted = resp.usage && (resp.usage->prompt_tokens > 0 || resp.usage->completion_tokens > 0);
  if (choice.content.empty() && !counted) return;
  AIEvent ev;
  ev.EventKind = std::string(kEventAssistantMessage);
  ev.Content = choice.content;
  ev.Metadata = std::move(md);
  emit(std::move(ev));
}

AdapterFactory ChatAdapterFactory() {
  return {"chat", [](const AdapterContext& c) -> std::unique_ptr<Adapter> { return std::make_unique<ChatProxy>(c); }};
}

}  // namespace brelvox::proxy
