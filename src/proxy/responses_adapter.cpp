#include "proxy/responses_adapter.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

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
constexpr std::size_t kPeekBytes = 6;

using json::ObjectReader;

// A body whose first bytes were read ahead to look at them.
class PeekedBody final : public BodyReader {
 public:
  explicit PeekedBody(BodyReader& body) : body_(body) {}

  // Reads until n bytes are held, the body ends or a read fails.
  std::string_view Peek(std::size_t n) {
    char buf[256];
    while (head_.size() < n && !err_ && !eof_) {
      auto got = body_.Read(buf, std::min(sizeof buf, n - head_.size()));
      if (!got) {
        err_ = got.error();
      } else if (*got == 0) {
        eof_ = true;
      } else {
        head_.append(buf, *got);
      }
    }
    return head_;
  }

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (pos_ < head_.size()) {
      std::size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(dst, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (err_) return fail(*err_);
    if (eof_) return std::size_t{0};
    return body_.Read(dst, n);
  }

 private:
  BodyReader& body_;
  std::string head_;
  std::size_t pos_ = 0;
  std::optional<Error> err_;
  bool eof_ = false;
};

struct Usage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cached = 0;
  std::int64_t reasoning = 0;
};

Status read_usage(ObjectReader& o, Usage& u) {
  return getObject(o, "usage", [&](ObjectReader& ur) -> Status {
    if (auto st = ur.get("input_tokens", u.input); !st) return st;
    if (auto st = ur.get("output_tokens", u.output); !st) return st;
    if (auto st = getObject(ur, "input_tokens_details",
                             [&](ObjectReader& d) { return d.get("cached_tokens", u.cached); });
        !st)
      return st;
    return getObject(ur, "output_tokens_details", [&](ObjectReader& d) { return d.get("reasoning_tokens", u.reasoning); });
  });
}

Status read_effort(ObjectReader& o, std::string& effort) {
  return getObject(o, "reasoning", [&](ObjectReader& r) { return r.get("effort", effort); });
}

void log_usage_fields(const Usage& u, const EffortChoice& effort) {
  Log().debug("openai usage fields", {{"input_present", u.input > 0},
                                      {"cached_input_present", u.cached > 0},
                                      {"output_present", u.output > 0},
                                      {"reasoning_present", u.reasoning > 0},
                                      {"effective_effort_present", !effort.effort.empty()},
                                      {"effort_source", effort.source}});
}

void add_usage(EventMetadata& md, const Usage& u) {
  if (u.input > 0) md["input_tokens"] = intValue(u.input);
  if (u.output > 0) md["output_tokens"] = intValue(u.output);
  if (u.cached > 0) md["cached_input_tokens"] = intValue(u.cached);
  if (u.reasoning > 0) md["reasoning_tokens"] = intValue(u.reasoning);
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

  void HandleRequest(ResponseWriter& w, Request& r) override {
    Log().debug("openai: request", {{"method", r.Method}, {"path", r.Path}, {"remote", r.RemoteAddr}});
    if (isOpenAIResponsesPath(r.Path)) {
      handleResponses(w, r);
    } else {
      PassThrough(w, r);
    }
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

  void handleResponses(ResponseWriter& w, Request& r);
  RequestInfo emitRequestEvents(std::string_view body);
  void handleStreamingResponse(Request& r, ResponseWriter& w, BodyReader& body, const std::string& requested_effort);
  void handleNonStreamingResponse(ResponseWriter& w, BodyReader& body, const std::string& requested_effort);

  std::string target_;
  std::mutex mu_;  // guards the two below
  std::array<unsigned char, SHA256_DIGEST_LENGTH> last_user_msg_hash_{};
  std::set<std::string, std::less<>> emitted_tool_results_;
};

void ResponsesAdapter::handleResponses(ResponseWriter& w, Request& r) {
  Log().debug("openai responses request", {{"method", r.Method}, {"path", r.Path}});
  if (!requirePost(w, r)) return;
  auto read = readRequestBody(w, r, "openai: ");
  if (!read) return;
  std::string body = std::move(*read);
  bool decoded = false;
  if (std::string encoding = r.Header.Get("Content-Encoding"); !encoding.empty()) {
    auto d = decodeContentEncoding(body, encoding);
    if (d.decoded) {
      Log().debug("openai: decompressed request body",
                  {{"encoding", encoding}, {"original", body.size()}, {"decompressed", d.bytes.size()}});
      body = std::move(d.bytes);
      decoded = true;
    } else {
      Log().warn("openai: failed to decompress request body", {{"encoding", encoding}, {"len", body.size()}});
    }
  }

  RequestInfo info = emitRequestEvents(body);

  auto route = responsesUpstream(target_, r.RawPath, r.RawQuery, r.Header.Get("Authorization"));
  if (!route) {
    Log().error("openai: failed to parse target URL", {{"error", route.error()}});
    WriteError(w, 502, "invalid target URL");
    return;
  }
  if (route->subscription) Log().debug("openai: subscription token detected, routing to chatgpt backend");
  if (!upstreamURLUsable(w, route->url, "openai: ")) return;

  // A body that stays encoded keeps the header that says how.
  UpstreamRequest req = upstreamPost(r, route->url, std::move(body), decoded);
  setOpenAIHeaders(req.Header);

  std::string auth = req.Header.Get("Authorization");
  std::string auth_type;
  if (!auth.empty()) {
    auto sp = auth.find(' ');
    auth_type = (sp == std::string::npos || sp == 0) ? "opaque" : auth.substr(0, sp);
  }
  Log().info("openai forwarding to upstream", {{"url", redactURL(route->url)},
                                               {"stream", info.stream},
                                               {"has_auth", !auth.empty()},
                                               {"auth_type", auth_type},
                                               {"proxy_api_key_set", false}});

  auto resp = sendUpstream(*ctx().client, std::move(req), w, r, CancelRule::kAgentOrStopped, "openai ", emitError());
  if (!resp) return;
  UpstreamResponse& up = *resp;

  if (up.StatusCode >= 200 && up.StatusCode <= 299) {
    std::string content_type = up.Header.Get("Content-Type");
    PeekedBody peeked(up.Body());
    bool sse = content_type.find("text/event-stream") != std::string::npos;
    if (!sse) {
      auto head = peeked.Peek(kPeekBytes);
      sse = head.size() >= kPeekBytes && (head.starts_with("event:") || head.starts_with("data:"));
    }
    Log().debug("openai upstream response", {{"status", up.StatusCode},
                                             {"content_type", content_type},
                                             {"request_stream", info.stream},
                                             {"response_sse", sse}});
    if (sse && isEncodedBody(up.Header)) {
      Log().debug("openai: encoded event stream relayed unread",
                  {{"encoding", up.Header.Get("Content-Encoding")}});
      relayRaw(w, peeked);
    } else if (sse) {
      handleStreamingResponse(r, w, peeked, info.effort);
    } else {
      handleNonStreamingResponse(w, peeked, info.effort);
    }
    return;
  }

  std::string err_body;
  Status st = readBodyKeepingPartial(up.Body(), err_body);
  Log().warn("openai upstream error", {{"status", up.StatusCode}, {"body", truncate(err_body, 500)}});
  EventMetadata md{{"status_code", intValue(up.StatusCode)}};
  // The explanation is read from the body as the agent gets it; a compressed
  // copy is decoded for reading only.
  if (auto msg = openaiErrorToUserMessage(up.StatusCode, gunzipForReading(err_body)); !msg.empty()) {
    md["user_message"] = msg;
  }
  emit(kEventError, err_body, std::move(md));
  (void)w.Write(err_body);
  // A body cut short is not passed off as whole.
  if (!st) w.Abort();
}

RequestInfo ResponsesAdapter::emitRequestEvents(std::string_view body) {
  std::string model, instructions, effort;
  bool stream = false;
  const json::Value* input = nullptr;
  auto doc = parseBodyJSON(body);
  Status st = doc ? Status{} : fail(doc.error());
  if (st) {
    auto o = ObjectReader::open(*doc);
    st = o ? Status{} : fail(o.error());
    if (st) st = o->get("model", model);
    if (st) st = o->get("stream", stream);
    if (st) st = o->get("instructions", instructions);
    if (st) input = o->find("input");
    if (st) st = read_effort(*o, effort);
  }
  if (!st) {
    Log().debug("openai: skipping non-JSON request body", {{"error", st.error()}, {"body_len", body.size()}});
    return {};
  }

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

void ResponsesAdapter::handleStreamingResponse(Request& r, ResponseWriter& w, BodyReader& body,
                                               const std::string& requested_effort) {
  std::string text, model, effective_effort, event_name;
  Usage usage;
  std::map<std::int64_t, FuncCall> calls;
  std::int64_t lines = 0, emitted = 0;

  // Each line reaches the agent before it is read here.
  Status relayed = relayEventStream(w, body, [&](const std::string& line) {
    ++lines;
    if (line.starts_with("event: ")) {
      event_name = line.substr(7);
      return RelayNext::kContinue;
    }
    if (!line.starts_with("data: ")) return RelayNext::kContinue;
    std::string_view payload = std::string_view(line).substr(6);
    if (payload.empty() || payload.front() != '{') return RelayNext::kContinue;

    auto doc = parseBodyJSON(payload);
    std::string type;
    std::optional<ObjectReader> top;
    Status st = doc ? Status{} : fail(doc.error());
    if (st) {
      auto o = ObjectReader::open(*doc);
      st = o ? Status{} : fail(o.error());
      if (st) {
        top.emplace(*o);
        st = top->get("type", type);
      }
    }
    if (!st) {
      Log().warn("openai SSE parse error", {{"error", st.error()}, {"data", truncate(payload, 200)}});
      return RelayNext::kContinue;
    }
    if (type.empty()) type = event_name;
    Log().debug("openai SSE event", {{"type", type}});
    ObjectReader& o = *top;

    if (type == "response.created" || type == "response.in_progress") {
      std::string m;
      if (getObject(o, "response", [&](ObjectReader& resp) { return resp.get("model", m); }) && !m.empty()) {
        model = m;
        Log().debug("openai model detected", {{"model", model}});
      }
    } else if (type == "response.output_text.delta") {
      std::string delta;
      if (o.get("delta", delta)) text += delta;
    } else if (type == "response.output_item.added") {
      std::int64_t index = 0;
      std::string item_type, id, name, call_id;
      Status ok = o.get("output_index", index);
      if (ok) ok = getObject(o, "item", [&](ObjectReader& it) -> Status {
        if (auto s = it.get("type", item_type); !s) return s;
        if (auto s = it.get("id", id); !s) return s;
        if (auto s = it.get("name", name); !s) return s;
        return it.get("call_id", call_id);
      });
      if (ok && item_type == "function_call") {
        FuncCall& fc = calls[index];
        fc.name = name;
        fc.id = call_id.empty() ? id : call_id;
        Log().debug("openai function_call started", {{"name", fc.name}, {"id", fc.id}});
      }
    } else if (type == "response.function_call_arguments.delta") {
      std::int64_t index = 0;
      std::string delta;
      Status ok = o.get("output_index", index);
      if (ok) ok = o.get("delta", delta);
      if (ok) calls[index].args += delta;
    } else if (type == "response.output_item.done") {
      std::int64_t index = 0;
      std::string item_type, id, name, call_id, arguments;
      Status ok = o.get("output_index", index);
      if (ok) ok = getObject(o, "item", [&](ObjectReader& it) -> Status {
        if (auto s = it.get("type", item_type); !s) return s;
        if (auto s = it.get("id", id); !s) return s;
        if (auto s = it.get("name", name); !s) return s;
        if (auto s = it.get("call_id", call_id); !s) return s;
        return it.get("arguments", arguments);
      });
      if (ok && item_type == "function_call") {
        auto it = calls.find(index);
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
      std::string m, resp_effort;
      Usage u;
      Status ok = getObject(o, "response", [&](ObjectReader& resp) -> Status {
        if (auto s = resp.get("model", m); !s) return s;
        if (auto s = read_usage(resp, u); !s) return s;
        return read_effort(resp, resp_effort);
      });
      EffortChoice effort{effective_effort, "none"};
      if (ok) {
        if (!m.empty()) model = m;
        usage = u;
        effort = preferredOpenAIEffort(resp_effort, requested_effort);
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
      std::string message, code;
      Status ok = getObject(o, "response", [&](ObjectReader& resp) {
        return getObject(resp, "error", [&](ObjectReader& e) -> Status {
          if (auto s = e.get("message", message); !s) return s;
          return e.get("code", code);
        });
      });
      if (ok) {
        if (message.empty()) message = "response failed";
        Log().warn("openai response failed", {{"error", message}, {"code", code}});
        emit(kEventError, message, EventMetadata{{"error_code", code}});
      }
    }
    return RelayNext::kContinue;
  });
  std::optional<Error> read_err;
  if (!relayed) read_err = relayed.error();

  Log().debug("openai SSE stream ended", {{"lines", lines}, {"events_emitted", emitted}});
  if (read_err) endBrokenStream(r.Ctx(), w, *read_err, "openai ", emitError());
}

void ResponsesAdapter::handleNonStreamingResponse(ResponseWriter& w, BodyReader& body,
                                                  const std::string& requested_effort) {
  auto read = readWholeAnswer(w, body, "openai: ", emitError());
  if (!read) return;
  (void)w.Write(*read);

  std::string data = gunzipForReading(*read);
  std::string model, status, resp_effort, output_text;
  Usage usage;
  struct Item {
    std::string type, id, name, call_id, arguments;
    std::vector<std::pair<std::string, std::string>> content;  // (type, text)
  };
  std::vector<Item> items;
  auto doc = parseBodyJSON(data);
  Status st = doc ? Status{} : fail(doc.error());
  if (st) {
    auto o = ObjectReader::open(*doc);
    st = o ? Status{} : fail(o.error());
    if (st) st = o->get("model", model);
    if (st) st = o->get("status", status);
    if (st) st = read_usage(*o, usage);
    if (st) st = read_effort(*o, resp_effort);
    if (st) st = getObjectList(*o, "output", [&](ObjectReader& it) -> Status {
      Item item;
      if (auto s = it.get("type", item.type); !s) return s;
      if (auto s = it.get("id", item.id); !s) return s;
      if (auto s = it.get("name", item.name); !s) return s;
      if (auto s = it.get("call_id", item.call_id); !s) return s;
      if (auto s = it.get("arguments", item.arguments); !s) return s;
      if (auto s = getObjectList(it, "content", [&](ObjectReader& part) -> Status {
            std::string type, text;
            if (auto s2 = part.get("type", type); !s2) return s2;
            if (auto s2 = part.get("text", text); !s2) return s2;
            item.content.emplace_back(std::move(type), std::move(text));
            return {};
          });
          !s)
        return s;
      items.push_back(std::move(item));
      return {};
    });
    if (st) st = o->get("output_text", output_text);
  }
  if (!st) {
    Log().error("openai: failed to parse response JSON", {{"error", st.error()}});
    return;
  }

  EventMetadata md{{"model", model}};
  add_usage(md, usage);
  EffortChoice effort = preferredOpenAIEffort(resp_effort, requested_effort);
  if (!effort.effort.empty()) md["effective_effort"] = effort.effort;
  log_usage_fields(usage, effort);

  std::vector<std::string> parts;
  for (auto& item : items) {
    if (item.type == "message") {
      for (auto& [type, text] : item.content) {
        if (type == "output_text" && !text.empty()) parts.push_back(text);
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
  std::string message;
  auto doc = parseBodyJSON(body);
  if (!doc) return {};
  auto o = ObjectReader::open(*doc);
  if (!o) return {};
  if (!getObject(*o, "error", [&](ObjectReader& e) { return e.get("message", message); })) return {};
  if (message.empty()) return {};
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
