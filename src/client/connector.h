#pragma once
// One WebSocket connection to the master server.
//
// The dial authenticates with a one-time ticket in the URL or with the bearer
// token in a header, never both. The connection's I/O runs on one strand of
// an I/O thread it owns: its writer writes every data frame in the order the
// send queue accepted it, then the close frame (code 1000); senders on any
// thread only queue their frames and wake it. ReadLoopErr calls its handler on
// its caller's thread with each text or binary frame decoded into an envelope;
// only pings from the server extend the read deadline, so a server that
// streams data but stops pinging is still detected as gone.
//
// There is no reconnect: after any failure, or once the read loop returns,
// the connection is closed and a new Connector is needed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/ws_proxy_env.h"
#include "protocol/message.h"

namespace brelvox::client {

// Sending on a connection that is closing or closed, when no write failed.
inline const Sentinel ErrConnectorClosed{"connector: connection closed"};
// A send that does not wait found the send queue full.
inline const Sentinel ErrConnectorSendQueueFull{"connector: send queue full"};

inline constexpr std::chrono::seconds kConnHandshakeTimeout{45};
inline constexpr std::chrono::seconds kConnWriteWait{10};
inline constexpr std::chrono::seconds kConnPongWait{90};
inline constexpr int kConnSendBufferSize = 256;
// Largest incoming message. Task files arrive whole, Base64-encoded, in one
// file_push frame, so the limit sits well above any task bundle; it exists so
// that a broken or hostile peer cannot make the client buffer without bound.
inline constexpr std::size_t kConnMaxMessageBytes = 64u << 20;

// Detail of a dial error whose handshake the server refused with an HTTP
// answer (find it with as<HandshakeRefused>(err)).
struct HandshakeRefused {
  int status = 0;
};

// Detail of a read error that a close frame (or the loss of the connection,
// 1006) ended; a close frame without a status counts as 1005.
struct WebSocketClose {
  int code = 0;
  std::string reason;
};

// A match URL on another origin than the sign-in server is refused before
// anything is dialled or fetched for it: the login would not be sent there,
// so the server could only answer "unauthorized". Nothing to check when
// either is empty.
Status CheckMatchOrigin(std::string_view match_url, std::string_view server_url);

struct ConnectorOpts {
  // One-time ticket; wins over the token.
  std::string ticket{};
  // The player's bearer token, sent as "Authorization: Bearer" when there is
  // no ticket, and only when the URL's origin is token_origin.
  std::string token{};
  // The server base URL whose sign-in issued the token (ws counts as http,
  // wss as https). Required with a token.
  std::string token_origin{};
  // Written into log records only.
  std::string session_id{};
  // Limit of the whole dial: connect, TLS and WebSocket handshake. 0: 45 s.
  std::chrono::nanoseconds handshake_timeout{0};
  // Limit of each frame write; 0 or negative: 10 s.
  std::chrono::nanoseconds write_wait{0};
  // How long the reader waits for the next ping; 0 or negative: 90 s.
  std::chrono::nanoseconds read_wait{0};
  // Capacity of the send queue; 0 or negative: 256.
  int send_buffer = 0;
  // Largest incoming message; 0: kConnMaxMessageBytes.
  std::size_t max_message_bytes = 0;
  // Extra trust anchors (PEM file) beside the system's, for wss in tests.
  std::string ca_file{};
  // Where the proxy variables (HTTPS_PROXY, NO_PROXY, ...) are read; empty:
  // the process environment.
  EnvLookup env_lookup{};
  // Ends a dial in progress when it ends ("failed to connect: context
  // canceled"); the open connection does not observe it.
  Context dial_ctx = Context::background();
};

class Connector {
 public:
  using Handler = std::function<void(const protocol::Message&)>;

  // Dials `url` ("ws" or "wss") and returns the open connection with its
  // writer ready. A handshake the server refused with a non-empty
  // body fails with that body's first 512 bytes, trimmed and made safe for a
  // terminal, as the whole error text; any other failure is
  // "failed to connect: <cause>". The handshake limit bounds the dial, a
  // proxy's CONNECT exchange included, and the end of opts.dial_ctx cuts it
  // short. The proxy comes from the environment (see ws_proxy_env.h); only
  // http:// proxies are spoken, a proxy of another scheme fails the dial.
  static Result<std::shared_ptr<Connector>> NewConnectorWithOpts(std::string_view url, ConnectorOpts opts);

  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;
  // Closes (waiting for the writer to finish).
  ~Connector();

  // Sends one envelope as one text frame and waits for its write. Fails with
  // the context's error when it ends first (the frame is then skipped unless
  // its write had begun), the terminal error or ErrConnectorClosed when the
  // connection closes, or "connector: write <type> message: <cause>".
  Status SendContext(const Context& ctx, const protocol::Message& msg);
  Status Send(const protocol::Message& msg);
  // Hands one envelope to the writer and returns at once, never waiting for
  // the write nor for room: ErrConnectorSendQueueFull when the send queue is
  // full, the terminal error or ErrConnectorClosed when the connection is
  // closing. Posted and sent frames go out in the order the queue took them;
  // a posted frame whose write fails ends the connection like any other.
  Status Post(const protocol::Message& msg);

  // Reads until the connection ends, calling handler for each valid envelope
  // on this thread; invalid frames are logged and skipped. Returns no error
  // for a local close or a server close with 1000 or 1001, else
  // "connector: read message: <cause>". Closes the connection before it
  // returns.
  Status ReadLoopErr(const Handler& handler);
  void ReadLoop(const Handler& handler);

  // Starts closing (once), waits until the writer has finished, returns
  // the first write failure or none. Any number of calls, from any thread.
  Status CloseWithError();
  void Close();

  // The dial URL with `ticket` set and the query rewritten in sorted order.
  static Result<std::string> connectorURLWithTicket(std::string_view raw_url, std::string_view ticket);

  struct Impl;

 private:
  explicit Connector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace brelvox::client
