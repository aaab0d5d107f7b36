#include "proxy/antigravity_adapter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "proxy/adapter_exchange.h"
#include "proxy/body_decode.h"
#include "proxy/forward.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {
namespace {

constexpr std::string_view kAgentType = "antigravity";
constexpr std::string_view kProvider = "antigravity";
constexpr std::chrono::seconds kRepeatWindow{3};

bool key_in(std::string_view key, const std::vector<std::string_view>& keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Visits every member of every object at every depth: the member, then what
// is inside its value.
void walk(const json::Value& v, const std::function<void(std::string_view, const json::Value&)>& visit) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      visit(it.key(), it.value());
      walk(it.value(), visit);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) walk(e, visit);
  }
}

std::optional<std::int64_t> positive_int(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto n = v.get<std::int64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // 2^63 is the first value past the range.
    if (!std::isfinite(d) || d < 1 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

AntigravityToolEvent tool_event(const json::Value& obj) {
  AntigravityToolEvent ev;
  auto name = obj.find("name");
  auto tool_name = obj.find("toolName");
  if (name != obj.end() && name->is_string() && !name->get<std::string>().empty()) {
    ev.name = name->get<std::string>();
  } else if (tool_name != obj.end() && tool_name->is_string()) {
    ev.name = tool_name->get<std::string>();
  }
  const json::Value* payload = &obj;
  if (auto a = obj.find("args"); a != obj.end() && !a->is_null()) {
    payload = &*a;
  } else if (auto r = obj.find("response"); r != obj.end() && !r->is_null()) {
    payload = &*r;
  }
  ev.content = encodeJSONSorted(payload);
  return ev;
}

// Tool objects as deep as kMaxToolDepth and as many as kMaxToolEvents: one
// document cannot turn into an unbounded number of events. partial is set
// when some were left out.
void collect_tools(const json::Value& v, const std::vector<std::string_view>& keys, int depth,
                   AntigravityToolEvents& out) {
  auto visit = [&](std::string_view key, const json::Value& value) {
    if (!value.is_object() || !key_in(key, keys)) return;
    if (out.events.size() == kMaxToolEvents) {
      out.partial = true;
      return;
    }
    out.events.push_back(tool_event(value));
  };
  if (!v.is_object() && !v.is_array()) return;
  if (depth == kMaxToolDepth) {
    out.partial = true;
    return;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      visit(it.key(), it.value());
      collect_tools(it.value(), keys, depth + 1, out);
    }
  } else {
    for (const auto& e : v) collect_tools(e, keys, depth + 1, out);
  }
}

AntigravityToolEvents tool_events(const json::Value& v, const std::vector<std::string_view>& keys) {
  AntigravityToolEvents out;
  collect_tools(v, keys, 0, out);
  return out;
}

// The last user turn with text among the elements of a conversation list.
std::optional<std::string> last_user_text(const json::Value* list, std::string_view body_key) {
  if (!list || !list->is_array()) return std::nullopt;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    bool user = role == it->end() || !role->is_string() || role->get<std::string>().empty() ||
                role->get<std::string>() == "user";
    if (!user) continue;
    auto body = it->find(std::string(body_key));
    if (body == it->end()) continue;
    std::string text = joinTexts(antigravityTextValues(*body), "\n");
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

const std::vector<std::string_view> kModelKeys = {"model", "modelName", "model_name"};
const std::vector<std::string_view> kMaxTokenKeys = {"maxOutputTokens", "max_output_tokens", "maxTokens", "max_tokens"};
const std::vector<std::string_view> kInputTokenKeys = {"promptTokenCount", "prompt_token_count", "inputTokens",
                                                       "input_tokens"};
const std::vector<std::string_view> kOutputTokenKeys = {"candidatesTokenCount", "candidates_token_count",
                                                        "outputTokens", "output_tokens"};
const std::vector<std::string_view> kSystemKeys = {"system", "instructions", "systemInstruction",
                                                   "system_instruction"};
const std::vector<std::string_view> kTextKeys = {"text", "delta", "textDelta", "text_delta"};
const std::vector<std::string_view> kToolCallKeys = {"toolCall", "tool_call", "functionCall", "function_call"};
const std::vector<std::string_view> kToolResultKeys = {"toolResponse", "tool_response", "functionResponse",
                                                       "function_response"};
const std::vector<std::string_view> kPromptKeys = {"prompt", "userInput", "user_input"};

// The payload of a data line worth parsing: after "data:", trimmed, not
// empty, not "[DONE]" and an object.
std::optional<std::string_view> sse_data(std::string_view line) {
  auto data = eventStreamData(line);
  if (!data) return std::nullopt;
  std::string_view rest = trim_space(*data);
  if (rest.empty() || rest == "[DONE]" || rest.front() != '{') return std::nullopt;
  return rest;
}

class AntigravityAdapter final : public Adapter {
 public:
  explicit AntigravityAdapter(const AdapterContext& ctx) : Adapter(ctx), target_(ctx.target) {
    if (target_.empty()) target_ = std::string(kAntigravityDefaultOrigin);
    while (!target_.empty() && target_.back() == '/') target_.pop_back();
  }

  Task<void> HandleRequest(ResponseWriter& w, Request& r) override {
    Log().debug("antigravity: request", {{"method", r.Method}, {"path", r.Path}, {"remote", r.RemoteAddr}});
    if (isAntigravityGenerateContentPath(r.Path)) {
      co_await handleGenerateContent(w, r);
    } else {
      co_await PassThrough(w, r);
    }
  }

  Task<void> ReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body) override {
    // The model name is held by reference for the whole stream.
    const std::string no_model;
    co_await handleStreamingResponse(ctx, w, body, no_model);
  }

 protected:
  std::string LogPrefix() const override { return std::string(kProvider); }
  void SetHeaders(Headers& h) const override { setAntigravityHeaders(h); }
  // Token counts and onboarding calls pass quietly: no records, and nothing
  // written back to an agent that gave up on its call.
  void AdjustPassThrough(PassThroughOptions& o) const override {
    o.logging = PassThroughOptions::Logging::kNone;
    o.silent_when_canceled = true;
    o.build_failure_text = "failed to create upstream request";
  }

 private:
  void setAntigravityHeaders(Headers& h) const {
    if (!ctx().api_key.empty() && !h.Has("x-goog-api-key")) h.Set("x-goog-api-key", ctx().api_key);
  }

  static EventMetadata base_metadata(const std::string& model) {
    EventMetadata md{{"provider", std::string(kProvider)}};
    if (!model.empty()) md["model"] = model;
    return md;
  }

  void emit(std::string_view kind, std::string content, EventMetadata md) {
    ctx().events->Emit(makeEvent(kind, std::move(content), std::move(md)), kAgentType, kProvider);
  }

  // An "error" event carrying the model's metadata: the model as it stands
  // when the event is emitted (model must outlive the function).
  EmitError emitError(const std::string& model) {
    return [this, &model](std::string content) { emit(kEventError, std::move(content), base_metadata(model)); };
  }

  void emitTools(std::string_view kind, const AntigravityToolEvents& tools) {
    for (const auto& t : tools.events) {
      emit(kind, t.content, EventMetadata{{"tool_name", t.name}, {"provider", std::string(kProvider)}});
    }
    if (tools.partial) {
      Log().warn("antigravity: tool objects past the limit left out, events partial",
                 {{"kind", std::string(kind)},
                  {"max_events", static_cast<std::int64_t>(kMaxToolEvents)},
                  {"max_depth", static_cast<std::int64_t>(kMaxToolDepth)}});
    }
  }

  void emitAnswer(const std::string& text, const std::string& model, std::int64_t in, std::int64_t out) {
    EventMetadata md = base_metadata(model);
    if (in > 0) md["input_tokens"] = intValue(in);
    if (out > 0) md["output_tokens"] = intValue(out);
    emit(kEventAssistantMessage, text, std::move(md));
  }

  Task<void> handleGenerateContent(ResponseWriter& w, Request& r);
  std::string emitRequestEvents(std::string_view body);
  Task<void> handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                     const std::string& model);
  void emitAnswerEvents(const std::string& raw, const std::string& request_model);
  static ExchangePolicy exchangePolicy();

  std::string target_;
  std::mutex mu_;  // guards the two below
  std::string last_user_msg_;
  std::chrono::steady_clock::time_point last_user_msg_time_{};
};

ExchangePolicy AntigravityAdapter::exchangePolicy() {
  ExchangePolicy p;
  p.log_prefix = "antigravity: ";
  p.cancel = CancelRule::kAgentOrStopped;
  p.log_encoded_stream = false;
  p.log_stream_reading = false;
  return p;
}

Task<void> AntigravityAdapter::handleGenerateContent(ResponseWriter& w, Request& r) {
  std::string model;
  const bool stream = r.Path.find(":streamGenerateContent") != std::string::npos;
  ExchangeHooks hooks;
  hooks.request_events = [this, &model](AgentBody& body) {
    model = body.whole ? emitRequestEvents(body.bytes) : std::string();
  };
  hooks.upstream_url = [this, &r](ResponseWriter&) -> std::optional<std::string> {
    return upstreamURL(target_, r.RawPath, r.RawQuery);
  };
  hooks.prepare = [this](UpstreamRequest& req) { setAntigravityHeaders(req.Header); };
  hooks.answer_streams = [stream](const UpstreamResponse&, bool event_stream) { return stream && event_stream; };
  hooks.read_stream = [this, &model](const Context& c, ResponseWriter& aw, BodyReader& body) {
    return handleStreamingResponse(c, aw, body, model);
  };
  hooks.whole_answer = [this, &model](const std::string& raw) { emitAnswerEvents(raw, model); };
  hooks.emit_error = emitError(model);
  hooks.error_answer = [this, &model](int status, const std::string&, std::string content) {
    EventMetadata md = base_metadata(model);
    md["status_code"] = intValue(status);
    emit(kEventError, std::move(content), std::move(md));
  };
  const ExchangePolicy policy = exchangePolicy();
  co_await runAdapterExchange(w, r, *ctx().client, policy, hooks);
}

std::string AntigravityAdapter::emitRequestEvents(std::string_view body) {
  auto doc = parseBodyJSON(body);
  if (!doc) {
    Log().warn("antigravity: failed to parse request body", {{"error", doc.error()}});
    return {};
  }
  const json::Value& root = *doc;
  std::string model = antigravityFindModel(root);
  EventMetadata md = base_metadata(model);
  if (auto max = antigravityFindNumberByKey(root, kMaxTokenKeys); max > 0) md["max_tokens"] = intValue(max);
  if (auto sys = antigravitySystemPromptLength(root); sys > 0) md["system_prompt_length"] = intValue(sys);

  std::string text = antigravityRequestText(root);
  bool repeat = false;
  if (!text.empty()) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    repeat = text == last_user_msg_ && now - last_user_msg_time_ < kRepeatWindow;
    if (!repeat) {
      last_user_msg_ = text;
      last_user_msg_time_ = now;
    }
  }
  if (!repeat) emit(kEventUserMessage, std::move(text), std::move(md));
  // The conversation's tool results come with every request, repeats too.
  emitTools(kEventToolResult, antigravityToolResults(root));
  return model;
}

Task<void> AntigravityAdapter::handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                                       const std::string& request_model) {
  std::string text, model = request_model;
  std::int64_t in = 0, out = 0;

  // Each line reaches the agent before it is read here.
  const std::function<RelayNext(const std::string&)> on_line = [&](const std::string& line) {
    auto payload = sse_data(line);
    if (!payload) return RelayNext::kContinue;
    auto chunk = parseBodyJSON(*payload);
    if (!chunk) {
      Log().warn("antigravity: SSE JSON parse error", {{"error", chunk.error()}, {"data", truncate(*payload, 200)}});
      return RelayNext::kContinue;
    }
    for (const auto& t : antigravityResponseTextParts(*chunk)) text += t;
    emitTools(kEventToolUse, antigravityToolCalls(*chunk));
    if (auto n = antigravityFindNumberByKey(*chunk, kInputTokenKeys); n > 0) in = n;
    if (auto n = antigravityFindNumberByKey(*chunk, kOutputTokenKeys); n > 0) out = n;
    if (auto m = antigravityFindModel(*chunk); !m.empty()) model = m;
    return RelayNext::kContinue;
  };
  const std::function<void()> on_end = [&] {
    if (!text.empty() || in > 0 || out > 0) emitAnswer(text, model, in, out);
  };
  // A stream that broke off reports the model it had named by then.
  const EmitError on_error = emitError(model);
  co_await relayAndReadEventStream(ctx, w, body, on_line, on_end, "antigravity: ", on_error);
}

void AntigravityAdapter::emitAnswerEvents(const std::string& raw, const std::string& request_model) {
  auto doc = parseBodyJSON(gunzipForReading(raw));
  if (!doc) {
    Log().warn("antigravity: failed to parse response JSON", {{"error", doc.error()}});
    return;
  }
  emitTools(kEventToolUse, antigravityToolCalls(*doc));
  auto parts = antigravityResponseTextParts(*doc);
  std::int64_t in = antigravityFindNumberByKey(*doc, kInputTokenKeys);
  std::int64_t out = antigravityFindNumberByKey(*doc, kOutputTokenKeys);
  if (parts.empty() && in <= 0 && out <= 0) return;
  std::string model = antigravityFindModel(*doc);
  emitAnswer(joinTexts(parts, ""), model.empty() ? request_model : model, in, out);
}

}  // namespace

bool isAntigravityGenerateContentPath(std::string_view path) {
  return path.find("/v1internal:generateContent") != std::string_view::npos ||
         path.find("/v1internal:streamGenerateContent") != std::string_view::npos;
}

std::string antigravityFindStringByKey(const json::Value& v, const std::vector<std::string_view>& keys) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!key_in(it.key(), keys) || !it.value().is_string()) continue;
      const auto& s = it.value().get_ref<const std::string&>();
      if (!trim_space(s).empty()) return s;
    }
    for (const auto& member : v) {
      if (auto found = antigravityFindStringByKey(member, keys); !found.empty()) return found;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (auto found = antigravityFindStringByKey(e, keys); !found.empty()) return found;
    }
  }
  return {};
}

std::int64_t antigravityFindNumberByKey(const json::Value& v, const std::vector<std::string_view>& keys) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!key_in(it.key(), keys)) continue;
      if (auto n = positive_int(it.value())) return *n;
    }
    for (const auto& member : v) {
      if (auto n = antigravityFindNumberByKey(member, keys); n > 0) return n;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (auto n = antigravityFindNumberByKey(e, keys); n > 0) return n;
    }
  }
  return 0;
}

const json::Value* antigravityFindMapValue(const json::Value& v, std::string_view key) {
  if (v.is_object()) {
    if (auto it = v.find(std::string(key)); it != v.end()) return it->is_null() ? nullptr : &*it;
    for (const auto& member : v) {
      if (const json::Value* found = antigravityFindMapValue(member, key)) return found;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (const json::Value* found = antigravityFindMapValue(e, key)) return found;
    }
  }
  return nullptr;
}

std::vector<std::string> antigravityTextValues(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    if (!v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) {
      for (auto& t : antigravityTextValues(e)) out.push_back(std::move(t));
    }
  } else if (v.is_object()) {
    if (auto t = v.find("text"); t != v.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
      out.push_back(t->get<std::string>());
      return out;
    }
    for (const auto& member : v) {
      for (auto& t : antigravityTextValues(member)) out.push_back(std::move(t));
    }
  }
  return out;
}

std::string antigravityFindModel(const json::Value& v) {
  std::string found = antigravityFindStringByKey(v, kModelKeys);
  std::string out(trim_space(found));
  if (out.starts_with("models/")) out.erase(0, 7);
  return out;
}

std::int64_t antigravitySystemPromptLength(const json::Value& v) {
  std::int64_t total = 0;
  walk(v, [&](std::string_view key, const json::Value& value) {
    if (!key_in(key, kSystemKeys)) return;
    for (const auto& t : antigravityTextValues(value)) total += static_cast<std::int64_t>(t.size());
  });
  return total;
}

std::vector<std::string> antigravityResponseTextParts(const json::Value& v) {
  std::vector<std::string> out;
  walk(v, [&](std::string_view key, const json::Value& value) {
    if (key_in(key, kTextKeys) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
      out.push_back(value.get<std::string>());
    }
  });
  return out;
}

AntigravityToolEvents antigravityToolCalls(const json::Value& v) { return tool_events(v, kToolCallKeys); }

AntigravityToolEvents antigravityToolResults(const json::Value& v) { return tool_events(v, kToolResultKeys); }

std::string antigravityRequestText(const json::Value& v) {
  if (auto t = last_user_text(antigravityFindMapValue(v, "contents"), "parts")) return *t;
  if (auto t = last_user_text(antigravityFindMapValue(v, "messages"), "content")) return *t;
  return antigravityFindStringByKey(v, kPromptKeys);
}

AdapterFactory AntigravityAdapterFactory() {
  return {"antigravity", [](const AdapterContext& ctx) -> std::unique_ptr<Adapter> {
            return std::make_unique<AntigravityAdapter>(ctx);
          }};
}

}  // namespace brelvox::proxy
