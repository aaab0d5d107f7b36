#pragma once
// Internal: the HTTP/1.1 server side of one client connection, plain or
// TLS. Each connection is one coroutine on its own strand: it reads a
// request head, awaits the request's handler inline, completes the answer
// and reads the next head (keep-alive). Once a request's body is read, a
// second coroutine watches the client alongside the handler: bytes that
// arrive meanwhile are kept for the next request, and the client's leaving
// ends the running request's context at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>  // before Asio: Boost 1.74's coroutines need it with GCC 12

#include <boost/beast/core/tcp_stream.hpp>

#include "proxy/conn_tracker.h"
#include "proxy/http_types.h"
#include "proxy/tls_layer.h"

namespace brelvox::proxy::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using TlsStream = TlsLayer<beast::tcp_stream>;

// What every connection of one listener shares. Each connection holds its
// own reference: a stop that gives up waiting leaves connections that end
// later, after their listener may be gone.
struct ServerEnv {
  std::shared_ptr<ConnTracker> tracker;
};

// A client connection handed over by the server (the CONNECT take-over):
// the socket and every byte read past the request head.
struct TakenConn {
  std::unique_ptr<beast::tcp_stream> stream;
  std::string leftover;
  std::string remote;  // peer "ip:port"
};

inline constexpr std::string_view kLocalEventPath = "/.brelvox/events/v1";

struct ServeOptions {
  // Serves every request, awaited on the connection's strand.
  Handler handler;
  // When set, CONNECT requests (except for the local event path) are handed
  // over here, on the connection's strand, with the connection.
  std::function<void(TakenConn, Request)> on_connect;
  // Waiting for a request head (after the first) / for a head or body bytes.
  std::chrono::seconds idle_timeout{300};
  std::chrono::seconds read_timeout{300};
  // Writing to a client that does not read.
  std::chrono::seconds write_timeout{300};
  // Called once on the strand when the connection ends; the text is empty
  // for an ordinary end (client closed, time-out, stop).
  std::function<void(const std::string& error)> on_end;
};

void ServePlain(ServerEnv env, TakenConn conn, ServeOptions opts);
void ServeTLS(ServerEnv env, std::unique_ptr<TlsStream> stream, std::string remote, ServeOptions opts);

}  // namespace brelvox::proxy::detail
