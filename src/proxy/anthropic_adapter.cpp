#include "proxy/anthropic_adapter.h"

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/url.h"
#include "proxy/adapter_exchange.h"
#include "proxy/body_decode.h"
#include "proxy/forward.h"
#include "proxy/proxy_log.h"
#include "proxy/redact.h"
#include "proxy/router.h"

namespace brelvox::proxy {
namespace {

constexpr std::string_view kAgentType = "claude";
constexpr std::string_view kProducer = "anthropic";
constexpr std::size_t kLineExcerpt = 200;
constexpr std::size_t kMaxSampleLines = 5;
// Bodies larger than this are relayed but not read for events.
constexpr std::size_t kMaxParsedBody = kMaxDecodedBodySize;

std::string msg(std::string_view text) { return "anthropic: " + std::string(text); }

// --- Fixed records read from the wire ---

// The documents read here are field tables over the parsed body; the views
// (`const json::Value*`) point into it, which outlives them.

struct Message {
  std::string role;
  const json::Value* content = nullptr;  // nullptr: absent or null
};

struct MessagesRequest {
  std::string model;
  bool stream = false;
  const json::Value* system = nullptr;
  std::vector<Message> messages;
  std::int64_t max_tokens = 0;
};

// Usage as sent: which counts were there at all is logged.
struct UsageJSON {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::int64_t cache_creation_input_tokens = 0;
  std::optional<std::int64_t> cache_read_input_tokens;
};

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  bool has_input = false;
  bool has_output = false;
  bool has_cache_read = false;
};

std::optional<Usage> usage_of(const std::optional<UsageJSON>& j) {
  if (!j) return std::nullopt;
  return Usage{j->input_tokens.value_or(0),        j->output_tokens.value_or(0),
               j->cache_creation_input_tokens,     j->cache_read_input_tokens.value_or(0),
               j->input_tokens.has_value(),        j->output_tokens.has_value(),
               j->cache_read_input_tokens.has_value()};
}

struct ContentBlock {
  std::string type, text, id, name;
  const json::Value* input = nullptr;
};

struct MessagesResponseJSON {
  std::string id, model, role;
  std::optional<UsageJSON> usage;
  std::vector<ContentBlock> content;
};

struct MessagesResponse {
  std::string id, model, role;
  std::optional<Usage> usage;
  std::vector<ContentBlock> content;
};

struct EventMessage {
  std::string model;
  std::optional<UsageJSON> usage;
};
struct EventContentBlock {
  std::string type, id, name, text;
};
struct EventDelta {
  std::string type, text, partial_json;
};
struct EventUsage {
  std::int64_t output_tokens = 0;
};

struct StreamEventJSON {
  std::string type;
  std::int64_t index = 0;
  std::optional<EventMessage> message;
  EventContentBlock content_block;
  EventDelta delta;
  std::optional<EventUsage> usage;
};

void fields(auto& io, json::RecordOf<Message> auto& m) {
  io("role", m.role);
  io("content", m.content);
}
void fields(auto& io, json::RecordOf<MessagesRequest> auto& r) {
  io("model", r.model);
  io("stream", r.stream);
  io("system", r.system);
  io("max_tokens", r.max_tokens);
  io("messages", r.messages);
}
void fields(auto& io, json::RecordOf<UsageJSON> auto& u) {
  io("input_tokens", u.input_tokens);
  io("output_tokens", u.output_tokens);
  io("cache_creation_input_tokens", u.cache_creation_input_tokens);
  io("cache_read_input_tokens", u.cache_read_input_tokens);
}
void fields(auto& io, json::RecordOf<ContentBlock> auto& b) {
  io("type", b.type);
  io("text", b.text);
  io("id", b.id);
  io("name", b.name);
  io("input", b.input);
}
void fields(auto& io, json::RecordOf<MessagesResponseJSON> auto& r) {
  io("id", r.id);
  io("model", r.model);
  io("role", r.role);
  io("usage", r.usage);
  io("content", r.content);
}
void fields(auto& io, json::RecordOf<EventMessage> auto& m) {
  io("model", m.model);
  io("usage", m.usage);
}
void fields(auto& io, json::RecordOf<EventContentBlock> auto& b) {
  io("type", b.type);
  io("id", b.id);
  io("name", b.name);
  io("text", b.text);
}
void fields(auto& io, json::RecordOf<EventDelta> auto& d) {
  io("type", d.type);
  io("text", d.text);
  io("partial_json", d.partial_json);
}
void fields(auto& io, json::RecordOf<EventUsage> auto& u) { io("output_tokens", u.output_tokens); }
void fields(auto& io, json::RecordOf<StreamEventJSON> auto& e) {
  io("type", e.type);
  io("index", e.index);
  io("message", e.message);
  io("content_block", e.content_block);
  io("delta", e.delta);
  io("usage", e.usage);
}

struct StreamEvent {
  std::string type;
  std::int64_t index = 0;
  struct {
    bool present = false;
    std::string model;
    std::optional<Usage> usage;
  } message;
  EventContentBlock content_block;
  EventDelta delta;
  std::optional<std::int64_t> usage_output_tokens;  // present when `usage` is
};

Result<MessagesRequest> decode_request(const json::Value& doc) {
  return json::read_fields<MessagesRequest>(doc, "", json::Mode::Lenient);
}

Result<MessagesResponse> decode_response(const json::Value& doc) {
  auto r = json::read_fields<MessagesResponseJSON>(doc, "", json::Mode::Lenient);
  if (!r) return fail(r.error());
  return MessagesResponse{std::move(r->id), std::move(r->model), std::move(r->role), usage_of(r->usage),
                          std::move(r->content)};
}

Result<StreamEvent> decode_stream_event(const json::Value& doc) {
  auto e = json::read_fields<StreamEventJSON>(doc, "", json::Mode::Lenient);
  if (!e) return fail(e.error());
  StreamEvent ev;
  ev.type = std::move(e->type);
  ev.index = e->index;
  if (e->message) {
    ev.message.present = true;
    ev.message.model = std::move(e->message->model);
    ev.message.usage = usage_of(e->message->usage);
  }
  ev.content_block = std::move(e->content_block);
  ev.delta = std::move(e->delta);
  if (e->usage) ev.usage_output_tokens = e->usage->output_tokens;
  return ev;
}

// Whether the content is a list holding a tool_result block.
bool has_tool_result_blocks(const json::Value* content) {
  if (!content || !content->is_array()) return false;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto t = item.find("type");
    if (t != item.end() && t->is_string() && t->get<std::string>() == "tool_result") return true;
  }
  return false;
}

// The usage figures and text of one streamed message.
struct StreamAccum {
  std::string model;
  std::string text;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation = 0;
  std::int64_t cache_read = 0;

  bool worth_emitting() const { return !text.empty() || input_tokens > 0 || output_tokens > 0; }
  void reset_message() {
    text.clear();
    input_tokens = output_tokens = cache_creation = cache_read = 0;
  }
  EventMetadata metadata(bool subagent) const {
    EventMetadata md;
    if (!model.empty()) md["model"] = model;
    if (input_tokens > 0) md["input_tokens"] = input_tokens;
    if (output_tokens > 0) md["output_tokens"] = output_tokens;
    if (cache_creation > 0) md["cache_creation_input_tokens"] = cache_creation;
    if (cache_read > 0) {
      md["cache_read_input_tokens"] = cache_read;
      md["cached_input_tokens"] = cache_read;
    }
    if (subagent) md["subagent"] = true;
    return md;
  }
};

std::string join_counts(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [type, n] : counts) {
    if (!out.empty()) out += ',';
    out += type + ":" + std::to_string(n);
  }
  return out;
}

std::string join_samples(const std::vector<std::string>& samples) {
  std::string out;
  for (const auto& s : samples) {
    if (!out.empty()) out += " | ";
    out += s;
  }
  return out;
}

ExchangePolicy exchange_policy() {
  ExchangePolicy p;
  p.log_prefix = msg("");
  p.cancel = CancelRule::kAgentGone;
  p.abort_on_failed_write = true;
  p.decode_error_body = true;
  p.error_answer_log = msg("upstream error response");
  return p;
}

AdapterContext complete(AdapterContext ctx) {
  if (ctx.target.empty()) ctx.target = std::string(kAnthropicAPIOrigin);
  if (!ctx.events) ctx.events = std::make_shared<EventSink>();
  if (!ctx.session) ctx.session = std::make_shared<SessionState>();
  if (!ctx.client) ctx.client = std::make_shared<UpstreamClient>();
  return ctx;
}

}  // namespace

std::string extractTextContent(const json::Value* v) { return textBlocksContent(v); }

AnthropicProxy::AnthropicProxy(AdapterContext ctx) : Adapter(complete(std::move(ctx))) {}

Task<void> AnthropicProxy::HandleRequest(ResponseWriter& w, Request& r) {
  Log().debug(msg("request"), {{"method", r.Method}, {"path", r.Path}, {"remote", r.RemoteAddr}});
  if (isAnthropicMessagesPath(r.Path)) {
    co_await handleMessages(w, r);
  } else {
    co_await PassThrough(w, r);
  }
}

void AnthropicProxy::SetHeaders(Headers& h) const {
  if (!ctx().api_key.empty()) h.Set("x-api-key", ctx().api_key);
  if (!h.Has("anthropic-version")) h.Set("anthropic-version", "2023-06-01");
  if (!h.Has("content-type")) h.Set("content-type", "application/json");
}

EmitError AnthropicProxy::emit_error() {
  return [this](std::string content) { emit(makeEvent(kEventError, std::move(content))); };
}

void AnthropicProxy::emit(AIEvent ev) {
  EventSink::Stamp(ev, kAgentType);
  Log().debug(msg("emitting event"), {{"kind", ev.EventKind}, {"content_len", ev.Content.size()}});
  ctx().events->Offer(std::move(ev), kProducer);
}

Task<void> AnthropicProxy::handleMessages(ResponseWriter& w, Request& r) {
  Log().debug(msg("messages request"));
  AnthropicRequestInfo info;
  ExchangeHooks hooks;
  hooks.request_events = [this, &info](AgentBody& body) {
    // A body too large to read has no events; the answer's type then decides
    // whether it streams.
    info = body.whole ? emitRequestEvents(body.bytes) : AnthropicRequestInfo{.stream = true};
  };
  hooks.upstream_url = [this, &r](ResponseWriter& w) -> std::optional<std::string> {
    auto target = parse_url(ctx().target);
    if (!target || target->scheme.empty() || target->host.empty()) {
      Log().error(msg("failed to parse target URL"),
                  {{"error", target ? Error("no scheme or host") : target.error()}, {"target", ctx().target}});
      WriteError(w, 502, "invalid target URL");
      return std::nullopt;
    }
    std::string url =
        target->scheme + "://" + target->host + cleanRootedPath(target->escaped_path() + "/" + r.RawPath);
    if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
    return url;
  };
  hooks.prepare = [this, &info](UpstreamRequest& req) {
    SetHeaders(req.Header);
    Log().debug(msg("forwarding to upstream"),
                {{"url", redactURL(req.URL)}, {"stream", info.stream}, {"subagent", info.subagent}});
  };
  hooks.answer_streams = [&info](const UpstreamResponse& up, bool event_stream) {
    bool streaming = info.stream && event_stream;
    Log().debug(msg("upstream response"), {{"status", up.StatusCode},
                                           {"content_type", up.Header.Get("Content-Type")},
                                           {"streaming", streaming}});
    return streaming;
  };
  hooks.read_stream = [this, &info](const Context& c, ResponseWriter& aw, BodyReader& body) {
    return handleStreamingResponse(c, aw, body, info.subagent);
  };
  hooks.whole_answer = [this, &info](const std::string& raw) { emitAnswerEvents(raw, info.subagent); };
  hooks.emit_error = emit_error();
  hooks.error_answer = [this](int status, const std::string&, std::string content) {
    emit(makeEvent(kEventError, std::move(content), EventMetadata{{"status_code", std::int64_t{status}}}));
  };
  const ExchangePolicy policy = exchange_policy();
  co_await runAdapterExchange(w, r, *ctx().client, policy, hooks);
}

AnthropicRequestInfo AnthropicProxy::emitRequestEvents(std::string_view body) {
  auto doc = json::parse(body, kMaxParsedBody);
  Result<MessagesRequest> decoded = doc ? decode_request(*doc) : Result<MessagesRequest>(fail(doc.error()));
  if (!decoded) {
    Log().error(msg("failed to parse request body"), {{"error", decoded.error()}});
    return {};
  }
  const MessagesRequest& req = *decoded;
  AnthropicRequestInfo info;
  info.stream = req.stream;
  if (isSubagentModel(req.model)) {
    info.subagent = true;
  } else {
    std::string main = ctx().session->updateMainModelByTier(req.model, modelTier);
    info.subagent = !main.empty() && main != req.model;
  }

  EventMetadata base;
  base["model"] = req.model;
  if (req.max_tokens > 0) base["max_tokens"] = req.max_tokens;
  if (req.stream) base["stream"] = true;
  if (info.subagent) base["subagent"] = true;
  if (req.system) {
    std::string system_text = extractTextContent(req.system);
    if (!system_text.empty()) base["system_prompt_length"] = static_cast<std::int64_t>(system_text.size());
  }

  const Message* last_user = nullptr;
  for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
    if (it->role == "user") {
      last_user = &*it;
      break;
    }
  }
  if (!last_user) return info;

  AIEvent ev;
  ev.EventKind = std::string(kEventUserMessage);
  ev.Content = extractTextContent(last_user->content);
  bool automated = has_tool_result_blocks(last_user->content);
  if (automated) base["automated"] = true;
  Log().debug(msg("extracted user_message"), {{"len", ev.Content.size()},
                                              {"model", req.model},
                                              {"stream", req.stream},
                                              {"messages_count", req.messages.size()},
                                              {"automated", automated},
                                              {"subagent", info.subagent}});
  ev.Metadata = std::move(base);
  emit(std::move(ev));
  if (last_user->content) emitToolResults(*last_user->content, info.subagent);
  return info;
}

void AnthropicProxy::emitToolResults(const json::Value& content, bool subagent) {
  if (!content.is_array()) return;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    auto t = item.find("type");
    if (t == item.end() || !t->is_string() || t->get<std::string>() != "tool_result") continue;
    std::string tool_id;
    if (auto id = item.find("tool_use_id"); id != item.end() && id->is_string()) tool_id = id->get<std::string>();
    auto c = item.find("content");
    AIEvent ev;
    ev.EventKind = std::string(kEventToolResult);
    ev.Content = extractTextContent(c == item.end() ? nullptr : &*c);
    EventMetadata md{{"tool_id", tool_id}};
    if (subagent) md["subagent"] = true;
    ev.Metadata = std::move(md);
    emit(std::move(ev));
  }
}

Task<void> AnthropicProxy::handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                                   bool subagent) {
  StreamAccum acc;
  std::string tool_name, tool_id, tool_input;
  bool saw_message_stop = false;
  std::map<std::string, int> event_types;
  std::vector<std::string> samples;
  std::int64_t lines = 0, data_lines = 0, events_emitted = 0;

  auto emit_assistant = [&](bool missing_stop) {
    AIEvent ev;
    ev.EventKind = std::string(kEventAssistantMessage);
    ev.Content = acc.text;
    EventMetadata md = acc.metadata(subagent);
    if (missing_stop) md["missing_message_stop"] = true;
    ev.Metadata = std::move(md);
    emit(std::move(ev));
    ++events_emitted;
  };

  const std::function<RelayNext(const std::string&)> on_line = [&](const std::string& line) -> RelayNext {
    ++lines;
    if (samples.size() < kMaxSampleLines && !trim_space(line).empty()) {
      samples.push_back(truncate(line, kLineExcerpt));
    }
    auto data = eventStreamData(line);
    if (!data) return RelayNext::kContinue;
    ++data_lines;
    if (!data->starts_with("{")) return RelayNext::kContinue;
    auto doc = json::parse(*data, kMaxParsedBody);
    Result<StreamEvent> decoded = doc ? decode_stream_event(*doc) : Result<StreamEvent>(fail(doc.error()));
    if (!decoded) {
      Log().warn(msg("SSE JSON parse error"), {{"error", decoded.error()}, {"data", truncate(*data, kLineExcerpt)}});
      return RelayNext::kContinue;
    }
    const StreamEvent& ev = *decoded;
    Log().debug(msg("SSE event"), {{"type", ev.type}});
    ++event_types[ev.type];

    if (ev.type == "message_start") {
      if (ev.message.present) {
        acc.model = ev.message.model;
        if (const auto& u = ev.message.usage) {
          acc.input_tokens = u->input_tokens + u->cache_creation_input_tokens + u->cache_read_input_tokens;
          acc.cache_creation = u->cache_creation_input_tokens;
          acc.cache_read = u->cache_read_input_tokens;
        }
      }
      Log().debug(msg("message_start"), {{"model", acc.model},
                                         {"input_tokens", acc.input_tokens},
                                         {"cache_creation", acc.cache_creation},
                                         {"cache_read", acc.cache_read}});
    } else if (ev.type == "content_block_start") {
      Log().debug(msg("content_block_start"),
                  {{"type", ev.content_block.type}, {"name", ev.content_block.name}});
      if (ev.content_block.type == "tool_use") {
        tool_name = ev.content_block.name;
        tool_id = ev.content_block.id;
        tool_input.clear();
      }
    } else if (ev.type == "content_block_delta") {
      if (ev.delta.type == "text_delta") {
        acc.text += ev.delta.text;
      } else if (ev.delta.type == "input_json_delta") {
        tool_input += ev.delta.partial_json;
      }
    } else if (ev.type == "content_block_stop") {
      if (!tool_name.empty()) {
        AIEvent tool;
        tool.EventKind = std::string(kEventToolUse);
        tool.Content = tool_input;
        EventMetadata md{{"tool_name", tool_name}, {"tool_id", tool_id}};
        if (subagent) md["subagent"] = true;
        tool.Metadata = std::move(md);
        emit(std::move(tool));
        ++events_emitted;
      }
      tool_name.clear();
      tool_id.clear();
      tool_input.clear();
    } else if (ev.type == "message_delta") {
      if (ev.usage_output_tokens) acc.output_tokens = *ev.usage_output_tokens;
    } else if (ev.type == "message_stop") {
      Log().debug(msg("message_stop"), {{"text_len", acc.text.size()}, {"output_tokens", acc.output_tokens}});
      if (acc.worth_emitting()) emit_assistant(false);
      acc.reset_message();
      saw_message_stop = true;
    }
    return RelayNext::kContinue;
  };
  const std::function<void()> on_end = [&] {
    if (!saw_message_stop && acc.worth_emitting()) {
      emit_assistant(true);
      Log().warn(msg("SSE stream ended without message_stop; emitted fallback assistant_message"),
                 {{"text_len", acc.text.size()},
                  {"output_tokens", acc.output_tokens},
                  {"event_types", join_counts(event_types)}});
    }
    Log().debug(msg("SSE stream ended"), {{"lines", lines},
                                          {"data_lines", data_lines},
                                          {"events_emitted", events_emitted},
                                          {"saw_message_stop", saw_message_stop},
                                          {"event_types", join_counts(event_types)}});
    if (lines > 0 && data_lines == 0) {
      Log().warn(msg("SSE stream: no data: lines parsed; raw sample follows"),
                 {{"lines", lines}, {"sample", join_samples(samples)}});
    }
  };
  const std::string prefix = msg("");
  const EmitError on_error = emit_error();
  co_await relayAndReadEventStream(ctx, w, body, on_line, on_end, prefix, on_error);
}

void AnthropicProxy::emitAnswerEvents(const std::string& raw, bool subagent) {
  auto doc = json::parse(gunzipForReading(raw), kMaxParsedBody);
  Result<MessagesResponse> decoded =
      doc ? decode_response(*doc) : Result<MessagesResponse>(fail(doc.error()));
  if (!decoded) {
    Log().error(msg("failed to parse response JSON"), {{"error", decoded.error()}});
    return;
  }
  const MessagesResponse& resp = *decoded;

  EventMetadata md;
  md["model"] = resp.model;
  bool any_usage = false;
  if (const auto& u = resp.usage) {
    md["input_tokens"] = u->input_tokens + u->cache_creation_input_tokens + u->cache_read_input_tokens;
    md["output_tokens"] = u->output_tokens;
    if (u->cache_creation_input_tokens > 0) md["cache_creation_input_tokens"] = u->cache_creation_input_tokens;
    if (u->cache_read_input_tokens > 0) {
      md["cache_read_input_tokens"] = u->cache_read_input_tokens;
      md["cached_input_tokens"] = u->cache_read_input_tokens;
    }
    Log().debug("anthropic usage fields", {{"input_present", u->has_input},
                                                {"cached_input_present", u->has_cache_read},
                                                {"output_present", u->has_output},
                                                {"reasoning_present", false}});
    any_usage = u->input_tokens > 0 || u->output_tokens > 0 || u->cache_creation_input_tokens > 0 ||
                u->cache_read_input_tokens > 0;
  }
  if (subagent) md["subagent"] = true;

  std::vector<std::string> parts;
  for (const auto& block : resp.content) {
    if (block.type == "text") {
      parts.push_back(block.text);
    } else if (block.type == "tool_use") {
      AIEvent ev;
      ev.EventKind = std::string(kEventToolUse);
      ev.Content = encodeJSONSorted(block.input);
      EventMetadata tmd{{"tool_name", block.name}, {"tool_id", block.id}};
      if (subagent) tmd["subagent"] = true;
      ev.Metadata = std::move(tmd);
      emit(std::move(ev));
    }
  }
  if (parts.empty() && !any_usage) return;
  emit(makeEvent(kEventAssistantMessage, joinTexts(parts, "\n"), std::move(md)));
}

AdapterFactory AnthropicAdapterFactory() {
  return {"anthropic", [](const AdapterContext& c) -> std::unique_ptr<Adapter> {
            return std::make_unique<AnthropicProxy>(c);
          }};
}

}  // namespace brelvox::proxy
