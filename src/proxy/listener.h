#pragma once
// Internal: the listener lifecycle of a proxy server: listen on a loopback
// port, accept in a coroutine on the listener's strand, serve every
// connection on a strand of its own, stop gracefully.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "proxy/conn_tracker.h"
#include "proxy/http_server.h"
#include "proxy/io_pool.h"

namespace brelvox::proxy::detail {

// How long a stop lets connections finish before closing them by force.
inline constexpr std::chrono::seconds kProxyShutdownTimeout{5};

struct ProxyServerConfig {
  std::string name;          // begins this server's log messages
  std::string error_prefix;  // begins its listen error
  std::string target;        // logged only
  ServeOptions serve;        // handler and CONNECT take-over
  std::function<Status()> stop;  // run when the start context ends
};

class ProxyServer {
 public:
  explicit ProxyServer(std::shared_ptr<IoPool> io);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Listens on 127.0.0.1:0; a second start while started returns the address.
  Result<std::string> start(const Context& ctx, ProxyServerConfig cfg);
  // Closes the listener and every connection: idle ones and tunnels at once,
  // those serving a request after their answer, all of them by force when
  // kProxyShutdownTimeout passes (then the error is returned). Never waits
  // on an I/O thread. before_shutdown runs first, under the lock.
  Status stop(const std::string& name, const std::function<void()>& before_shutdown);
  // "http://" + addr + suffix; "" before the first start when asked.
  std::string baseURL(std::string_view suffix, bool empty_before_start);

  // The lock of the record, also guarding the owner's temporary files.
  std::mutex& mu() { return mu_; }
  ServerEnv env() { return ServerEnv{tracker_}; }
  bool started() const;

 private:
  // Starts the stop of the given start on a thread of its own, once.
  void stopOnDone(std::uint64_t generation, const std::function<Status()>& stop_fn, const std::string& name);
  void joinStopper();

  std::shared_ptr<IoPool> io_;
  mutable std::mutex mu_;
  std::string addr_;
  bool started_ = false;
  std::uint64_t generation_ = 0;  // of the latest start
  std::shared_ptr<ConnTracker> tracker_ = std::make_shared<ConnTracker>();

  std::mutex ctx_mu_;  // the two below; never held while taking mu_
  DoneRegistration stop_on_done_;
  std::thread stopper_;
};

}  // namespace brelvox::proxy::detail
