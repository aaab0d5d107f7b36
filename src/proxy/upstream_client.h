#pragma once
// The one upstream HTTP client of a proxy, shared by every connection
// handler and adapter.
//
// Peers are verified with OpenSSL's default trust paths (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and by host name. It never goes through a proxy
// named in the environment, never asks for compression (no Accept-Encoding
// of its own) and never undoes it. One exchange, its answer's body included,
// is limited to 600 s; upstream TLS handshakes to 10 s. Connections are kept
// and reused per origin. Do is a coroutine: it and the answer's body reads run
// on the caller's executor (an exchange's thread), while the connections
// belong to the client's own pool of contexts (the caller's own context when
// it is one of them, so its operations complete where they began), so they
// outlive any caller. That
// executor must run one handler at a time (a strand, or a context with one
// thread): a cut of the exchange (its context ending, a dial or handshake
// limit) closes the connection by a handler posted to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proxy/http_types.h"

namespace brelvox::proxy {

namespace detail {
class IoPool;
}

struct UpstreamRequest {
  std::string Method = "GET";
  std::string URL;  // absolute http or https URL
  Headers Header;   // a Host field here is ignored: the URL's host is sent
  // The body: BodyStream when set (read as it is sent, not owned), else Body.
  std::string Body;
  BodyReader* BodyStream = nullptr;
  // Keeps BodyStream alive when the request owns the stream it reads.
  std::shared_ptr<BodyReader> BodyStreamOwner;
  // For BodyStream: the length announced, -1 when unknown (sent chunked).
  std::int64_t ContentLength = -1;
  // Cancels the exchange, its answer's body included.
  Context Ctx = Context::background();
};

class UpstreamResponse {
 public:
  struct Impl;
  explicit UpstreamResponse(std::unique_ptr<Impl> impl);
  // An answer whose body was not read to the end closes its connection.
  ~UpstreamResponse();
  UpstreamResponse(const UpstreamResponse&) = delete;
  UpstreamResponse& operator=(const UpstreamResponse&) = delete;

  int StatusCode = 0;
  std::string Status;  // "200 OK"
  int Version = 11;
  Headers Header;
  std::int64_t ContentLength = -1;  // -1 when unknown

  BodyReader& Body();
  Task<Result<std::string>> ReadBody(std::size_t max = static_cast<std::size_t>(-1)) { return ReadAll(Body(), max); }

  // From now on the body is read ahead on another of the client's threads
  // while the caller sends on what was read, so a large answer takes two
  // threads: one decrypting it, one encrypting it for the agent. Body()
  // hands over the same bytes in the same order; a cut still ends the read.
  // Nothing changes when the client has one thread, the caller runs outside
  // its threads, or the body is over. Call between reads of the body.
  Task<void> ReadAhead();
  // The next piece of the body as it came (kPiece bytes at most), without a
  // copy: valid until the next read; empty at the end.
  static constexpr std::size_t kPiece = 64 << 10;
  Task<Result<std::string_view>> ReadPiece();

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<BodyReader> ahead_;
  std::unique_ptr<char[]> piece_;
};

// Test-only redirection: no production setting fills these.
struct UpstreamTestOptions {
  // "host:port" as dialled → "127.0.0.1:port" actually connected to. The
  // TLS name check still uses the original host.
  std::map<std::string, std::string> address_map;
  // PEM certificates trusted in addition to the system's.
  std::vector<std::string> extra_trust_pem;

  // The address to connect to for a dialled "host:port".
  std::string Map(const std::string& hostport) const;
};

struct UpstreamOptions {
  std::chrono::seconds timeout{600};
  std::chrono::seconds tls_handshake_timeout{10};
  std::chrono::seconds dial_timeout{30};
  std::chrono::seconds idle_timeout{90};
  std::size_t max_idle_per_host = 16;
  UpstreamTestOptions test;
};

class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamOptions options = {});
  // Shares the I/O threads of its proxy.
  UpstreamClient(UpstreamOptions options, std::shared_ptr<detail::IoPool> io);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Sends the request and returns the answer once its head has arrived.
  // Errors read like Go's: `Post "https://host/path": <cause>`, with secrets
  // in the URL's query redacted; a cancelled exchange is kCanceled, one past
  // its time limit kDeadlineExceeded.
  Task<Result<std::unique_ptr<UpstreamResponse>>> Do(UpstreamRequest req);

  // Connections kept for reuse (for tests).
  std::size_t IdleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brelvox::proxy
