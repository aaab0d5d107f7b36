#pragma once
// The provider adapter interface.
//
// An adapter reads one provider's wire format into AIEvents while relaying
// the exchange. The router makes one instance of every registered adapter
// per connection handler (so an adapter's own state lasts as long as its
// handler) and hands it the requests of its format:
//   - HandleRequest: POST requests routed to the format by path, and POSTs of
//     a connection forced to the format;
//   - PassThrough: every other method on those routes (model listings, batch
//     lookups): relayed with no events. The default is the plain pass-through
//     to the handler's target, with the adapter's header rules when it
//     overrides SetHeaders.
//
// Adding an adapter: a file pair of its own defining
//     AdapterFactory <Name>Factory();
// and one line X(<Name>) in adapters.cpp.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "proxy/event_channel.h"
#include "proxy/forward.h"
#include "proxy/http_types.h"
#include "proxy/session_state.h"
#include "proxy/upstream_client.h"

namespace brelvox::proxy {

// What a connection handler gives each of its adapters.
struct AdapterContext {
  std::string name;      // the proxy's configured Name
  std::string target;    // origin served: scheme and host, optional port, no path
  std::string api_key;   // the proxy's APIKey ("" in this program)
  std::shared_ptr<EventSink> events;          // the proxy's queue and drop counter
  std::shared_ptr<UpstreamClient> client;     // the proxy's upstream client
  std::shared_ptr<SessionState> session;      // the proxy's session state
};

class Adapter {
 public:
  explicit Adapter(AdapterContext ctx) : ctx_(std::move(ctx)) {}
  virtual ~Adapter() = default;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  virtual Task<void> HandleRequest(ResponseWriter& w, Request& r) = 0;
  virtual Task<void> PassThrough(ResponseWriter& w, Request& r);
  // Relays an upstream event stream to w and reads it into events, as the
  // answer to a streaming request of the main session on the adapter's own
  // route that names no model: the stream reading alone, with no request or
  // upstream around it (the fuzz targets drive it).
  virtual Task<void> ReadEventStream(const Context& ctx, ResponseWriter& w, BodyReader& body) = 0;

 protected:
  // Begins the pass-through's log messages.
  virtual std::string LogPrefix() const { return ctx_.name; }
  // Header rules applied to pass-through requests.
  virtual void SetHeaders(Headers&) const {}
  // An adapter's own rules for its pass-through (logging, failure answers).
  virtual void AdjustPassThrough(PassThroughOptions&) const {}

  const AdapterContext& ctx() const { return ctx_; }

 private:
  AdapterContext ctx_;
};

struct AdapterFactory {
  std::string_view format;  // a manifest format: "anthropic", "openai-responses", "chat", "gemini", "antigravity"
  std::unique_ptr<Adapter> (*make)(const AdapterContext&);
};

// Every adapter linked into the program, as listed in adapters.cpp.
const std::vector<AdapterFactory>& RegisteredAdapters();

}  // namespace brelvox::proxy
