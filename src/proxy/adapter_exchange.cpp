#include "proxy/adapter_exchange.h"

#include <algorithm>
#include <memory>

#include "base/url.h"
#include "proxy/forward.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {
namespace {

// One read's worth of a body, held off the coroutine frame.
constexpr std::size_t kReadChunk = 32768;

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

}  // namespace

AIEvent makeEvent(std::string_view kind, std::string content, std::optional<EventMetadata> md) {
  AIEvent ev;
  ev.EventKind = std::string(kind);
  ev.Content = std::move(content);
  ev.Metadata = std::move(md);
  return ev;
}

bool requirePost(ResponseWriter& w, const Request& r) {
  if (r.Method == "POST") return true;
  WriteError(w, 405, "method not allowed");
  return false;
}

Task<std::optional<AgentBody>> readRequestBody(ResponseWriter& w, Request& r, std::string_view log_prefix,
                                               std::size_t max) {
  AgentBody body;
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    auto n = co_await r.Body().Read(buf.get(), kReadChunk);
    if (!n) {
      Log().error(with_prefix(log_prefix, "failed to read request body"), {{"error", n.error()}});
      WriteError(w, 502, "failed to read request body");
      co_return std::nullopt;
    }
    if (*n == 0) co_return body;
    body.bytes.append(buf.get(), *n);
    if (body.bytes.size() > max) {
      Log().warn(with_prefix(log_prefix, "request too large to read for events, relayed unread"),
                 {{"limit_bytes", static_cast<std::int64_t>(max)}});
      body.whole = false;
      co_return body;
    }
  }
}

bool upstreamURLUsable(ResponseWriter& w, std::string_view url, std::string_view log_prefix) {
  auto parsed = parse_url(url);
  if (parsed && !parsed->host.empty()) return true;
  Log().error(with_prefix(log_prefix, "failed to create upstream request"),
              {{"error", parsed ? Error("no host in URL") : parsed.error()}});
  WriteError(w, 502, "failed to create upstream request");
  return false;
}

UpstreamRequest upstreamPost(const Request& r, std::string url, std::string body, bool body_decoded) {
  UpstreamRequest req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Body = std::move(body);
  req.Ctx = r.Ctx();
  if (body_decoded) {
    copyForwardHeadersDecoded(req.Header, r.Header);
  } else {
    copyForwardHeaders(req.Header, r.Header);
  }
  return req;
}

namespace {

// The bytes already read from a body, then the rest of it.
class ResumedBody final : public BodyReader {
 public:
  ResumedBody(std::string head, BodyReader& rest) : head_(std::move(head)), rest_(rest) {}
  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override {
    if (pos_ < head_.size()) {
      std::size_t k = std::min(n, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, k, dst);
      pos_ += k;
      co_return k;
    }
    auto rest = co_await rest_.Read(dst, n);
    co_return rest;
  }

 private:
  std::string head_;
  std::size_t pos_ = 0;
  BodyReader& rest_;
};

}  // namespace

UpstreamRequest upstreamPost(Request& r, std::string url, AgentBody body) {
  if (body.whole) return upstreamPost(r, std::move(url), std::move(body.bytes));
  UpstreamRequest req = upstreamPost(r, std::move(url), std::string());
  req.BodyStreamOwner = std::make_shared<ResumedBody>(std::move(body.bytes), r.Body());
  req.BodyStream = req.BodyStreamOwner.get();
  req.ContentLength = r.ContentLength;
  return req;
}

Task<std::unique_ptr<UpstreamResponse>> sendUpstream(UpstreamClient& client, UpstreamRequest req, ResponseWriter& w,
                                                     const Request& r, CancelRule rule, std::string_view log_prefix,
                                                     const EmitError& emit_error) {
  auto resp = co_await client.Do(std::move(req));
  if (!resp) {
    bool canceled = rule == CancelRule::kAgentGone ? r.Ctx().done() : requestCanceled(r, resp.error());
    if (canceled) {
      Log().debug(with_prefix(log_prefix, "upstream request canceled"));
      co_return nullptr;
    }
    Log().error(with_prefix(log_prefix, "upstream request failed"), {{"error", resp.error()}});
    emit_error("upstream request failed: " + resp.error().text());
    WriteError(w, 502, "upstream request failed");
    co_return nullptr;
  }
  std::unique_ptr<UpstreamResponse> up = std::move(*resp);
  copyForwardHeaders(w.Header(), up->Header);
  w.WriteHeader(up->StatusCode);
  co_return up;
}

Task<std::optional<std::string>> readWholeAnswer(ResponseWriter& w, BodyReader& body, std::string_view log_prefix,
                                                 const EmitError& emit_error, std::size_t max) {
  Result<std::string> read = std::string();
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    auto n = co_await body.Read(buf.get(), kReadChunk);
    if (!n) {
      read = fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (read->size() + *n > max) {
      // Too large to hold for its events: the agent still gets it whole.
      Log().warn(with_prefix(log_prefix, "answer too large to read for events, relayed unread"),
                 {{"limit_bytes", static_cast<std::int64_t>(max)}});
      read->append(buf.get(), *n);
      buf.reset();
      std::string read_already = std::move(*read);
      co_await relayRaw(w, std::move(read_already), body);
      co_return std::nullopt;
    }
    read->append(buf.get(), *n);
  }
  if (!read) {
    Log().error(with_prefix(log_prefix, "failed to read upstream response"), {{"error", read.error()}});
    emit_error("failed to read response: " + read.error().text());
    w.Abort();
    co_return std::nullopt;
  }
  co_return std::move(*read);
}

void endBrokenStream(const Context& ctx, ResponseWriter& w, const Error& err, std::string_view log_prefix,
                     const EmitError& emit_error) {
  if (err.is(kLineTooLong)) {
    // The agent had the answer whole; only its events stopped at that line.
    Log().error(with_prefix(log_prefix, "SSE scanner error"), {{"error", err}});
    emit_error("SSE stream read error: " + err.text());
    return;
  }
  bool agent_gone = ctx.done() || err.is(kAgentGone);
  w.Abort();
  if (agent_gone) {
    Log().debug(with_prefix(log_prefix, "SSE stream ended due to context cancellation"));
    return;
  }
  Log().error(with_prefix(log_prefix, "SSE scanner error"), {{"error", err}});
  emit_error("SSE stream read error: " + err.text());
}

std::string cleanRootedPath(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string res;
  for (auto s : out) {
    res += '/';
    res += s;
  }
  return res.empty() ? "/" : res;
}

Result<json::Value> parseBodyJSON(std::string_view body) {
  return json::parse(body, std::max(body.size(), json::kDefaultMaxBytes));
}

std::string textBlocksContent(const json::Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  if (v && v->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : *v) {
      if (!item.is_object()) continue;
      auto t = item.find("type");
      auto text = item.find("text");
      if (t == item.end() || !t->is_string() || t->get<std::string>() != "text") continue;
      if (text == item.end() || !text->is_string()) continue;
      if (!first) out += '\n';
      out += text->get<std::string>();
      first = false;
    }
    return out;
  }
  return encodeJSONSorted(v);
}

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace brelvox::proxy
