#include "proxy/forward.h"

#include <algorithm>
#include <array>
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

constexpr std::size_t kRelayChunk = 128 << 10;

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

Status writeForwardResponse(ResponseWriter& w, UpstreamResponse& resp) {
  copyForwardHeaders(w.Header(), resp.Header);
  w.WriteHeader(resp.StatusCode);
  // The head goes out at once: an agent waiting on a stream sees the
  // answer begin before its first event.
  if (auto st = w.Flush(); !st) {
    w.Abort();
    return st;
  }
  std::string buf(kRelayChunk, '\0');
  for (;;) {
    auto n = resp.Body().Read(buf.data(), buf.size());
    if (!n) {
      w.Abort();
      return fail(n.error());
    }
    if (*n == 0) return {};
    // Each piece goes out as it arrives, so a streamed answer keeps its pace.
    auto st = w.Write(std::string_view(buf.data(), *n));
    if (st) st = w.Flush();
    if (!st) {
      w.Abort();
      return st;
    }
  }
}

std::string truncate(std::string_view text, std::size_t max) { return truncate_bytes(text, max); }

void forwardPassThrough(UpstreamClient& client, std::string_view target, ResponseWriter& w, Request& r,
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
    return;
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
  auto resp = client.Do(std::move(req));
  if (!resp) {
    if (opts.silent_when_canceled && requestCanceled(r, resp.error())) return;
    if (opts.logging != Logging::kNone) {
      Log().error(opts.log_prefix + ": pass-through upstream failed", {{"error", resp.error()}});
    }
    WriteError(w, 502, "upstream request failed");
    return;
  }
  (void)writeForwardResponse(w, **resp);
}

namespace {

// Sends pending, then the rest of body, to the agent unchanged, flushing each
// piece. A failed write aborts the agent's connection and ends the copy with
// kAgentGone; a failed read is returned, the connection left to the caller.
Status copyRest(ResponseWriter& w, BodyReader& body, std::string pending = {}) {
  char buf[32768];
  for (;;) {
    if (!pending.empty() && (!w.Write(pending) || !w.Flush())) {
      w.Abort();
      return fail(Error(kAgentGone));
    }
    auto n = body.Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    pending.assign(buf, *n);
  }
}

// After a line too long to parse: the agent still gets the answer whole,
// unchanged, from the over-long line on. Returns the read error when the
// upstream breaks off, else too_long (parsing stopped there).
Status relayRestUnparsed(ResponseWriter& w, BodyReader& body, LineReader& lines, const Error& too_long) {
  if (auto st = copyRest(w, body, lines.TakeBuffered()); !st) return st;
  return fail(too_long);
}

}  // namespace

Status relayEventStream(ResponseWriter& w, BodyReader& body,
                        const std::function<RelayNext(const std::string&)>& on_line, std::size_t max_line) {
  LineReader lines(body, max_line);
  std::string line;
  std::string out;
  auto relay = [&] {
    out.assign(line);
    out += '\n';
    return w.Write(out) && w.Flush();
  };
  for (;;) {
    auto more = lines.Next(line);
    if (!more && is(more.error(), kLineTooLong)) return relayRestUnparsed(w, body, lines, more.error());
    if (!more) return fail(more.error());
    if (!*more) return {};
    // The agent has each line before it is parsed; one that can no longer
    // take them ends the stream (nothing more is read for it).
    if (!relay()) return fail(Error(kAgentGone));
    switch (on_line(line)) {
      case RelayNext::kContinue:
        continue;
      case RelayNext::kStop:
        return {};
      case RelayNext::kStopAfterEvent:
        if (auto next = lines.Next(line); next && *next && line.empty()) (void)relay();
        return {};
    }
  }
}

std::optional<std::string_view> eventStreamData(std::string_view line, DataSpace space) {
  if (line.starts_with("data: ")) return line.substr(6);
  if (space == DataSpace::kOptional && line.starts_with("data:")) return line.substr(5);
  return std::nullopt;
}

Status readBodyKeepingPartial(BodyReader& body, std::string& out) {
  char buf[32768];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    out.append(buf, *n);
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

void relayRaw(ResponseWriter& w, BodyReader& body) {
  if (!copyRest(w, body)) w.Abort();
}

void relayRaw(ResponseWriter& w, std::string read_already, BodyReader& body) {
  if (!copyRest(w, body, std::move(read_already))) w.Abort();
}

bool requestCanceled(const Request& r, const Error& err) { return r.Ctx().done() || err.is(kCanceled); }

}  // namespace brelvox::proxy
