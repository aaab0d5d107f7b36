#pragma once
// A scripted master server for tests: the HTTP API and the WebSocket endpoint
// on one loopback port (plain, or TLS with a given certificate), recording
// everything it receives.
//
// HTTP requests are answered by routes (method and path, the query ignored);
// a request without a route gets 404. A WebSocket upgrade first passes the
// gate, which may refuse it with any HTTP reply; an accepted connection runs
// the WebSocket script on the connection's own thread. Frames from the client
// are read all the time in the background (pings are answered), so a script
// only sends, waits for frames and closes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/local_http_server.h"

namespace brelvox::test {

struct WsFrame {
  bool binary = false;
  std::string data;
};

// The server side of one accepted WebSocket connection. Thread-safe.
class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const ReceivedRequest& handshake() const;

  // Each waits for its frame to be written; false once the connection is gone.
  bool send_text(std::string_view data);
  bool send_binary(std::string_view data);
  bool ping(std::string_view payload = "");
  // Sends a close frame (code 0: one without a status) and waits (bounded)
  // for the client's answer.
  bool close(int code, std::string_view reason = "");
  // Ends the TCP connection without a close frame.
  void drop();
  // Stops taking frames from the connection (so the client's writes back up)
  // until resume_reading.
  void pause_reading();
  void resume_reading();

  // The next data frame from the client not yet taken, waiting up to timeout.
  std::optional<WsFrame> next_frame(std::chrono::milliseconds timeout);
  // The next text frame that is JSON with this "type", skipping others.
  std::optional<nlohmann::json> next_message(std::string_view type, std::chrono::milliseconds timeout);
  // Every data frame received so far.
  std::vector<WsFrame> frames() const;

  // Until the connection has ended (the client's close frame or a transport end).
  bool wait_closed(std::chrono::milliseconds timeout) const;
  // The code of the client's close frame, once one arrived (0: without status).
  std::optional<int> client_close_code() const;
  // Close frames received from the client.
  int client_close_frames() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct FakeMasterOptions {
  // PEM files; both set: every connection is TLS (https / wss).
  std::string tls_cert_file;
  std::string tls_key_file;
  // Sessions start with reading paused (resume_reading starts it), so not
  // even a first message is taken in: what a client sends stays in the
  // socket buffers.
  bool ws_read_paused = false;
  // Frames a script has taken with next_frame are forgotten (frames() then
  // lists only those not yet taken), so a long run does not keep them all.
  bool forget_taken_frames = false;
};

class FakeMaster {
 public:
  using HttpHandler = std::function<Reply(const ReceivedRequest&)>;
  // nullopt accepts the upgrade; a reply refuses it.
  using WsGate = std::function<std::optional<Reply>(const ReceivedRequest&)>;
  using WsScript = std::function<void(WsPeer&)>;

  explicit FakeMaster(FakeMasterOptions opts = {});
  ~FakeMaster();
  FakeMaster(const FakeMaster&) = delete;
  FakeMaster& operator=(const FakeMaster&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS), host replaceable for TLS names.
  std::string base_url(std::string_view host = "127.0.0.1") const;
  // "ws://127.0.0.1:<port>" + path (wss with TLS).
  std::string ws_url(std::string_view path = "/ws/match-1", std::string_view host = "127.0.0.1") const;

  void route(std::string method, std::string path, HttpHandler handler);
  void set_ws_gate(WsGate gate);
  // Default: none (frames are recorded until the client closes).
  void set_ws_script(WsScript script);

  // Every HTTP request, WebSocket handshakes included, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> ws_handshakes() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The n-th accepted WebSocket connection (0-based), waiting for it.
  std::optional<WsPeer> ws_session(std::size_t n, std::chrono::milliseconds timeout) const;

  // Ends every connection and joins every thread. Called by the destructor.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brelvox::test
