// The provider adapters linked into the program. Each adapter's own file
// pair defines `AdapterFactory <Name>Factory();`; list it here with one
// line `X(<Name>) \`.
#include "proxy/adapter.h"
#include "proxy/forward.h"

#define BRELVOX_PROXY_ADAPTERS(X) \
  X(AnthropicAdapter)             \
  X(ChatAdapter)                  \
  X(ResponsesAdapter)             \
  X(GeminiAdapter)                \
  X(AntigravityAdapter)           \
  /* end of list */

namespace brelvox::proxy {

#define X(name) AdapterFactory name##Factory();
BRELVOX_PROXY_ADAPTERS(X)
#undef X

const std::vector<AdapterFactory>& RegisteredAdapters() {
  static const std::vector<AdapterFactory> factories = {
#define X(name) name##Factory(),
      BRELVOX_PROXY_ADAPTERS(X)
#undef X
  };
  return factories;
}

Task<void> Adapter::PassThrough(ResponseWriter& w, Request& r) {
  PassThroughOptions opts;
  opts.log_prefix = LogPrefix();
  opts.set_headers = [this](Headers& h) { SetHeaders(h); };
  AdjustPassThrough(opts);
  co_await forwardPassThrough(*ctx_.client, ctx_.target, w, r, r.RawPath, opts);
}

}  // namespace brelvox::proxy
