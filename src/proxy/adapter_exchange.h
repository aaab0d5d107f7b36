#pragma once
// The exchange every provider adapter runs (runAdapterExchange) and its
// steps: reading the agent's body, sending its POST upstream, reading a whole
// answer, relaying and reading an event stream, ending a stream that broke
// off, and reading bodies as JSON. Each step logs under the adapter's own
// prefix and reports failures through the adapter's own "error" event, since
// the adapters differ in those and not in the steps.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "proxy/ai_event.h"
#include "proxy/forward.h"
#include "proxy/http_types.h"
#include "proxy/upstream_client.h"

namespace brelvox::proxy {

// Emits an "error" event with the given content (and the adapter's metadata).
using EmitError = std::function<void(std::string content)>;

// An event of kind with content and optional metadata, not yet stamped.
AIEvent makeEvent(std::string_view kind, std::string content, std::optional<EventMetadata> md = std::nullopt);

// Whether r is a POST; if not, answers 405 "method not allowed".
bool requirePost(ResponseWriter& w, const Request& r);

// The most of an agent's request body held in memory to be read for events.
inline constexpr std::size_t kMaxRequestBodyForEvents = std::size_t{64} << 20;

// The agent's request body as far as it was read for events.
struct AgentBody {
  // The whole body; when !whole, only its first bytes, and the rest is still
  // unread in the request.
  std::string bytes;
  bool whole = true;
  // The bytes were decoded from the agent's Content-Encoding, so they go
  // upstream without that header.
  bool decoded = false;
};

// The agent's request body; on failure logs error "<prefix>failed to read
// request body", answers 502 and gives nullopt. A body over max is not held:
// warning "<prefix>request too large to read for events, relayed unread",
// and the body comes back with whole false, to be sent on unread.
Task<std::optional<AgentBody>> readRequestBody(ResponseWriter& w, Request& r, std::string_view log_prefix,
                                               std::size_t max = kMaxRequestBodyForEvents);

// Whether url parses with a host; if not, logs error "<prefix>failed to
// create upstream request" and answers 502.
bool upstreamURLUsable(ResponseWriter& w, std::string_view url, std::string_view log_prefix);

// A POST of body to url in the agent's request context, with the agent's
// headers less the hop-by-hop ones (and less Content-Encoding when the relay
// decoded the body); the adapter's own header rules come after.
UpstreamRequest upstreamPost(const Request& r, std::string url, std::string body, bool body_decoded = false);
// The same for a body as read by readRequestBody: one that was not read
// whole is streamed on, its bytes read so far first, exactly as the agent
// sent it; a whole one goes as held (decoded or not).
UpstreamRequest upstreamPost(Request& r, std::string url, AgentBody body);

// When a failed upstream call counts as cancelled rather than failed.
enum class CancelRule {
  kAgentGone,       // the agent's request context has ended
  kAgentOrStopped,  // that, or the call itself was cancelled (the proxy stopping)
};

// Sends req. On success the answer's headers (copyForwardHeaders) and status
// are relayed to the agent and the answer is returned for its body. On
// failure nothing is returned: a cancellation only logs debug "<prefix>upstream
// request canceled"; any other failure logs error "<prefix>upstream request
// failed", emits "upstream request failed: <error>" and answers 502.
Task<std::unique_ptr<UpstreamResponse>> sendUpstream(UpstreamClient& client, UpstreamRequest req, ResponseWriter& w,
                                                     const Request& r, CancelRule rule, std::string_view log_prefix,
                                                     const EmitError& emit_error);

// The most of a whole (non-streamed) answer held in memory to be read for
// events.
inline constexpr std::size_t kMaxWholeAnswerForEvents = std::size_t{64} << 20;

// The whole upstream body; on a read failure logs error "<prefix>failed to
// read upstream response", emits "failed to read response: <error>", aborts
// the agent's connection (status and headers are out, and a cut answer must
// not end as if whole) and gives nullopt. A body over max is not held: it
// goes to the agent unread (warning "<prefix>answer too large to read for
// events, relayed unread") and nullopt is given.
Task<std::optional<std::string>> readWholeAnswer(ResponseWriter& w, BodyReader& body, std::string_view log_prefix,
                                                 const EmitError& emit_error,
                                                 std::size_t max = kMaxWholeAnswerForEvents);

// After an event-stream relay failed with err. An over-long line
// (kLineTooLong) only stopped the parsing: the agent had the whole answer, so
// the connection stays and the error is logged and emitted as below. Else the
// agent's connection is aborted (it must not take a stream that broke off for a whole one). When the
// agent went away (read from ctx before the abort, which ends the request's
// context too; or a write to it failed, kAgentGone) only debug "<prefix>SSE stream ended due to context
// cancellation" is logged; else error "<prefix>SSE scanner error" and the
// event "SSE stream read error: <error>".
void endBrokenStream(const Context& ctx, ResponseWriter& w, const Error& err, std::string_view log_prefix,
                     const EmitError& emit_error);

// Relays an event stream to the agent (relayEventStream), each line read by
// on_line once the agent has it; then on_end runs, also after a stream that
// broke off, which then ends as endBrokenStream says.
Task<void> relayAndReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body,
                                   const std::function<RelayNext(const std::string& line)>& on_line,
                                   const std::function<void()>& on_end, std::string_view log_prefix,
                                   const EmitError& emit_error);

// --- One exchange ---

// How one adapter's exchanges differ from the others'.
struct ExchangePolicy {
  // Begins the exchange's log messages ("anthropic: ").
  std::string log_prefix;
  // Begins the messages of a failed upstream call, when not log_prefix.
  std::string send_log_prefix;
  CancelRule cancel = CancelRule::kAgentGone;
  // An answer not labelled as an event stream is one when it begins with
  // "event:" or "data:" (the Codex backend leaves the type out).
  bool sniff_event_stream = false;
  // A failed write of a whole answer or an error body aborts the agent's
  // connection (else only a failed read of them does).
  bool abort_on_failed_write = false;
  // The error event of an error answer holds the body decoded (gunzipped)
  // rather than as received.
  bool decode_error_body = false;
  // The warning logged for an error answer, with its status and the start of
  // its body; "" logs nothing.
  std::string error_answer_log;
  // Debug lines for an encoded stream relayed unread, and around the reading
  // of a stream.
  bool log_encoded_stream = true;
  bool log_stream_reading = true;
};

// What an adapter reads and decides in one exchange. Each hook runs on the
// exchange's strand and, except read_stream, synchronously; they may keep
// what the request said in the frame of the adapter's coroutine that awaits
// the exchange, and share it by reference.
struct ExchangeHooks {
  // The body as read (whole or not): its request events; may decode it in
  // place (setting decoded).
  std::function<void(AgentBody& body)> request_events;
  // The upstream URL; nullopt once the hook has answered the agent itself.
  std::function<std::optional<std::string>(ResponseWriter& w)> upstream_url;
  // The adapter's header rules and its log of the forwarded request.
  std::function<void(UpstreamRequest& req)> prepare;
  // Whether a successful answer is read as a stream, given whether it is an
  // event stream; logs the answer.
  std::function<bool(const UpstreamResponse& up, bool event_stream)> answer_streams;
  // Reads a stream answer (returns the adapter's task; it is awaited at once).
  std::function<Task<void>(const Context& ctx, ResponseWriter& w, BodyReader& body)> read_stream;
  // A whole answer, already relayed to the agent, read for its events.
  std::function<void(const std::string& raw)> whole_answer;
  // The "error" event of a failed call or read.
  EmitError emit_error;
  // The "error" event of an error answer: its status, body as received, and
  // the content (the body, decoded when the policy says so).
  std::function<void(int status, const std::string& body, std::string content)> error_answer;
};

// The whole exchange of a model request: a POST (else 405), the body read
// with a cap (readRequestBody), the request events, the upstream URL, the
// POST with the adapter's header rules, sent (sendUpstream); then a success
// relayed as an encoded stream unread, a stream read line by line or a whole
// answer read for its events; an error answer read, reported in an "error"
// event and relayed (aborting when cut).
Task<void> runAdapterExchange(ResponseWriter& w, Request& r, UpstreamClient& client, const ExchangePolicy& policy,
                              const ExchangeHooks& hooks);

// A path cleaned as a rooted one (Go's path.Clean): dot segments resolved,
// repeated and trailing slashes dropped; "/" when nothing is left.
std::string cleanRootedPath(std::string_view p);

// --- Reading bodies as JSON ---

// A body as JSON, however large (the relay has already bounded it).
Result<json::Value> parseBodyJSON(std::string_view body);

inline json::Value intValue(std::int64_t v) { return json::Value(v); }

// Message content as text: a string is itself; a list gives the texts of its
// {"type":"text"} items joined with "\n"; anything else (nullptr for absent)
// its compact JSON with sorted keys.
std::string textBlocksContent(const json::Value* v);

// parts joined with sep.
std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep);

// A nested object member read by fn(reader); absent or null skips fn.
template <class Fn>
Status getObject(json::ObjectReader& o, std::string_view name, Fn&& fn) {
  return o.get_with(name, [&](const json::Value& v, const std::string& path) -> Status {
    auto r = json::ObjectReader::open(v, path);
    if (!r) return fail(r.error());
    return fn(*r);
  });
}

// A list member whose elements are objects (null elements read as empty),
// each read by fn(reader) or fn(reader, index).
template <class Fn>
Status getObjectList(json::ObjectReader& o, std::string_view name, Fn&& fn) {
  return o.get_with(name, [&](const json::Value& v, const std::string& path) -> Status {
    if (!v.is_array()) return failf("{}: expected array", path);
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto r = json::ObjectReader::open(v[i], json::index_path(path, i));
      if (!r) return fail(r.error());
      Status st;
      if constexpr (std::is_invocable_v<Fn&, json::ObjectReader&, std::size_t>) {
        st = fn(*r, i);
      } else {
        st = fn(*r);
      }
      if (!st) return st;
    }
    return {};
  });
}

}  // namespace brelvox::proxy
