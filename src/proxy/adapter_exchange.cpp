#include "proxy/adapter_exchange.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/url.h"
#include "proxy/body_decode.h"
#include "proxy/forward.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {
namespace {

// One read's worth of a body, held off the coroutine frame.
constexpr std::size_t kReadChunk = 32768;
// How much of an error answer's body its log line shows.
constexpr std::size_t kErrorBodyExcerpt = 500;
// How much of an unlabelled answer is looked at to tell an event stream.
constexpr std::size_t kSniffBytes = 6;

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
  auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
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
  if (body.whole) return upstreamPost(r, std::move(url), std::move(body.bytes), body.decoded);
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
  auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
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

Task<void> relayAndReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                   const std::function<RelayNext(const std::string& line)>& on_line,
                                   const std::function<void()>& on_end, std::string_view log_prefix,
                                   const EmitError& emit_error) {
  Status relayed = co_await relayEventStream(w, body, on_line);
  on_end();
  if (!relayed) endBrokenStream(ctx, w, relayed.error(), log_prefix, emit_error);
}

namespace {

// A body whose first bytes were read ahead to look at them.
class PeekedBody final : public BodyReader {
 public:
  explicit PeekedBody(BodyReader& body) : body_(body) {}

  // Reads until n bytes are held, the body ends or a read fails.
  Task<std::string_view> Peek(std::size_t n) {
    while (head_.size() < n && !err_ && !eof_) {
      auto got = co_await body_.Read(buf_.data(), std::min(buf_.size(), n - head_.size()));
      if (!got) {
        err_ = got.error();
      } else if (*got == 0) {
        eof_ = true;
      } else {
        head_.append(buf_.data(), *got);
      }
    }
    co_return std::string_view(head_);
  }

  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override {
    if (pos_ < head_.size()) {
      std::size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(dst, head_.data() + pos_, k);
      pos_ += k;
      co_return k;
    }
    if (err_) co_return fail(*err_);
    if (eof_) co_return std::size_t{0};
    auto got = co_await body_.Read(dst, n);
    co_return got;
  }

 private:
  BodyReader& body_;
  std::array<char, 256> buf_{};
  std::string head_;
  std::size_t pos_ = 0;
  std::optional<Error> err_;
  bool eof_ = false;
};

// A successful answer: an encoded stream relayed unread, a stream read line
// by line, or a whole answer read for its events.
Task<void> relaySuccess(ResponseWriter& w, const Request& r, UpstreamResponse& up, const ExchangePolicy& policy,
                        const ExchangeHooks& hooks) {
  const std::string& prefix = policy.log_prefix;
  bool event_stream = up.Header.Get("Content-Type").find("text/event-stream") != std::string::npos;
  PeekedBody peeked(up.Body());
  BodyReader* answer = &up.Body();
  if (policy.sniff_event_stream) {
    answer = &peeked;
    if (!event_stream) {
      auto head = co_await peeked.Peek(kSniffBytes);
      event_stream = head.size() >= kSniffBytes && (head.starts_with("event:") || head.starts_with("data:"));
    }
  }
  const bool streams = hooks.answer_streams(up, event_stream);
  if (streams && isEncodedBody(up.Header)) {
    // Split into lines, a compressed stream would be corrupted.
    if (policy.log_encoded_stream) {
      Log().debug(with_prefix(prefix, "encoded event stream relayed unread"),
                  {{"encoding", up.Header.Get("Content-Encoding")}});
    }
    co_await relayRaw(w, *answer);
    co_return;
  }
  if (streams) {
    if (policy.log_stream_reading) Log().debug(with_prefix(prefix, "starting streaming response handler"));
    const Context& ctx = r.Ctx();
    co_await hooks.read_stream(ctx, w, *answer);
    if (policy.log_stream_reading) Log().debug(with_prefix(prefix, "streaming response handler finished"));
    co_return;
  }
  auto whole = co_await readWholeAnswer(w, *answer, prefix, hooks.emit_error);
  if (!whole) co_return;
  const std::string& raw = *whole;
  auto written = w.Write(raw);
  if (!written && policy.abort_on_failed_write) w.Abort();
  hooks.whole_answer(raw);
}

// An error answer: read, reported and relayed.
Task<void> relayErrorAnswer(ResponseWriter& w, UpstreamResponse& up, const ExchangePolicy& policy,
                            const ExchangeHooks& hooks) {
  std::string error_body;
  auto read = co_await readBodyKeepingPartial(up.Body(), error_body);
  if (!policy.error_answer_log.empty()) {
    Log().warn(policy.error_answer_log,
               {{"status", up.StatusCode}, {"body", truncate(error_body, kErrorBodyExcerpt)}});
  }
  std::string content = policy.decode_error_body ? gunzipForReading(error_body) : error_body;
  hooks.error_answer(up.StatusCode, error_body, std::move(content));
  auto written = w.Write(error_body);
  // An answer that broke off is not passed off as whole.
  if (!read || (!written && policy.abort_on_failed_write)) w.Abort();
}

}  // namespace

Task<void> runAdapterExchange(ResponseWriter& w, Request& r, UpstreamClient& client, const ExchangePolicy& policy,
                              const ExchangeHooks& hooks) {
  if (!requirePost(w, r)) co_return;
  const std::string& prefix = policy.log_prefix;
  auto read = co_await readRequestBody(w, r, prefix);
  if (!read) co_return;
  AgentBody body = std::move(*read);
  hooks.request_events(body);

  std::optional<std::string> url = hooks.upstream_url(w);
  if (!url) co_return;
  if (!upstreamURLUsable(w, *url, prefix)) co_return;
  UpstreamRequest req = upstreamPost(r, *url, std::move(body));
  hooks.prepare(req);

  const std::string& send_prefix = policy.send_log_prefix.empty() ? prefix : policy.send_log_prefix;
  auto resp = co_await sendUpstream(client, std::move(req), w, r, policy.cancel, send_prefix, hooks.emit_error);
  if (!resp) co_return;
  UpstreamResponse& up = *resp;
  if (up.StatusCode >= 200 && up.StatusCode <= 299) {
    co_await relaySuccess(w, r, up, policy, hooks);
  } else {
    co_await relayErrorAnswer(w, up, policy, hooks);
  }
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
