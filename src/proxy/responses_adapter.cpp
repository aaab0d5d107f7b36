#include "proxy/responses_adapter.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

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

constexpr std::string_view kAgentType = "codex";
constexpr std::string_view kProducer = "openai";

using json::ObjectReader;

struct InputTokensDetails {
  std::int64_t cached = 0;
};
struct OutputTokensDetails {
  std::int64_t reasoning = 0;
};
struct Usage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  InputTokensDetails input_details;
  OutputTokensDetails output_details;
};
struct Reasoning {
  std::string effort;
};

void fields(auto& io, json::RecordOf<InputTokensDetails> auto& d) { io("cached_tokens", d.cached); }
void fields(auto& io, json::RecordOf<OutputTokensDetails> auto& d) { io("reasoning_tokens", d.reasoning); }
void fields(auto& io, json::RecordOf<Usage> auto& u) {
  io("input_tokens", u.input);
  io("output_tokens", u.output);
  io("input_tokens_details", u.input_details);
  io("output_tokens_details", u.output_details);
}
void fields(auto& io, json::RecordOf<Reasoning> auto& r) { io("effort", r.effort); }

// An item of a response's output, as the stream announces it, completes it
// and as the whole response lists it.
struct ItemHead {
  std::string type, id, name, call_id;
};
struct ItemDone {
  std::string type, id, name, call_id, arguments;
};
struct ContentPart {
  std::string type, text;
};
struct OutputItem {
  std::string type, id, name, call_id, arguments;
  std::vector<ContentPart> content;
};

void fields(auto& io, json::RecordOf<ItemHead> auto& i) {
  io("type", i.type);
  io("id", i.id);
  io("name", i.name);
  io("call_id", i.call_id);
}
void fields(auto& io, json::RecordOf<ItemDone> auto& i) {
  io("type", i.type);
  io("id", i.id);
  io("name", i.name);
  io("call_id", i.call_id);
  io("arguments", i.arguments);
}
void fields(auto& io, json::RecordOf<ContentPart> auto& p) {
  io("type", p.type);
  io("text", p.text);
}
void fields(auto& io, json::RecordOf<OutputItem> auto& i) {
  io("type", i.type);
  io("id", i.id);
  io("name", i.name);
  io("call_id", i.call_id);
  io("arguments", i.arguments);
  io("content", i.content);
}

// A stream event: its type and the members the events read.
struct StreamEvent {
  std::string type;
};
void fields(auto& io, json::RecordOf<StreamEvent> auto& e) { io("type", e.type); }

struct ResponseModel {
  std::string model;
};
void fields(auto& io, json::RecordOf<ResponseModel> auto& r) { io("model", r.model); }
struct CreatedEvent {
  ResponseModel response;
};
void fields(auto& io, json::RecordOf<CreatedEvent> auto& e) { io("response", e.response); }

struct TextDelta {
  std::string delta;
};
void fields(auto& io, json::RecordOf<TextDelta> auto& e) { io("delta", e.delta); }

struct ItemAddedEvent {
  std::int64_t output_index = 0;
  ItemHead item;
};
void fields(auto& io, json::RecordOf<ItemAddedEvent> auto& e) {
  io("output_index", e.output_index);
  io("item", e.item);
}

struct ArgumentsDelta {
  std::int64_t output_index = 0;
  std::string delta;
};
void fields(auto& io, json::RecordOf<ArgumentsDelta> auto& e) {
  io("output_index", e.output_index);
  io("delta", e.delta);
}

struct ItemDoneEvent {
  std::int64_t output_index = 0;
  ItemDone item;
};
void fields(auto& io, json::RecordOf<ItemDoneEvent> auto& e) {
  io("output_index", e.output_index);
  io("item", e.item);
}

struct CompletedResponse {
  std::string model;
  Usage usage;
  Reasoning reasoning;
};
void fields(auto& io, json::RecordOf<CompletedResponse> auto& r) {
  io("model", r.model);
  io("usage", r.usage);
  io("reasoning", r.reasoning);
}
struct CompletedEvent {
  CompletedResponse response;
};
void fields(auto& io, json::RecordOf<CompletedEvent> auto& e) { io("response", e.response); }

struct ErrorDetail {
  std::string message, code;
};
void fields(auto& io, json::RecordOf<ErrorDetail> auto& e) {
  io("message", e.message);
  io("code", e.code);
}
struct FailedResponse {
  ErrorDetail error;
};
void fields(auto& io, json::RecordOf<FailedResponse> auto& r) { io("error", r.error); }
struct FailedEvent {
  FailedResponse response;
};
void fields(auto& io, json::RecordOf<FailedEvent> auto& e) { io("response", e.response); }

// A whole (not streamed) response.
struct WholeResponse {
  std::string model, status;
  Usage usage;
  Reasoning reasoning;
  std::vector<OutputItem> output;
  std::string output_text;
};
void fields(auto& io, json::RecordOf<WholeResponse> auto& r) {
  io("model", r.model);
  io("status", r.status);
  io("usage", r.usage);
  io("reasoning", r.reasoning);
  io("output", r.output);
  io("output_text", r.output_text);
}

// A request: what its events and logs need.
struct ResponsesRequest {
  std::string model;
  bool stream = false;
  std::string instructions;
  json::Value input;
  Reasoning reasoning;
};
void fields(auto& io, json::RecordOf<ResponsesRequest> auto& r) {
  io("model", r.model);
  io("stream", r.stream);
  io("instructions", r.instructions);
  io("input", r.input);
  io("reasoning", r.reasoning);
}

// An error answer's message.
struct ErrorMessage {
  std::string message;
};
void fields(auto& io, json::RecordOf<ErrorMessage> auto& e) { io("message", e.message); }
struct ErrorAnswer {
  ErrorMessage error;
};
void fields(auto& io, json::RecordOf<ErrorAnswer> auto& a) { io("error", a.error); }

template <class R>
Result<R> read_as(const json::Value& v) {
  return json::read_fields<R>(v, "", json::Mode::Lenient);
}

void log_usage_fields(const Usage& u, const EffortChoice& effort) {
  Log().debug("openai usage fields", {{"input_present", u.input > 0},
                                      {"cached_input_present", u.input_details.cached > 0},
                                      {"output_present", u.output > 0},
                                      {"reasoning_present", u.output_details.reasoning > 0},
                                      {"effective_effort_present", !effort.effort.empty()},
                                      {"effort_source", effort.source}});
}

void add_usage(EventMetadata& md, const Usage& u) {
  if (u.input > 0) md["input_tokens"] = intValue(u.input);
  if (u.output > 0) md["output_tokens"] = intValue(u.output);
  if (u.input_details.cached > 0) md["cached_input_tokens"] = intValue(u.input_details.cached);
  if (u.output_details.reasoning > 0) md["reasoning_tokens"] = intValue(u.output_details.reasoning);
}

struct FuncCall {
  std::string name;
  std::string id;
  std::string args;
};

struct RequestInfo {
  bool stream = false;
  std::string effort;
};

class ResponsesAdapter final : public Adapter {
 public:
  explicit ResponsesAdapter(const AdapterContext& ctx)
      : Adapter(ctx), target_(ctx.target.empty() ? std::string(kOpenAIAPIOrigin) : ctx.target) {}

  Task<void> HandleRequest(ResponseWriter& w, Request& r) override {
    Log().debug("openai: request", {{"method", r.Method}, {"path", r.Path}, {"remote", r.RemoteAddr}});
    if (isOpenAIResponsesPath(r.Path)) {
      co_await handleResponses(w, r);
    } else {
      co_await PassThrough(w, r);
    }
  }

  Task<void> ReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body) override {
    const std::string no_effort;
    co_await handleStreamingResponse(ctx, w, body, no_effort);
  }

 protected:
  std::string LogPrefix() const override { return std::string(kProducer); }
  void SetHeaders(Headers& h) const override { setOpenAIHeaders(h); }

 private:
  // This adapter never carries a credential of its own: the agent's passes.
  static void setOpenAIHeaders(Headers& h) {
    if (!h.Has("Content-Type")) h.Set("Content-Type", "application/json");
  }

  void emit(AIEvent ev) {
    EventSink::Stamp(ev, kAgentType);
    Log().debug("openai emitting event", {{"kind", ev.EventKind}, {"content_len", ev.Content.size()}});
    ctx().events->Offer(std::move(ev), kProducer);
  }

  void emit(std::string_view kind, std::string content, std::optional<EventMetadata> md = std::nullopt) {
    emit(makeEvent(kind, std::move(content), std::move(md)));
  }

  EmitError emitError() {
    return [this](std::string content) { emit(kEventError, std::move(content)); };
  }

  Task<void> handleResponses(ResponseWriter& w, Request& r);
  RequestInfo emitRequestEvents(std::string_view body);
  Task<void> handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                     const std::string& requested_effort);
  void emitAnswerEvents(const std::string& raw, const std::string& requested_effort);
  static ExchangePolicy exchangePolicy();

  std::string target_;
  std::mutex mu_;  // guards the two below
  std::array<unsigned char, SHA256_DIGEST_LENGTH> last_user_msg_hash_{};
  std::set<std::string, std::less<>> emitted_tool_results_;
};

ExchangePolicy ResponsesAdapter::exchangePolicy() {
  ExchangePolicy p;
  p.log_prefix = "openai: ";
  p.send_log_prefix = "openai ";
  p.cancel = CancelRule::kAgentOrStopped;
  p.sniff_event_stream = true;
  p.error_answer_log = "openai upstream error";
  p.log_stream_reading = false;
  return p;
}

Task<void> ResponsesAdapter::handleResponses(ResponseWriter& w, Request& r) {
  Log().debug("openai responses request", {{"method", r.Method}, {"path", r.Path}});
  RequestInfo info;
  ExchangeHooks hooks;
  hooks.request_events = [this, &info, &r](AgentBody& body) {
    std::string encoding = r.Header.Get("Content-Encoding");
    if (body.whole && !encoding.empty()) {
      auto d = decodeContentEncoding(body.bytes, encoding);
      if (d.decoded) {
        Log().debug("openai: decompressed request body",
                    {{"encoding", encoding}, {"original", body.bytes.size()}, {"decompressed", d.bytes.size()}});
        // Sent on decoded, without its Content-Encoding; a body that stays
        // encoded keeps the header that says how.
        body.bytes = std::move(d.bytes);
        body.decoded = true;
      } else {
        Log().warn("openai: failed to decompress request body", {{"encoding", encoding}, {"len", body.bytes.size()}});
      }
    }
    info = body.whole ? emitRequestEvents(body.bytes) : RequestInfo{};
  };
  hooks.upstream_url = [this, &r](ResponseWriter& aw) -> std::optional<std::string> {
    auto route = responsesUpstream(target_, r.RawPath, r.RawQuery, r.Header.Get("Authorization"));
    if (!route) {
      Log().error("openai: failed to parse target URL", {{"error", route.error()}});
      WriteError(aw, 502, "invalid target URL");
      return std::nullopt;
    }
    if (route->subscription) Log().debug("openai: subscription token detected, routing to chatgpt backend");
    return std::move(route->url);
  };
  hooks.prepare = [&info](UpstreamRequest& req) {
    setOpenAIHeaders(req.Header);
    std::string auth = req.Header.Get("Authorization");
    std::string auth_type;
    if (!auth.empty()) {
      auto sp = auth.find(' ');
      auth_type = (sp == std::string::npos || sp == 0) ? "opaque" : auth.substr(0, sp);
    }
    Log().info("openai forwarding to upstream", {{"url", redactURL(req.URL)},
                                                 {"stream", info.stream},
                                                 {"has_auth", !auth.empty()},
                                                 {"auth_type", auth_type},
                                                 {"proxy_api_key_set", false}});
  };
  hooks.answer_streams = [&info](const UpstreamResponse& up, bool event_stream) {
    Log().debug("openai upstream response", {{"status", up.StatusCode},
                                             {"content_type", up.Header.Get("Content-Type")},
                                             {"request_stream", info.stream},
                                             {"response_sse", event_stream}});
    return event_stream;
  };
  hooks.read_stream = [this, &info](const Context& c, ResponseWriter& aw, BodyReader& body) {
    return handleStreamingResponse(c, aw, body, info.effort);
  };
  hooks.whole_answer = [this, &info](const std::string& raw) { emitAnswerEvents(raw, info.effort); };
  hooks.emit_error = emitError();
  hooks.error_answer = [this](int status, const std::string& body, std::string content) {
    EventMetadata md{{"status_code", intValue(status)}};
    // The explanation is read from the body as the agent gets it; a
    // compressed copy is decoded for reading only.
    if (auto msg = openaiErrorToUserMessage(status, gunzipForReading(body)); !msg.empty()) {
      md["user_message"] = msg;
    }
    emit(kEventError, std::move(content), std::move(md));
  };
  const ExchangePolicy policy = exchangePolicy();
  co_await runAdapterExchange(w, r, *ctx().client, policy, hooks);
}

RequestInfo ResponsesAdapter::emitRequestEvents(std::string_view body) {
  auto doc = parseBodyJSON(body);
  auto req = doc ? read_as<ResponsesRequest>(*doc) : fail(doc.error());
  if (!req) {
    Log().debug("openai: skipping non-JSON request body", {{"error", req.error()}, {"body_len", body.size()}});
    return {};
  }
  const std::string& model = req->model;
  const bool stream = req->stream;
  const std::string& instructions = req->instructions;
  const std::string& effort = req->reasoning.effort;
  const json::Value* input = req->input.is_null() ? nullptr : &req->input;

  EventMetadata md{{"model", model}};
  if (stream) md["stream"] = true;
  if (!instructions.empty()) md["system_prompt_length"] = intValue(static_cast<std::int64_t>(instructions.size()));

  OpenAIInput in = extractOpenAIInput(input);
  if (!in.text.empty()) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(in.text.data()), in.text.size(), digest.data());
    bool repeat;
    {
      std::lock_guard lock(mu_);
      repeat = digest == last_user_msg_hash_;
      if (!repeat) last_user_msg_hash_ = digest;
    }
    if (repeat) {
      Log().debug("openai user_message deduplicated", {{"len", in.text.size()}});
    } else {
      Log().debug("openai user_message", {{"len", in.text.size()}, {"model", model}, {"stream", stream}});
      emit(kEventUserMessage, std::move(in.text), md);
    }
  }
  for (auto& out : in.outputs) {
    bool fresh;
    {
      std::lock_guard lock(mu_);
      fresh = emitted_tool_results_.insert(out.call_id).second;
    }
    if (!fresh) {
      Log().debug("openai tool_result deduplicated", {{"call_id", out.call_id}});
      continue;
    }
    emit(kEventToolResult, std::move(out.output), EventMetadata{{"tool_id", out.call_id}});
  }
  return {stream, std::string(trim_space(effort))};
}

Task<void> ResponsesAdapter::handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                                     const std::string& requested_effort) {
  std::string text, model, effective_effort, event_name;
  Usage usage;
  std::map<std::int64_t, FuncCall> calls;
  std::int64_t lines = 0, emitted = 0;

  // Each line reaches the agent before it is read here.
  const std::function<RelayNext(const std::string&)> on_line = [&](const std::string& line) {
    ++lines;
    if (line.starts_with("event: ")) {
      event_name = line.substr(7);
      return RelayNext::kContinue;
    }
    auto data = eventStreamData(line, DataSpace::kRequired);
    if (!data) return RelayNext::kContinue;
    std::string_view payload = *data;
    if (payload.empty() || payload.front() != '{') return RelayNext::kContinue;

    auto doc = parseBodyJSON(payload);
    auto head = doc ? read_as<StreamEvent>(*doc) : fail(doc.error());
    if (!head) {
      Log().warn("openai SSE parse error", {{"error", head.error()}, {"data", truncate(payload, 200)}});
      return RelayNext::kContinue;
    }
    std::string type = head->type.empty() ? event_name : head->type;
    Log().debug("openai SSE event", {{"type", type}});
    const json::Value& o = *doc;

    if (type == "response.created" || type == "response.in_progress") {
      if (auto e = read_as<CreatedEvent>(o); e && !e->response.model.empty()) {
        model = e->response.model;
        Log().debug("openai model detected", {{"model", model}});
      }
    } else if (type == "response.output_text.delta") {
      if (auto e = read_as<TextDelta>(o)) text += e->delta;
    } else if (type == "response.output_item.added") {
      auto e = read_as<ItemAddedEvent>(o);
      if (e && e->item.type == "function_call") {
        FuncCall& fc = calls[e->output_index];
        fc.name = e->item.name;
        fc.id = e->item.call_id.empty() ? e->item.id : e->item.call_id;
        Log().debug("openai function_call started", {{"name", fc.name}, {"id", fc.id}});
      }
    } else if (type == "response.function_call_arguments.delta") {
      if (auto e = read_as<ArgumentsDelta>(o)) calls[e->output_index].args += e->delta;
    } else if (type == "response.output_item.done") {
      auto e = read_as<ItemDoneEvent>(o);
      if (e && e->item.type == "function_call") {
        const ItemDone& item = e->item;
        const std::string& id = item.id;
        const std::string& name = item.name;
        const std::string& call_id = item.call_id;
        const std::string& arguments = item.arguments;
        auto it = calls.find(e->output_index);
        FuncCall* fc = it == calls.end() ? nullptr : &it->second;
        std::string args = arguments.empty() && fc ? fc->args : arguments;
        std::string tool_id = !call_id.empty() ? call_id : !id.empty() ? id : fc ? fc->id : "";
        std::string tool_name = !name.empty() ? name : fc ? fc->name : "";
        Log().debug("openai function_call done", {{"name", tool_name}, {"args_len", args.size()}});
        emit(kEventToolUse, std::move(args), EventMetadata{{"tool_name", tool_name}, {"tool_id", tool_id}});
        if (fc) calls.erase(it);
        ++emitted;
      }
    } else if (type == "response.completed") {
      auto e = read_as<CompletedEvent>(o);
      EffortChoice effort{effective_effort, "none"};
      if (e) {
        if (!e->response.model.empty()) model = e->response.model;
        usage = e->response.usage;
        effort = preferredOpenAIEffort(e->response.reasoning.effort, requested_effort);
        effective_effort = effort.effort;
      }
      Log().debug("openai response.completed", {{"model", model},
                                                {"text_len", text.size()},
                                                {"input_tokens", usage.input},
                                                {"output_tokens", usage.output}});
      if (!text.empty() || usage.input > 0 || usage.output > 0) {
        EventMetadata md;
        if (!model.empty()) md["model"] = model;
        add_usage(md, usage);
        if (!effective_effort.empty()) md["effective_effort"] = effective_effort;
        log_usage_fields(usage, effort);
        emit(kEventAssistantMessage, text, std::move(md));
        ++emitted;
      }
      text.clear();
    } else if (type == "response.failed") {
      if (auto e = read_as<FailedEvent>(o)) {
        std::string message = e->response.error.message;
        const std::string& code = e->response.error.code;
        if (message.empty()) message = "response failed";
        Log().warn("openai response failed", {{"error", message}, {"code", code}});
        emit(kEventError, message, EventMetadata{{"error_code", code}});
      }
    }
    return RelayNext::kContinue;
  };
  const std::function<void()> on_end = [&] {
    Log().debug("openai SSE stream ended", {{"lines", lines}, {"events_emitted", emitted}});
  };
  const EmitError on_error = emitError();
  co_await relayAndReadEventStream(ctx, w, body, on_line, on_end, "openai ", on_error);
}

void ResponsesAdapter::emitAnswerEvents(const std::string& raw, const std::string& requested_effort) {
  std::string data = gunzipForReading(raw);
  auto doc = parseBodyJSON(data);
  auto resp = doc ? read_as<WholeResponse>(*doc) : fail(doc.error());
  if (!resp) {
    Log().error("openai: failed to parse response JSON", {{"error", resp.error()}});
    return;
  }
  const std::string& model = resp->model;
  const Usage& usage = resp->usage;
  const std::string& resp_effort = resp->reasoning.effort;
  const std::string& output_text = resp->output_text;
  const std::vector<OutputItem>& items = resp->output;

  EventMetadata md{{"model", model}};
  add_usage(md, usage);
  EffortChoice effort = preferredOpenAIEffort(resp_effort, requested_effort);
  if (!effort.effort.empty()) md["effective_effort"] = effort.effort;
  log_usage_fields(usage, effort);

  std::vector<std::string> parts;
  for (const auto& item : items) {
    if (item.type == "message") {
      for (const auto& part : item.content) {
        if (part.type == "output_text" && !part.text.empty()) parts.push_back(part.text);
      }
    } else if (item.type == "function_call") {
      emit(kEventToolUse, item.arguments, EventMetadata{{"tool_name", item.name}, {"tool_id", item.call_id}});
    }
  }
  if (parts.empty() && !output_text.empty()) parts.push_back(output_text);
  if (parts.empty() && usage.input <= 0 && usage.output <= 0) return;
  emit(kEventAssistantMessage, joinTexts(parts, "\n"), std::move(md));
}

}  // namespace

bool isAPIKeyAuth(std::string_view authorization) { return authorization.starts_with("Bearer sk-"); }

Result<ResponsesRoute> responsesUpstream(std::string_view target, std::string_view raw_path,
                                         std::string_view raw_query, std::string_view authorization) {
  auto base = parse_url(target);
  if (!base) return fail(base.error());
  if (base->scheme.empty() || base->host.empty()) return failf("target {} is not an absolute URL", target);

  std::string host = to_lower_ascii(base->hostname());
  bool provider_host = host == kOpenAIAPIHost || host == kChatGPTBackendHost;
  if (provider_host && !isAPIKeyAuth(authorization)) {
    std::string path;
    std::string query;
    std::string_view p = raw_path;
    if (p.starts_with("/backend-api/codex/")) {
      // Already addressed to the backend: kept as it is.
      path = cleanRootedPath(p);
      if (p.ends_with('/') && !path.ends_with('/')) path += '/';
      query = std::string(raw_query);
    } else if (auto at = p.find("/v1/responses"); at != std::string_view::npos) {
      path = std::string(kCodexBackendPath) + std::string(p.substr(at + std::string_view("/v1/responses").size()));
      path = cleanRootedPath(path) + (path.ends_with('/') && path.size() > 1 ? "/" : "");
    } else {
      path = std::string(kCodexBackendPath);
    }
    std::string url = "https://" + std::string(kChatGPTBackendHost) + path;
    if (!query.empty()) url += "?" + query;
    return ResponsesRoute{std::move(url), true};
  }

  std::string joined = cleanRootedPath(base->escaped_path() + "/" + std::string(raw_path));
  if (raw_path.ends_with('/') && !joined.ends_with('/')) joined += '/';
  std::string url = base->scheme + "://" + base->host + joined;
  if (!raw_query.empty()) url += "?" + std::string(raw_query);
  return ResponsesRoute{std::move(url), false};
}

std::string openaiErrorToUserMessage(int status, std::string_view body) {
  auto doc = parseBodyJSON(body);
  if (!doc) return {};
  auto answer = read_as<ErrorAnswer>(*doc);
  if (!answer || answer->error.message.empty()) return {};
  const std::string& message = answer->error.message;
  auto has = [&](std::string_view s) { return message.find(s) != std::string::npos; };
  if (status == 401 && has("Missing scopes")) {
    return "OpenAI API key missing required scopes. Update key permissions at " + std::string(kOpenAIPlatformHost);
  }
  if (status == 401) return "OpenAI API key is invalid or expired";
  if (status == 429) return "OpenAI rate limit exceeded";
  if (status == 402 || has("quota")) return "OpenAI quota exceeded — check billing at " + std::string(kOpenAIPlatformHost);
  if (status == 403) return "OpenAI API access forbidden — check organization settings";
  if (status >= 500) return "OpenAI service error — try again later";
  return truncate(message, 120);
}

EffortChoice preferredOpenAIEffort(std::string_view response_effort, std::string_view requested_effort) {
  auto resp = trim_space(response_effort);
  if (!resp.empty()) return {std::string(resp), "response"};
  auto req = trim_space(requested_effort);
  if (!req.empty()) return {std::string(req), "request"};
  return {"", "none"};
}

OpenAIInput extractOpenAIInput(const json::Value* input) {
  OpenAIInput out;
  if (!input || input->is_null()) return out;
  if (input->is_string()) {
    out.text = input->get<std::string>();
    return out;
  }
  if (!input->is_array()) {
    out.text = encodeJSONSorted(input);
    return out;
  }
  std::vector<std::string> texts;
  auto text_of = [](ObjectReader& o, std::string_view name) -> std::optional<std::string> {
    const json::Value* v = o.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  for (const auto& item : *input) {
    if (!item.is_object()) continue;
    auto o = ObjectReader::open(item);
    if (!o) continue;
    auto type = text_of(*o, "type");
    if (!type) continue;
    if (*type == "message") {
      if (text_of(*o, "role") != std::optional<std::string>("user")) continue;
      const json::Value* content = o->find("content");
      if (!content) continue;
      if (content->is_string()) {
        texts.push_back(content->get<std::string>());
      } else if (content->is_array()) {
        for (const auto& part : *content) {
          if (!part.is_object()) continue;
          auto po = ObjectReader::open(part);
          if (!po || text_of(*po, "type") != std::optional<std::string>("input_text")) continue;
          if (auto t = text_of(*po, "text")) texts.push_back(std::move(*t));
        }
      }
    } else if (*type == "function_call_output") {
      out.outputs.push_back({text_of(*o, "call_id").value_or(""), text_of(*o, "output").value_or("")});
    }
  }
  out.text = joinTexts(texts, "\n");
  return out;
}

AdapterFactory ResponsesAdapterFactory() {
  return {"openai-responses", [](const AdapterContext& ctx) -> std::unique_ptr<Adapter> {
            return std::make_unique<ResponsesAdapter>(ctx);
          }};
}

}  // namespace brelvox::proxy
