#pragma once
// One run of the local intercepting proxy on behalf of one owner (a match, a
// challenge observation, agent-check): starts the proxy, writes the profile's
// environment scripts, hands every AI event to the owner's handler on a
// forwarding thread of its own, and at the end stops the proxy, hands over
// what is still queued within a bounded time, removes the scripts it wrote
// (only while they still hold its bytes) and reports whether the capture was
// complete.
//
// Calling order: construct, Start once, Stop once or more, from any thread;
// Stats at any time. Cancelling the context given to Start stops the session
// by itself. The destructor stops the session and joins every thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "proxy/ai_event.h"
#include "proxy/mitm_proxy.h"
#include "protocol/message.h"

namespace brelvox::client {

// Called on the forwarding thread, one event at a time, in queue order, with
// the session's handler context (cancelled only by the stop).
using ProxyEventHandler = std::function<Status(const Context&, const proxy::AIEvent&)>;

// (proxy address, CA bundle path, extra CA path, event-bridge URL, token) ->
// path of the primary (.bat) script.
using ProxyEnvironmentWriter = std::function<std::string(const std::string&, const std::string&, const std::string&,
                                                         const std::string&, const std::string&)>;

inline constexpr std::chrono::nanoseconds defaultProxyEventDrainTimeout = std::chrono::seconds(2);
// Added to the drain time-out for the stop that a cancelled start context makes.
inline constexpr std::chrono::nanoseconds proxyStopGracePeriod = std::chrono::seconds(6);
inline constexpr std::string_view kDefaultProxyTargetURL = "https://api.openai.com";

struct ProxyEventSessionConfig {
  std::string Mode{};       // log label; "proxy" when empty
  std::string Name{};       // the proxy's name; Mode when empty
  std::string TargetURL{};  // the proxy's direct-handler origin; the OpenAI API when empty
  std::string CADir{};      // the authority's directory; mitmCADir() when empty
  ProxyEventHandler HandleEvent{};
  bool StopOnHandlerError = false;
  std::chrono::nanoseconds DrainTimeout{0};  // defaultProxyEventDrainTimeout when not above 0
};

ProxyEventSessionConfig normalizeProxyEventSessionConfig(ProxyEventSessionConfig config);

// The "ai_event" envelope of a captured event: kind, content, metadata, agent
// type and time copied unchanged, under event_id when one is given.
protocol::Message proxyEventMessage(const proxy::AIEvent& event, std::string event_id = {});

struct ProxyEventSessionInfo {
  std::string Addr;
  std::string CACertPath;
  std::string ExtraCACertPath;
  std::string EnvFilePath;
  bool operator==(const ProxyEventSessionInfo&) const = default;
};

struct ProxyEventSessionStats {
  std::int64_t EventsHandled = 0;
  std::int64_t HandlerErrors = 0;
  std::int64_t DroppedEvents = 0;
  std::int64_t HandledRequests = 0;
  bool Partial = false;
  std::string ReasonCode;
  bool operator==(const ProxyEventSessionStats&) const = default;
};

class ProxyEventSession {
 public:
  // Any proxy, any writer (none: the environment files are written in place).
  // Never fails; Start refuses a missing proxy.
  ProxyEventSession(ProxyEventSessionConfig config, std::shared_ptr<proxy::APIProxy> proxy,
                    ProxyEnvironmentWriter writer = {});
  ~ProxyEventSession();
  ProxyEventSession(const ProxyEventSession&) = delete;
  ProxyEventSession& operator=(const ProxyEventSession&) = delete;

  // Starts once; later calls return the same info.
  Result<ProxyEventSessionInfo> Start(const Context& ctx);
  // One shutdown however many callers; each waits within its own ctx. A
  // caller whose ctx ends first gets the live figures with reason
  // "stop_context_done" and the wait error; the stop carries on.
  std::pair<ProxyEventSessionStats, Status> Stop(const Context& ctx);
  // The figures now.
  ProxyEventSessionStats Stats() const { return snapshotStats(false, ""); }
  ProxyEventSessionStats snapshotStats(bool drain_timed_out, std::string_view fallback_reason) const;

  // A one-shot signal that a thread can wait for, alone or with a Context.
  class Signal {
   public:
    void fire();
    bool fired() const;
    // True when fired within d.
    bool wait_for(std::chrono::nanoseconds d) const;
    // Until fired (true) or ctx ends (false); fired wins when both are ready.
    bool wait_or(const Context& ctx) const;

   private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
  };

 private:
  void forwardEvents();
  void drainBufferedEvents();
  bool handleEvent(const proxy::AIEvent& ev);
  // Starts the stop on its own thread, once.
  void beginShutdown(bool cancelled);
  void shutdown(bool cancelled);
  std::map<std::string, std::string> snapshotProxyEnvironment(const std::string& primary) const;
  Status cleanupProxyEnvironment(const std::map<std::string, std::string>& environment) const;

  const ProxyEventSessionConfig config_;
  const std::shared_ptr<proxy::APIProxy> proxy_;
  const ProxyEnvironmentWriter write_env_;

  // Fired to tell the forwarding thread to hand over what is queued and end.
  Context drain_ctx_;
  CancelFunc fire_drain_;
  Signal event_done_;
  Signal stop_done_;

  mutable std::mutex start_mu_;
  bool started_ = false;
  ProxyEventSessionInfo info_;
  std::map<std::string, std::string> environment_;  // script path -> bytes written
  std::optional<Context> handler_ctx_;
  CancelFunc cancel_handler_;

  std::mutex shutdown_mu_;  // the shutdown runs once, whoever asks first
  bool shutdown_started_ = false;

  mutable std::shared_mutex stop_mu_;
  Status stop_err_;
  ProxyEventSessionStats stats_;

  std::atomic<std::int64_t> events_handled_{0};
  std::atomic<std::int64_t> handler_errors_{0};

  std::thread forwarder_;
  std::thread shutdown_thread_;  // guarded by shutdown_mu_
  DoneRegistration stop_on_cancel_;
};

// NewProxyEventSession: the intercepting proxy made from the normalised
// config, with writeEnvFile.
Result<std::unique_ptr<ProxyEventSession>> NewProxyEventSession(ProxyEventSessionConfig config);

}  // namespace brelvox::client
