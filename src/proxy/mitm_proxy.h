#pragma once
// The local intercepting proxy through which an agent's model traffic
// passes, and the interface through which an owner drives it.
//
// It listens on a loopback port and serves: CONNECT requests (model-provider
// hosts are intercepted with leaf certificates of the proxy's authority,
// everything else is tunnelled blind), absolute-form plain HTTP requests
// (local routes, else forwarded to the host they name), direct requests for
// the configured target, and posts to the local event bridge. Everything it
// learns becomes AIEvents on one bounded queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "proxy/event_bridge.h"
#include "proxy/event_channel.h"
#include "proxy/upstream_client.h"

namespace brelvox::proxy {

struct MITMConfig {
  std::string Name;       // begins the core's log messages; the chat adapter's name
  std::string APIKey;     // set on forwarded requests by some adapters when not empty
  std::string TargetURL;  // origin of the direct handler; "" for none
  std::string CADir;      // persistent authority; "" for a fresh one per proxy
};

// What an owner needs of a proxy.
class APIProxy {
 public:
  virtual ~APIProxy() = default;
  // "http://" + the listening address ("http://" before the first start).
  virtual std::string BaseURL() const = 0;
  virtual std::int64_t DroppedEvents() const = 0;
  // The receiving side of the event queue.
  virtual std::shared_ptr<EventChannel> Events() const = 0;
  // Listens; the address as host:port. Cancelling ctx stops the proxy.
  virtual Result<std::string> Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
};

// Optional capabilities, looked for with dynamic_cast.
class ProxyCertificateProvider {
 public:
  virtual ~ProxyCertificateProvider() = default;
  // A temporary bundle of the system's roots and the proxy's authority.
  virtual Result<std::string> CACertPath() = 0;
  // A temporary file with the proxy's authority alone.
  virtual Result<std::string> ExtraCACertPath() = 0;
};

class ProxyEventBridgeProvider {
 public:
  virtual ~ProxyEventBridgeProvider() = default;
  virtual EventBridgeInfo GetEventBridgeInfo() const = 0;
};

class ProxyHandledRequestCounter {
 public:
  virtual ~ProxyHandledRequestCounter() = default;
  // Requests routed by the connection handlers.
  virtual std::int64_t HandledRequests() const = 0;
};

// Test-only construction options; nothing in the program sets them.
struct MITMTestOptions {
  // Upstream and blind-tunnel addresses redirected to local ports, and
  // extra trust anchors for upstream TLS.
  UpstreamTestOptions upstream;
  // Replaces MITM_API_HOSTS for this proxy when not empty.
  std::vector<std::string> api_hosts;
  // Replaces the limit on a client's TLS handshake when above zero.
  std::chrono::seconds handshake_timeout{0};
};

class MITMProxy final : public APIProxy,
                        public ProxyCertificateProvider,
                        public ProxyEventBridgeProvider,
                        public ProxyHandledRequestCounter {
 public:
  struct Impl;
  explicit MITMProxy(std::unique_ptr<Impl> impl);
  // Stops the proxy and joins every thread it owns.
  ~MITMProxy() override;
  MITMProxy(const MITMProxy&) = delete;
  MITMProxy& operator=(const MITMProxy&) = delete;

  std::string BaseURL() const override;
  std::int64_t DroppedEvents() const override;
  std::shared_ptr<EventChannel> Events() const override;
  Result<std::string> Start(const Context& ctx) override;
  Status Stop() override;

  Result<std::string> CACertPath() override;
  Result<std::string> ExtraCACertPath() override;
  EventBridgeInfo GetEventBridgeInfo() const override;
  std::int64_t HandledRequests() const override;

  // The authority's certificate (PEM), for tests and diagnostics.
  std::string CACertPEM() const;
  // The shared event sink (queue and drop counter) that producers use.
  std::shared_ptr<EventSink> Sink() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// NewMITMProxy.
Result<std::unique_ptr<MITMProxy>> NewMITMProxy(MITMConfig config);
Result<std::unique_ptr<MITMProxy>> NewMITMProxy(MITMConfig config, MITMTestOptions test);

}  // namespace brelvox::proxy
