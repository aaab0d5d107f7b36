#include "proxy/gemini_adapter.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/json_fields.h"
#include "base/text.h"
#include "proxy/adapter_exchange.h"
#include "proxy/body_decode.h"
#include "proxy/forward.h"
#include "proxy/proxy_log.h"
#include "proxy/redact.h"

namespace brelvox::proxy {
namespace {

constexpr std::string_view kAgentType = "gemini";
constexpr std::string_view kProducer = "gemini";
constexpr std::string_view kModelsPrefix = "/v1beta/models/";


// The source bytes of a member, matched as the readers match names (exact,
// else ASCII case-insensitive; the last of several); a null value counts as
// present here.
std::optional<std::string_view> raw_member(std::string_view object_text, std::string_view name) {
  auto members = json::scan_members(object_text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> exact, folded;
  for (const auto& m : *members) {
    if (m.name == name) exact = m.raw;
    else if (equal_fold_ascii(m.name, name)) folded = m.raw;
  }
  return exact ? exact : folded;
}

std::optional<std::string_view> raw_element(std::string_view array_text, std::size_t index) {
  auto elements = json::scan_elements(array_text);
  if (!elements || index >= elements->size()) return std::nullopt;
  return (*elements)[index];
}

bool is_null_raw(std::optional<std::string_view> raw) { return !raw || *raw == "null"; }

// The raw value at object members and array indexes in turn; nullopt when a
// step is missing (a null container counts as missing).
struct Step {
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;
};
std::optional<std::string_view> raw_at(std::string_view text, std::initializer_list<Step> steps) {
  std::optional<std::string_view> cur = text;
  for (const auto& s : steps) {
    if (is_null_raw(cur)) return std::nullopt;
    cur = s.is_index ? raw_element(*cur, s.index) : raw_member(*cur, s.name);
  }
  return cur;
}
Step key(std::string_view name) { return Step{name, 0, false}; }
Step at(std::size_t index) { return Step{{}, index, true}; }

// One function call of an answer part: its name and its "args" as compact
// JSON ("null" when absent).
struct FunctionCall {
  std::string name;
  std::string args;
};

struct Part {
  std::string text;
  std::optional<FunctionCall> call;
};

struct Usage {
  std::int64_t prompt = 0, candidates = 0, total = 0, cached = 0, thoughts = 0;
};

void fields(auto& io, json::RecordOf<Usage> auto& u) {
  io("promptTokenCount", u.prompt);
  io("candidatesTokenCount", u.candidates);
  io("totalTokenCount", u.total);
  io("cachedContentTokenCount", u.cached);
  io("thoughtsTokenCount", u.thoughts);
}

// The members read of a geminiGenerateContentResponse.
struct FunctionCallJSON {
  std::string name;
  json::Value args;
};
struct PartJSON {
  std::string text;
  std::optional<FunctionCallJSON> functionCall;
};
struct ContentJSON {
  std::string role;
  std::vector<PartJSON> parts;
};
struct CandidateJSON {
  std::string finishReason;
  ContentJSON content;
};
struct ResponseJSON {
  std::vector<CandidateJSON> candidates;
  std::optional<Usage> usageMetadata;
};

void fields(auto& io, json::RecordOf<FunctionCallJSON> auto& r) {
  io("name", r.name);
  io("args", r.args);
}
void fields(auto& io, json::RecordOf<PartJSON> auto& r) {
  io("text", r.text);
  io("functionCall", r.functionCall);
}
void fields(auto& io, json::RecordOf<ContentJSON> auto& r) {
  io("role", r.role);
  io("parts", r.parts);
}
void fields(auto& io, json::RecordOf<CandidateJSON> auto& r) {
  io("finishReason", r.finishReason);
  io("content", r.content);
}
void fields(auto& io, json::RecordOf<ResponseJSON> auto& r) {
  io("candidates", r.candidates);
  io("usageMetadata", r.usageMetadata);
}

// The members read of a request.
struct NameJSON {
  std::string name;
};
struct FunctionResponseJSON {
  std::string name;
  json::Value response;
};
struct RequestPartJSON {
  std::string text;
  std::optional<NameJSON> functionCall;
  std::optional<FunctionResponseJSON> functionResponse;
};
struct RequestContentJSON {
  std::string role;
  std::vector<RequestPartJSON> parts;
};
struct TextJSON {
  std::string text;
};
struct SystemInstructionJSON {
  std::vector<TextJSON> parts;
};
struct GenerationConfigJSON {
  std::int64_t maxOutputTokens = 0;
};
struct RequestJSON {
  std::vector<RequestContentJSON> contents;
  SystemInstructionJSON system_instruction;
  GenerationConfigJSON generationConfig;
  json::Value tools;
};

void fields(auto& io, json::RecordOf<NameJSON> auto& r) { io("name", r.name); }
void fields(auto& io, json::RecordOf<FunctionResponseJSON> auto& r) {
  io("name", r.name);
  io("response", r.response);
}
void fields(auto& io, json::RecordOf<RequestPartJSON> auto& r) {
  io("text", r.text);
  io("functionCall", r.functionCall);
  io("functionResponse", r.functionResponse);
}
void fields(auto& io, json::RecordOf<RequestContentJSON> auto& r) {
  io("role", r.role);
  io("parts", r.parts);
}
void fields(auto& io, json::RecordOf<TextJSON> auto& r) { io("text", r.text); }
void fields(auto& io, json::RecordOf<SystemInstructionJSON> auto& r) { io("parts", r.parts); }
void fields(auto& io, json::RecordOf<GenerationConfigJSON> auto& r) { io("maxOutputTokens", r.maxOutputTokens); }
void fields(auto& io, json::RecordOf<RequestJSON> auto& r) {
  io("contents", r.contents);
  io("system_instruction", r.system_instruction);
  io("generationConfig", r.generationConfig);
  io("tools", r.tools, json::kArrayOnly);
}

// A generateContent answer, of which the first candidate's parts and the
// usage are kept.
struct GenerateContentResponse {
  bool has_candidate = false;
  std::vector<Part> parts;
  std::optional<Usage> usage;
};

Result<GenerateContentResponse> decode_response(std::string_view text) {
  auto doc = parseBodyJSON(text);
  if (!doc) return fail(doc.error());
  auto resp = json::read_fields<ResponseJSON>(*doc, "", json::Mode::Lenient);
  if (!resp) return fail(resp.error());
  GenerateContentResponse out;
  out.has_candidate = !resp->candidates.empty();
  out.usage = resp->usageMetadata;
  if (!out.has_candidate) return out;
  const auto& parts = resp->candidates.front().content.parts;
  for (std::size_t pi = 0; pi < parts.size(); ++pi) {
    Part p{parts[pi].text, std::nullopt};
    if (const auto& fc = parts[pi].functionCall) {
      FunctionCall call{fc->name, {}};
      // Args as sent, compacted; the parsed value stands in when the text
      // cannot be scanned.
      auto raw = raw_at(text, {key("candidates"), at(0), key("content"), key("parts"), at(pi), key("functionCall"),
                               key("args")});
      call.args = raw && !is_null_raw(raw) ? json::Writer().raw(*raw).take() : json::dump(fc->args);
      p.call = std::move(call);
    }
    out.parts.push_back(std::move(p));
  }
  return out;
}

struct RequestInfo {
  bool subagent = false;
  std::string model;
};

class GeminiAdapter final : public Adapter {
 public:
  explicit GeminiAdapter(const AdapterContext& ctx)
      : Adapter(ctx), target_(ctx.target.empty() ? std::string(kGeminiAPIOrigin) : ctx.target) {}

  Task<void> HandleRequest(ResponseWriter& w, Request& r) override {
    Log().debug("gemini: request", {{"method", r.Method}, {"path", r.Path}, {"remote", r.RemoteAddr}});
    if (r.Path.starts_with(kModelsPrefix)) {
      co_await handleModels(w, r);
    } else {
      co_await PassThrough(w, r);
    }
  }

  Task<void> ReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body) override {
    const RequestInfo no_request;
    co_await handleStreamingResponse(ctx, w, body, no_request);
  }

 protected:
  std::string LogPrefix() const override { return std::string(kProducer); }
  void SetHeaders(Headers& h) const override { setGeminiHeaders(h); }
  // A pass-through that succeeds leaves no record.
  void AdjustPassThrough(PassThroughOptions& o) const override { o.logging = PassThroughOptions::Logging::kFailuresOnly; }

 private:
  void setGeminiHeaders(Headers& h) const {
    if (!ctx().api_key.empty()) h.Set("x-goog-api-key", ctx().api_key);
    if (!h.Has("Content-Type")) h.Set("Content-Type", "application/json");
  }

  void emit(std::string_view kind, std::string content, std::optional<EventMetadata> md = std::nullopt) {
    AIEvent ev = makeEvent(kind, std::move(content), std::move(md));
    EventSink::Stamp(ev, kAgentType);
    Log().debug("gemini: emitting event", {{"kind", ev.EventKind}, {"content_len", ev.Content.size()}});
    ctx().events->Offer(std::move(ev), kProducer);
  }

  EmitError emitError() {
    return [this](std::string content) { emit(kEventError, std::move(content)); };
  }

  void emitToolUse(const FunctionCall& call, bool subagent) {
    EventMetadata md{{"tool_name", call.name}};
    if (subagent) md["subagent"] = true;
    emit(kEventToolUse, call.args, std::move(md));
  }

  Task<void> handleModels(ResponseWriter& w, Request& r);
  RequestInfo emitRequestEvents(std::string_view body, std::string_view path);
  Task<void> handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body, const RequestInfo& info);
  void emitAnswerEvents(const std::string& raw, const RequestInfo& info);
  static ExchangePolicy exchangePolicy();

  std::string target_;
};

ExchangePolicy GeminiAdapter::exchangePolicy() {
  ExchangePolicy p;
  p.log_prefix = "gemini: ";
  p.cancel = CancelRule::kAgentOrStopped;
  p.error_answer_log = "gemini: upstream error response";
  return p;
}

Task<void> GeminiAdapter::handleModels(ResponseWriter& w, Request& r) {
  Log().debug("gemini: intercepted request", {{"method", r.Method}, {"path", r.Path}, {"remote", r.RemoteAddr}});
  RequestInfo info;
  const bool stream = r.Path.find(":streamGenerateContent") != std::string::npos;
  ExchangeHooks hooks;
  hooks.request_events = [this, &info, &r](AgentBody& body) {
    info = body.whole ? emitRequestEvents(body.bytes, r.Path) : RequestInfo{};
  };
  hooks.upstream_url = [this, &r](ResponseWriter&) -> std::optional<std::string> {
    return upstreamURL(target_, r.RawPath, r.RawQuery);
  };
  hooks.prepare = [this, &info, stream](UpstreamRequest& req) {
    setGeminiHeaders(req.Header);
    Log().debug("gemini: forwarding to upstream",
                {{"url", redactURL(req.URL)}, {"stream", stream}, {"subagent", info.subagent}});
  };
  hooks.answer_streams = [stream](const UpstreamResponse& up, bool event_stream) {
    std::string content_type = up.Header.Get("Content-Type");
    Log().debug("gemini: upstream response",
                {{"status", up.StatusCode}, {"content_type", content_type}, {"streaming", stream}});
    return stream && event_stream;
  };
  hooks.read_stream = [this, &info](const Context& c, ResponseWriter& aw, BodyReader& body) {
    return handleStreamingResponse(c, aw, body, info);
  };
  hooks.whole_answer = [this, &info](const std::string& raw) { emitAnswerEvents(raw, info); };
  hooks.emit_error = emitError();
  hooks.error_answer = [this](int status, const std::string&, std::string content) {
    emit(kEventError, std::move(content), EventMetadata{{"status_code", intValue(status)}});
  };
  const ExchangePolicy policy = exchangePolicy();
  co_await runAdapterExchange(w, r, *ctx().client, policy, hooks);
}

RequestInfo GeminiAdapter::emitRequestEvents(std::string_view body, std::string_view path) {
  auto doc = parseBodyJSON(body);
  auto request = doc ? json::read_fields<RequestJSON>(*doc, "", json::Mode::Lenient) : fail(doc.error());
  if (!request) {
    Log().error("gemini: failed to parse request body", {{"error", request.error()}});
    return {};
  }
  const std::vector<RequestContentJSON>& contents = request->contents;
  std::int64_t system_len = 0;
  for (const auto& part : request->system_instruction.parts) system_len += static_cast<std::int64_t>(part.text.size());
  const std::int64_t max_tokens = request->generationConfig.maxOutputTokens;

  RequestInfo info;
  info.model = extractModelFromPath(path);
  if (isGeminiSubagentModel(info.model)) {
    info.subagent = true;
  } else {
    std::string main = ctx().session->updateMainModelByTier(info.model, geminiModelTier);
    info.subagent = !main.empty() && main != info.model;
  }

  EventMetadata md{{"model", info.model}};
  if (max_tokens > 0) md["max_tokens"] = intValue(max_tokens);
  if (info.subagent) md["subagent"] = true;
  if (system_len > 0) md["system_prompt_length"] = intValue(system_len);

  std::size_t chosen = contents.size();
  for (std::size_t i = contents.size(); i-- > 0;) {
    if (contents[i].role == "user") {
      chosen = i;
      break;
    }
  }
  if (chosen == contents.size()) return info;
  const RequestContentJSON& c = contents[chosen];
  std::vector<std::string> texts;
  for (const auto& part : c.parts) {
    if (!part.text.empty()) texts.push_back(part.text);
  }
  std::string text = joinTexts(texts, "\n");
  bool automated = std::any_of(c.parts.begin(), c.parts.end(), [](const auto& p) { return p.functionResponse.has_value(); });
  if (automated) md["automated"] = true;
  Log().debug("gemini: extracted user_message", {{"len", text.size()},
                                                  {"model", info.model},
                                                  {"messages_count", contents.size()},
                                                  {"automated", automated},
                                                  {"subagent", info.subagent}});
  emit(kEventUserMessage, std::move(text), std::move(md));

  for (std::size_t pi = 0; pi < c.parts.size(); ++pi) {
    const auto& fr = c.parts[pi].functionResponse;
    if (!fr) continue;
    // The response exactly as the agent sent it.
    auto raw = raw_at(body, {key("contents"), at(chosen), key("parts"), at(pi), key("functionResponse"),
                             key("response")});
    std::string content;
    if (raw) {
      content = std::string(*raw);
    } else if (!fr->response.is_null()) {
      content = json::dump(fr->response);
    }
    EventMetadata tmd{{"tool_name", fr->name}};
    if (info.subagent) tmd["subagent"] = true;
    emit(kEventToolResult, std::move(content), std::move(tmd));
  }
  return info;
}

Task<void> GeminiAdapter::handleStreamingResponse(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                                  const RequestInfo& info) {
  std::string text;
  Usage usage;
  std::int64_t lines = 0, data_lines = 0, emitted = 0;

  // Each line reaches the agent before it is read here.
  const std::function<RelayNext(const std::string&)> on_line = [&](const std::string& line) {
    ++lines;
    auto data = eventStreamData(line, DataSpace::kRequired);
    if (!data) return RelayNext::kContinue;
    ++data_lines;
    std::string_view payload = *data;
    if (payload.empty() || payload.front() != '{') return RelayNext::kContinue;
    auto chunk = decode_response(payload);
    if (!chunk) {
      Log().warn("gemini: SSE JSON parse error", {{"error", chunk.error()}, {"data", truncate(payload, 200)}});
      return RelayNext::kContinue;
    }
    for (const auto& p : chunk->parts) {
      text += p.text;
      if (p.call) {
        emitToolUse(*p.call, info.subagent);
        ++emitted;
      }
    }
    if (chunk->usage) {
      // The last figure above zero wins.
      if (chunk->usage->prompt >= 1) usage.prompt = chunk->usage->prompt;
      if (chunk->usage->candidates >= 1) usage.candidates = chunk->usage->candidates;
      if (chunk->usage->cached >= 1) usage.cached = chunk->usage->cached;
      if (chunk->usage->thoughts >= 1) usage.thoughts = chunk->usage->thoughts;
    }
    return RelayNext::kContinue;
  };
  const std::function<void()> on_end = [&] {
    // No closing event in this format: whatever arrived is the answer.
    if (!text.empty() || usage.prompt > 0 || usage.candidates > 0) {
      EventMetadata md;
      if (!info.model.empty()) md["model"] = info.model;
      if (usage.prompt > 0) md["input_tokens"] = intValue(usage.prompt);
      if (usage.candidates > 0) md["output_tokens"] = intValue(usage.candidates);
      if (usage.cached > 0) md["cached_input_tokens"] = intValue(usage.cached);
      if (usage.thoughts > 0) md["reasoning_tokens"] = intValue(usage.thoughts);
      if (info.subagent) md["subagent"] = true;
      emit(kEventAssistantMessage, text, std::move(md));
      ++emitted;
    }
    Log().debug("gemini: SSE stream ended", {{"lines", lines},
                                              {"data_lines", data_lines},
                                              {"events_emitted", emitted},
                                              {"input_present", usage.prompt > 0},
                                              {"cached_input_present", usage.cached > 0},
                                              {"output_present", usage.candidates > 0},
                                              {"reasoning_present", usage.thoughts > 0}});
  };
  const EmitError on_error = emitError();
  co_await relayAndReadEventStream(ctx, w, body, on_line, on_end, "gemini: ", on_error);
}

void GeminiAdapter::emitAnswerEvents(const std::string& raw, const RequestInfo& info) {
  auto resp = decode_response(gunzipForReading(raw));
  if (!resp) {
    Log().error("gemini: failed to parse response JSON", {{"error", resp.error()}});
    return;
  }
  EventMetadata md;
  if (!info.model.empty()) md["model"] = info.model;
  if (resp->usage) {
    const Usage& u = *resp->usage;
    md["input_tokens"] = intValue(u.prompt);
    md["output_tokens"] = intValue(u.candidates);
    if (u.cached > 0) md["cached_input_tokens"] = intValue(u.cached);
    if (u.thoughts > 0) md["reasoning_tokens"] = intValue(u.thoughts);
    Log().debug("gemini: usage fields", {{"input_present", u.prompt > 0},
                                         {"cached_input_present", u.cached > 0},
                                         {"output_present", u.candidates > 0},
                                         {"reasoning_present", u.thoughts > 0}});
  }
  if (info.subagent) md["subagent"] = true;

  std::vector<std::string> texts;
  for (const auto& p : resp->parts) {
    if (!p.text.empty()) texts.push_back(p.text);
    if (p.call) emitToolUse(*p.call, info.subagent);
  }
  bool counted = resp->usage && (resp->usage->prompt > 0 || resp->usage->candidates > 0);
  if (texts.empty() && !counted) return;
  emit(kEventAssistantMessage, joinTexts(texts, "\n"), std::move(md));
}

}  // namespace

std::string extractModelFromPath(std::string_view path) {
  auto at_models = path.find("models/");
  if (at_models == std::string_view::npos) return {};
  std::string_view rest = path.substr(at_models + 7);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) return std::string(rest.substr(0, colon));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

int geminiModelTier(std::string_view model) {
  if (model.empty()) return 0;
  if (model.find("flash") != std::string_view::npos) return 1;
  if (model.find("pro") != std::string_view::npos) return 2;
  if (model.find("ultra") != std::string_view::npos) return 3;
  return 1;
}

bool isGeminiSubagentModel(std::string_view model) { return model.find("flash") != std::string_view::npos; }

AdapterFactory GeminiAdapterFactory() {
  return {"gemini",
          [](const AdapterContext& ctx) -> std::unique_ptr<Adapter> { return std::make_unique<GeminiAdapter>(ctx); }};
}

}  // namespace brelvox::proxy
