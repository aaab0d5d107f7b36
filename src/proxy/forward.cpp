#include "proxy/forward.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "base/text.h"
#include "base/url.h"
#include "proxy/proxy_log.h"
#include "proxy/redact.h"

namespace brelvox::proxy {
namespace {

constexpr std::array<std::string_view, 11> kHopByHop = {
    "connection",          "keep-alive",         "transfer-encoding", "te",
    "trailer",             "upgrade",            "proxy-authorization", "proxy-authenticate",
    "content-encoding",    "content-length",     "accept-encoding"};

// One relay's buffer, on the heap rather than in a coroutine frame.
constexpr std::size_t kCopyChunk = 64 << 10;

void copy_headers(Headers& dst, const Headers& src, bool keep_encoding) {
  std::set<std::string> listed;
  for (const auto& v : src.Values("Connection")) {
    std::size_t start = 0;
    for (;;) {
      auto comma = v.find(',', start);
      auto piece = trim_space(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) listed.insert(CanonicalHeaderKey(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& f : src) {
    std::string lower = to_lower_ascii(f.name);
    if (lower == "content-encoding" && keep_encoding) {
      // still describes the bytes relayed
    } else if (isHopByHopHeader(lower)) {
      continue;
    }
    if (lower == "host") continue;  // the upstream request names its own host
    if (listed.count(CanonicalHeaderKey(f.name))) continue;
    dst.Add(f.name, f.value);
  }
}

}  // namespace

bool isHopByHopHeader(std::string_view name) {
  for (auto h : kHopByHop) {
    if (equal_fold_ascii(h, name)) return true;
  }
  return false;
}

std::string upstreamURL(std::string_view base, std::string_view path, std::string_view raw_query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

void copyForwardHeaders(Headers& dst, const Headers& src) { copy_headers(dst, src, true); }

void copyForwardHeadersDecoded(Headers& dst, const Headers& src) { copy_headers(dst, src, false); }

Task<Status> writeForwardResponse(ResponseWriter& w, UpstreamResponse& resp) {
  copyForwardHeaders(w.Header(), resp.Header);
  w.WriteHeader(resp.StatusCode);
  // The head goes out at once: an agent waiting on a stream sees the
  // answer begin before its first event.
  auto head = co_await w.Flush();
  if (!head) {
    w.Abort();
    co_return head;
  }
  bool ahead = false;
  for (;;) {
    auto piece = co_await resp.ReadPiece();
    if (!piece) {
      w.Abort();
      co_return fail(piece.error());
    }
    if (piece->empty()) co_return Status{};
    // A full piece: a large answer pouring in, read on by another thread
    // while this one sends it on (an event stream's pieces are small).
    if (piece->size() == UpstreamResponse::kPiece && !ahead) {
      ahead = true;
      co_await resp.ReadAhead();
    }
    // Each piece goes out as it arrives, so a streamed answer keeps its pace.
    auto st = co_await w.WriteNow(*piece);
    if (!st) {
      w.Abort();
      co_return st;
    }
  }
}

std::string truncate(std::string_view text, std::size_t max) { return truncate_bytes(text, max); }

Task<void> forwardPassThrough(UpstreamClient& client, std::string_view target, ResponseWriter& w, Request& r,
                              std::string_view upstream_path, const PassThroughOptions& opts) {
  using Logging = PassThroughOptions::Logging;
  std::string url = upstreamURL(target, upstream_path, r.RawQuery);
  if (opts.logging == Logging::kAll) {
    Log().debug(opts.log_prefix + ": pass-through",
                {{"method", r.Method}, {"path", r.Path}, {"upstream_url", redactURL(url)}});
  }
  if (auto parsed = parse_url(url); !parsed || parsed->host.empty()) {
    if (opts.logging != Logging::kNone) {
      Log().error(opts.log_prefix + ": failed to create pass-through request",
                  {{"error", parsed ? Error("no host in URL") : parsed.error()}});
    }
    WriteError(w, 502, opts.build_failure_text);
    co_return;
  }
  UpstreamRequest req;
  req.Method = r.Method;
  req.URL = url;
  req.Ctx = r.Ctx();
  if (r.ContentLength != 0) {
    req.BodyStream = &r.Body();
    req.ContentLength = r.ContentLength;
  }
  copyForwardHeaders(req.Header, r.Header);
  if (opts.set_headers) opts.set_headers(req.Header);
  auto resp = co_await client.Do(std::move(req));
  if (!resp) {
    if (opts.silent_when_canceled && requestCanceled(r, resp.error())) co_return;
    if (opts.logging != Logging::kNone) {
      Log().error(opts.log_prefix + ": pass-through upstream failed", {{"error", resp.error()}});
    }
    WriteError(w, 502, "upstream request failed");
    co_return;
  }
  // A cut answer has already aborted the agent's connection.
  auto relayed = co_await writeForwardResponse(w, **resp);
  (void)relayed;
}

namespace {

// Sends pending, then the rest of body, to the agent unchanged, flushing each
// piece. A failed write aborts the agent's connection and ends the copy with
// kAgentGone; a failed read is returned, the connection left to the caller.
// pending is used up as the copy's own buffer.
Task<Status> copyRest(ResponseWriter& w, BodyReader& body, std::string& pending) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (;;) {
    if (!pending.empty()) {
      auto st = w.Write(pending);
      if (st) st = co_await w.Flush();
      if (!st) {
        w.Abort();
        co_return fail(Error(kAgentGone));
      }
    }
    auto n = co_await body.Read(buf.get(), kCopyChunk);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return Status{};
    pending.assign(buf.get(), *n);
  }
}

// After a line too long to parse: the agent still gets the answer whole,
// unchanged, from the over-long line on. Returns the read error when the
// upstream breaks off, else too_long (parsing stopped there).
Task<Status> relayRestUnparsed(ResponseWriter& w, BodyReader& body, LineReader& lines, const Error& too_long) {
  std::string pending = lines.TakeBuffered();
  auto st = co_await copyRest(w, body, pending);
  if (!st) co_return st;
  co_return fail(too_long);
}

// One line and its LF for the agent, buffered.
bool queueLine(ResponseWriter& w, const std::string& line, std::string& out) {
  out.assign(line);
  out += '\n';
  return w.Write(out).has_value();
}

Task<bool> flush(ResponseWriter& w) {
  auto st = co_await w.Flush();
  co_return st.has_value();
}

}  // namespace

// Lines are sent on as soon as no further line has arrived with them: the
// agent waits for nothing that is here, and the lines of one upstream read
// (an event's "event:", "data:" and blank lines) leave in one write, not one
// TLS record and system call each. What is buffered when the relay ends
// leaves with the end of the answer.
Task<Status> relayEventStream(ResponseWriter& w, BodyReader& body,
                              const std::function<RelayNext(const std::string&)>& on_line, std::size_t max_line) {
  LineReader lines(body, max_line);
  std::string line;
  std::string out;
  for (;;) {
    auto more = co_await lines.Next(line);
    if (!more && is(more.error(), kLineTooLong)) {
      Error too_long = more.error();
      auto rest = co_await relayRestUnparsed(w, body, lines, too_long);
      co_return rest;
    }
    if (!more) {
      (void)co_await flush(w);
      co_return fail(more.error());
    }
    if (!*more) co_return Status{};
    // The line is the agent's before it is parsed; an agent that can no
    // longer take lines ends the stream (nothing more is read for it).
    if (!queueLine(w, line, out) || (!lines.Ready() && !co_await flush(w))) co_return fail(Error(kAgentGone));
    switch (on_line(line)) {
      case RelayNext::kContinue:
        continue;
      case RelayNext::kStop:
        co_return Status{};
      case RelayNext::kStopAfterEvent: {
        auto next = co_await lines.Next(line);
        if (next && *next && line.empty()) (void)queueLine(w, line, out);
        co_return Status{};
      }
    }
  }
}

std::optional<std::string_view> eventStreamData(std::string_view line, DataSpace space) {
  if (line.starts_with("data: ")) return line.substr(6);
  if (space == DataSpace::kOptional && line.starts_with("data:")) return line.substr(5);
  return std::nullopt;
}

Task<Status> readBodyKeepingPartial(BodyReader& body, std::string& out) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (;;) {
    auto n = co_await body.Read(buf.get(), kCopyChunk);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return Status{};
    out.append(buf.get(), *n);
  }
}

namespace {

json::Value sorted_copy(const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const json::Value*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value out = json::Value::object();
    for (const auto& [k, m] : members) out[k] = sorted_copy(*m);
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sorted_copy(e));
    return out;
  }
  return v;
}

}  // namespace

std::string encodeJSONSorted(const json::Value* v) {
  if (!v || v->is_null()) return "null";
  return json::dump(sorted_copy(*v));
}

bool isEncodedBody(const Headers& h) {
  std::string enc(trim_space(h.Get("Content-Encoding")));
  return !enc.empty() && !equal_fold_ascii(enc, "identity");
}

Task<void> relayRaw(ResponseWriter& w, BodyReader& body) {
  std::string pending;
  auto st = co_await copyRest(w, body, pending);
  if (!st) w.Abort();
}

Task<void> relayRaw(ResponseWriter& w, std::string read_already, BodyReader& body) {
  auto st = co_await copyRest(w, body, read_already);
  if (!st) w.Abort();
}

bool requestCanceled(const Request& r, const Error& err) { return r.Ctx().done() || err.is(kCanceled); }

}  // namespace brelvox::proxy
