#include "taskgen/chat_client.h"

#include <utility>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/saturating.h"
#include "base/text.h"
#include "taskgen/attempt_context.h"
#include "taskgen/provider_error.h"
#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {

namespace {

constexpr int kMaxJSONAttempts = 3;
constexpr std::string_view kDefaultModel = "gpt-4o";

enum class Format { None, JSONObject, JSONSchema };

struct ChatRequest {
  Format format = Format::None;
  std::string_view schemaName;
  std::string_view schema;
  std::int64_t maxCompletionTokens = 0;  // sent when positive
  std::string reasoningEffort;           // sent when not empty
};

std::string encodeRequest(const std::string& model, std::string_view system, std::string_view user,
                          const ChatRequest& r) {
  json::Writer w;
  w.begin_object();
  w.member("model", model);
  w.key("messages").begin_array();
  w.begin_object().member("role", "system").member("content", system).end_object();
  w.begin_object().member("role", "user").member("content", user).end_object();
  w.end_array();
  if (r.format == Format::JSONObject) {
    w.key("response_format").begin_object().member("type", "json_object").end_object();
  } else if (r.format == Format::JSONSchema) {
    w.key("response_format").begin_object().member("type", "json_schema");
    w.key("json_schema").begin_object().member("name", r.schemaName).member("strict", true);
    w.key("schema").raw(r.schema);
    w.end_object().end_object();
  }
  if (r.maxCompletionTokens > 0) w.member("max_completion_tokens", r.maxCompletionTokens);
  if (!r.reasoningEffort.empty()) w.member("reasoning_effort", r.reasoningEffort);
  w.end_object();
  return w.take();
}

// Whether text is one JSON value, checked without building it: a model's
// answer may be as large as the response cap.
bool validJSON(std::string_view text) { return text.size() <= kMaxChatResponseBytes && json::valid_value(text); }

ChatResult failed(brelvox::Error err) {
  ChatResult r;
  r.error = std::move(err);
  return r;
}

// The members of an answer that matter, read with the decoding rules: a
// member of the wrong type anywhere fails the whole answer.
struct ChatResponse {
  bool hasChoices = false;
  std::string content;  // of the first choice
  std::string refusal;  // of the first choice; empty when unreadable
  bool hasUsage = false;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::string promptTokensDetails;  // raw JSON, empty when absent
  bool hasError = false;
};

// An answer is read from its text without building a document of it: only
// the members below are taken, each where it stands, and everything else
// (however large) is only stepped over. So one answer costs about its own
// size, whatever it holds.
using Members = std::vector<std::optional<std::string_view>>;

Result<Members> membersOf(std::string_view text, std::initializer_list<std::string_view> names, std::string_view path) {
  return json::find_members(text, std::span<const std::string_view>(names.begin(), names.size()), path,
                            kMaxChatResponseBytes);
}

// A member that should be a scalar: a container there is only its type, so
// its contents are never built.
Result<json::Value> scalarAt(std::string_view raw) {
  if (raw.starts_with('{')) return json::Value::object();
  if (raw.starts_with('[')) return json::Value::array();
  return json::parse(raw, kMaxChatResponseBytes);
}

Status readString(const std::optional<std::string_view>& raw, const std::string& path, std::string& out) {
  if (!raw) return {};
  auto v = scalarAt(*raw);
  if (!v) return fail(v.error());
  auto s = json::as_string(*v, path);
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

Status readInt(const std::optional<std::string_view>& raw, const std::string& path, std::int64_t& out) {
  if (!raw) return {};
  auto v = scalarAt(*raw);
  if (!v) return fail(v.error());
  auto n = json::as_int64(*v, path);
  if (!n) return fail(n.error());
  out = *n;
  return {};
}

std::string memberPath(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

// One choice: its message's content must be a text; the first choice's
// content and refusal are kept.
Status readChoice(std::string_view raw, const std::string& path, bool first, ChatResponse& out) {
  auto choice = membersOf(raw, {"message"}, path);
  if (!choice) return fail(choice.error());
  const auto& message = (*choice)[0];
  if (!message) return {};
  const std::string mpath = memberPath(path, "message");
  auto msg = membersOf(*message, {"content", "refusal"}, mpath);
  if (!msg) return fail(msg.error());
  std::string content;
  BRELVOX_TRY(readString((*msg)[0], memberPath(mpath, "content"), content));
  if (first) {
    out.content = std::move(content);
    // A refusal that does not read counts as none.
    if (!readString((*msg)[1], memberPath(mpath, "refusal"), out.refusal)) out.refusal.clear();
  }
  return {};
}

Result<ChatResponse> decodeResponse(std::string_view body) {
  if (body.size() > kMaxChatResponseBytes) {
    return failf("JSON document of {} bytes exceeds the limit of {} bytes", body.size(), kMaxChatResponseBytes);
  }
  if (!json::valid_value(body)) return failf("the response body is not one JSON value");
  ChatResponse out;
  auto top = membersOf(body, {"choices", "usage", "error"}, "");
  if (!top) return fail(top.error());
  if (const auto& choices = (*top)[0]) {
    if (!choices->starts_with('[')) return fail(json::read_error("choices", "expected array"));
    std::size_t i = 0;
    BRELVOX_TRY(json::for_each_element(
        *choices,
        [&](std::string_view raw) -> Status {
          const bool first = i == 0;
          return readChoice(raw, json::index_path("choices", i++), first, out);
        },
        kMaxChatResponseBytes));
    out.hasChoices = i > 0;
  }
  if (const auto& usage = (*top)[1]) {
    auto u = membersOf(*usage, {"prompt_tokens", "completion_tokens", "total_tokens", "prompt_tokens_details"},
                       "usage");
    if (!u) return fail(u.error());
    std::int64_t total = 0;
    BRELVOX_TRY(readInt((*u)[0], "usage.prompt_tokens", out.promptTokens));
    BRELVOX_TRY(readInt((*u)[1], "usage.completion_tokens", out.completionTokens));
    BRELVOX_TRY(readInt((*u)[2], "usage.total_tokens", total));
    if ((*u)[3]) out.promptTokensDetails = std::string(*(*u)[3]);
    out.hasUsage = true;
  }
  if (const auto& error = (*top)[2]) {
    auto e = membersOf(*error, {"message"}, "error");
    if (!e) return fail(e.error());
    std::string message;  // read for its type only: never kept nor shown
    BRELVOX_TRY(readString((*e)[0], "error.message", message));
    out.hasError = true;
  }
  return out;
}

}  // namespace

std::string jsonReasoningEffort(std::string_view model) {
  std::string m = to_lower_ascii(trim_space(model));
  if (m == "gpt-5" || m.starts_with("gpt-5-")) return "minimal";
  if (m.starts_with("gpt-5.")) return "low";
  return {};
}

CachedPromptTokens parseCachedPromptTokens(std::string_view raw, std::int64_t promptTokens) {
  std::string_view text = trim_space(raw);
  if (text.empty() || text == "null") return {0, true};
  auto details = membersOf(text, {"cached_tokens"}, "prompt_tokens_details");
  if (!details) return {0, false};
  std::optional<std::int64_t> cached;
  if ((*details)[0]) {
    std::int64_t n = 0;
    if (!readInt((*details)[0], "prompt_tokens_details.cached_tokens", n)) return {0, false};
    cached = n;
  }
  if (!cached) return {0, true};
  if (*cached < 0 || *cached > promptTokens) return {0, false};
  return {*cached, true};
}

Result<Client> NewClientWithBaseURL(std::string_view apiKey, std::string_view model, std::string_view baseURL) {
  auto endpoint = normalizePluralProviderURL(baseURL);
  if (!endpoint) return fail(endpoint.error());
  Client c;
  c.apiKey_ = std::string(apiKey);
  c.model_ = model.empty() ? std::string(kDefaultModel) : std::string(model);
  c.provider_ = "openai";
  c.baseURL_ = std::move(endpoint->baseURL);
  c.httpClient_ = std::make_shared<HttpConnectionPool>();
  return c;
}

Result<Client> OpenAIProvider::NewClient() const {
  auto c = NewClientWithBaseURL(apiKey_, model_, baseURL_);
  if (!c) return fail(c.error());
  c->provider_ = name_;
  return c;
}

ChatResult Client::doRequestWithUsage(const Context& ctx, const std::string& body) const {
  auto [requestCtx, cancel, state] = providerRequestContext(ctx);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  // A control character in the key would write headers of its own.
  if (has_ascii_control(apiKey_)) {
    return failed(newProviderError("response_envelope", "create request",
                                   brelvox::Error("API key contains a control character")));
  }
  HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/chat/completions";
  req.headers.emplace_back("Content-Type", "application/json");
  if (!apiKey_.empty()) req.headers.emplace_back("Authorization", "Bearer " + apiKey_);
  req.body = body;
  req.accept_gzip = true;
  req.max_response_bytes = kMaxChatResponseBytes;
  req.connections = httpClient_;
  bool headersIn = false;
  req.on_headers = [&headersIn](const HttpResponse&) -> Status {
    headersIn = true;
    return {};
  };

  auto resp = http_do(requestCtx, req);
  if (!resp) {
    if (providerFirstResponseTimedOut(ctx, requestCtx, state)) return failed(providerFirstResponseTimeoutError(state->timeout));
    if (headersIn) return failed(newProviderError("response_envelope", "read response", resp.error()));
    return failed(newProviderError("transport", "send request", resp.error()));
  }
  if (state) state->completed.store(true);

  if (resp->status != 200) return failed(newProviderHTTPError("chat completion HTTP response", static_cast<int>(resp->status)));

  auto decoded = decodeResponse(resp->body);
  if (!decoded) return failed(newProviderError("response_envelope", "decode response", decoded.error()));
  if (decoded->hasError) return failed(newProviderError("response_envelope", "provider error response"));
  if (!decoded->hasChoices) return failed(newProviderError("response_envelope", "chat completion response"));

  ChatResult out;
  if (decoded->hasUsage) {
    out.usageKnown = true;
    out.usage.PromptTokens = decoded->promptTokens;
    out.usage.CompletionTokens = decoded->completionTokens;
    auto cached = parseCachedPromptTokens(decoded->promptTokensDetails, decoded->promptTokens);
    out.usage.CachedPromptTokens = cached.tokens;
    if (!cached.sound) {
      out.usageKnown = false;
      log().warn("provider cached token usage unavailable",
                 {{"provider", SafeProviderLabel(provider_)}, {"reason", "malformed_prompt_tokens_details"}});
    }
    // A negative count would grow a budget it is taken from.
    if (out.usage.PromptTokens < 0 || out.usage.CompletionTokens < 0) {
      out.usageKnown = false;
      if (out.usage.PromptTokens < 0) out.usage.PromptTokens = 0;
      if (out.usage.CompletionTokens < 0) out.usage.CompletionTokens = 0;
      log().warn("provider token usage unavailable",
                 {{"provider", SafeProviderLabel(provider_)}, {"reason", "negative_token_count"}});
    }
  }
  if (!decoded->refusal.empty()) {
    out.error = newProviderError("refusal", "chat completion refusal");
    return out;
  }
  if (trim_space(decoded->content).empty()) {
    out.error = newProviderError("empty_response", "chat completion message");
    return out;
  }
  out.content = std::move(decoded->content);
  return out;
}

ChatResult Client::ChatJSONOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                         std::int64_t maxTokens) const {
  ChatRequest r;
  r.format = Format::JSONObject;
  r.maxCompletionTokens = maxTokens;
  r.reasoningEffort = jsonReasoningEffort(model_);
  ChatResult out = doRequestWithUsage(ctx, encodeRequest(model_, system, user, r));
  if (out.ok() && !validJSON(out.content)) {
    out.content.clear();
    out.error = newProviderError("invalid_json", "chat completion");
  }
  return out;
}

ChatResult Client::ChatJSONSchemaOnceWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                               std::int64_t maxTokens, std::string_view name,
                                               std::string_view schema) const {
  if (trim_space(name).empty() || !validJSON(schema)) {
    return failed(newProviderError("validation", "structured output schema"));
  }
  ChatRequest r;
  r.format = Format::JSONSchema;
  r.schemaName = name;
  r.schema = schema;
  r.maxCompletionTokens = maxTokens;
  r.reasoningEffort = jsonReasoningEffort(model_);
  ChatResult out = doRequestWithUsage(ctx, encodeRequest(model_, system, user, r));
  if (out.ok() && !validJSON(out.content)) {
    out.content.clear();
    out.error = newProviderError("invalid_json", "chat completion");
  }
  return out;
}

ChatResult Client::ChatJSONWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                     std::int64_t maxTokens) const {
  ChatRequest r;
  r.format = Format::JSONObject;
  r.reasoningEffort = jsonReasoningEffort(model_);
  std::int64_t remaining = maxTokens;
  int attempts = 0;
  ChatResult total;
  total.usageKnown = true;
  std::optional<brelvox::Error> last;

  while (attempts < kMaxJSONAttempts) {
    if (maxTokens > 0) {
      if (remaining <= 0) break;
      r.maxCompletionTokens = remaining;
    }
    ChatResult one = doRequestWithUsage(ctx, encodeRequest(model_, system, user, r));
    ++attempts;
    total.usage.PromptTokens = saturating_add(total.usage.PromptTokens, one.usage.PromptTokens);
    total.usage.CachedPromptTokens = saturating_add(total.usage.CachedPromptTokens, one.usage.CachedPromptTokens);
    total.usage.CompletionTokens = saturating_add(total.usage.CompletionTokens, one.usage.CompletionTokens);
    if (!one.usageKnown) total.usageKnown = false;

    if (one.ok()) {
      if (validJSON(one.content)) {
        total.content = std::move(one.content);
        return total;
      }
      last = newProviderError("invalid_json", "chat completion");
    } else {
      last = *one.error;
      const bool permanent = ProviderErrorPermanent(*last);
      if (ctx.done() || ProviderErrorClass(*last) == "timeout" || permanent) {
        if (permanent) {
          log().warn("permanent provider failure stopped retries",
                     {{"provider", SafeProviderLabel(provider_)},
                      {"operation", ProviderErrorOperation(*last)},
                      {"status_class", ProviderErrorHTTPStatusClass(*last)},
                      {"attempt", attempts}});
        }
        break;
      }
    }
    if (remaining > 0) {
      if (!one.usageKnown || one.usage.CompletionTokens >= remaining) {
        remaining = 0;
      } else if (one.usage.CompletionTokens > 0) {
        remaining -= one.usage.CompletionTokens;
      }
    }
  }

  ProviderError pe;
  pe.Class = ProviderErrorClass(*last);
  pe.Operation = "chat completion";
  pe.Attempts = attempts;
  pe.cause = last;
  if (const auto* lastPE = last->as<ProviderError>()) {
    pe.HTTPStatusClass = lastPE->HTTPStatusClass;
    pe.Temporary = lastPE->Temporary;
  }
  total.error = pe.toError();
  return total;
}

Result<std::string> Client::ChatJSON(const Context& ctx, std::string_view system, std::string_view user) const {
  ChatResult r = ChatJSONWithUsage(ctx, system, user, 0);
  if (!r.ok()) return fail(*r.error);
  return std::move(r.content);
}

Result<std::string> Client::ChatText(const Context& ctx, std::string_view system, std::string_view user) const {
  ChatResult r = doRequestWithUsage(ctx, encodeRequest(model_, system, user, ChatRequest{}));
  if (!r.ok()) return fail(*r.error);
  return std::move(r.content);
}

}  // namespace brelvox::taskgen
