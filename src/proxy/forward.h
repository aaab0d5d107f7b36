#pragma once
// Forwarding helpers shared by the router, the forward proxy and every
// provider adapter: the upstream URL join, the header copy without
// hop-by-hop headers, the relay of an upstream answer and the plain
// pass-through.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "proxy/http_types.h"
#include "proxy/upstream_client.h"

namespace brelvox::proxy {

// One of the 11 lower-case names never copied between agent and provider
// ("content-encoding" among them; see copyForwardHeaders).
bool isHopByHopHeader(std::string_view name);

// upstreamURL: base without its trailing "/", "/", path without its leading
// "/", then "?" and the raw query when there is one. Not cleaned or escaped.
std::string upstreamURL(std::string_view base, std::string_view path, std::string_view raw_query);

// copyForwardHeaders for a body relayed unchanged: leaves out hop-by-hop
// headers and those the Connection header names, but keeps Content-Encoding,
// which still describes the bytes relayed. Values are appended to dst under
// canonical names.
void copyForwardHeaders(Headers& dst, const Headers& src);
// The same for a body the relay has decoded: Content-Encoding goes too.
void copyForwardHeadersDecoded(Headers& dst, const Headers& src);

// writeForwardResponse: the answer's headers (copyForwardHeaders), status
// and body, relayed as it arrives. A body that breaks off, or a client that
// stops taking it, aborts the connection to the agent (a cut answer is never
// ended as if whole); the error is returned.
Task<Status> writeForwardResponse(ResponseWriter& w, UpstreamResponse& resp);

// truncate: text itself when it has at most max bytes, else its first max
// bytes and "...".
std::string truncate(std::string_view text, std::size_t max);

struct PassThroughOptions {
  // Begins the log messages ("anthropic", or the proxy's name).
  std::string log_prefix;
  // Adjusts the outgoing headers (an adapter's own header rules).
  std::function<void(Headers&)> set_headers;
  // Which log records a pass-through writes: every one, only failures, none.
  enum class Logging { kAll, kFailuresOnly, kNone } logging = Logging::kAll;
  // Nothing at all is written back when the agent's own request was
  // cancelled (it is gone, or the proxy is stopping).
  bool silent_when_canceled = false;
  // The 502 text when the upstream request cannot be built.
  std::string build_failure_text = "failed to create request";
};

// forwardPassThrough: relays the request (method, body streamed, headers) to
// upstreamURL(target, upstream_path, query) and the answer back; no events.
// 502 "failed to create request" or "upstream request failed" on failure.
Task<void> forwardPassThrough(UpstreamClient& client, std::string_view target, ResponseWriter& w, Request& r,
                              std::string_view upstream_path, const PassThroughOptions& opts);

// --- Reading helpers of the provider adapters ---

// The longest event-stream line an adapter relays.
inline constexpr std::size_t kEventStreamMaxLine = std::size_t{1} << 20;

// What an event-stream relay does after a line.
enum class RelayNext {
  kContinue,
  kStop,  // nothing after this line is read or relayed
  // The next line is relayed too when it is the blank line that ends this
  // line's event (so the agent's parser still dispatches it); then stop.
  kStopAfterEvent,
};

// The agent's connection failed under a write: it is gone.
inline const Sentinel kAgentGone{"write to agent failed: connection gone"};

// Relays an event stream to the agent line by line. A line ends at LF (a CR
// before it is dropped; a last line without LF still counts); each line goes
// out followed by one LF and is flushed before on_line sees it, blank lines
// included. A failed write to the agent ends the relay with kAgentGone. A line over
// max_line stops the parsing, not the relay: the rest goes to the agent
// unchanged and kLineTooLong is returned. Otherwise returns the read error;
// success at the end or on a stop.
// on_line runs on the exchange's strand and must not block.
Task<Status> relayEventStream(ResponseWriter& w, BodyReader& body,
                              const std::function<RelayNext(const std::string& line)>& on_line,
                              std::size_t max_line = kEventStreamMaxLine);

// Whether a data line must have the space after "data:". The providers whose
// streams always carry it are read strictly, so a line without it is only
// relayed, as their own clients do.
enum class DataSpace { kOptional, kRequired };

// The payload of an event-stream data line ("data: " or else, unless the
// space is required, "data:" removed), or nullopt for any other line.
std::optional<std::string_view> eventStreamData(std::string_view line, DataSpace space = DataSpace::kOptional);

// The whole body into out; on a read error out keeps what was read.
Task<Status> readBodyKeepingPartial(BodyReader& body, std::string& out);

// A decoded JSON value written compactly with object keys sorted and <, >, &
// escaped (as a dynamic value is re-encoded); nullptr gives null.
std::string encodeJSONSorted(const json::Value* v);

// Whether a body carries a Content-Encoding other than identity (such a
// stream cannot be split into lines without corrupting it).
bool isEncodedBody(const Headers& h);

// Relays the rest of a body to the agent unchanged, flushing each piece; a
// read or write failure aborts the agent's connection so a cut answer never
// looks complete.
Task<void> relayRaw(ResponseWriter& w, BodyReader& body);
// The same after the bytes already read from body.
Task<void> relayRaw(ResponseWriter& w, std::string read_already, BodyReader& body);

// Whether an upstream failure came from the request's own end (the agent
// went away or the proxy stopped) rather than from the upstream.
bool requestCanceled(const Request& r, const Error& err);

}  // namespace brelvox::proxy
