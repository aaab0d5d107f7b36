#pragma once
// The one outbound HTTP client (libcurl underneath, kept out of this header).
//
// Every call: no proxy taken from the environment, compression and redirects
// only when the request asks for them, peers verified against OpenSSL's
// default trust (SSL_CERT_FILE and SSL_CERT_DIR honoured), a response size cap
// enforced while receiving, and a transfer that ends at once when its Context
// is cancelled.
//
// Error texts follow the form callers and users know from Go's net/http:
//   Get "https://host/path": context deadline exceeded
//   Post "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
// Time-outs (the Context's deadline, the request's own time-out, the connect
// time-out) all satisfy is(err, kDeadlineExceeded); a cancelled Context gives
// its own error (kCanceled) wrapped the same way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelvox {

// The response body went over the request's cap (declared or received).
inline const Sentinel kResponseTooLarge{"http: response body too large"};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Connections kept open between the calls that share one pool. A call takes
// an idle transfer engine (with the connections it keeps) or makes a new one,
// and gives it back when it ends: concurrent calls never wait for each other,
// and later calls reuse the connections that earlier ones opened. Any thread
// may use it; it must outlive the calls that use it (hold it by shared_ptr).
class HttpConnectionPool {
 public:
  // At most max_idle engines are kept between calls; the rest are closed.
  explicit HttpConnectionPool(std::size_t max_idle = 32);
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  // Engines waiting for a call.
  std::size_t idle() const;

  // The engines themselves, for http_do.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One part of a multipart/form-data body. With a file name the part is a file
// upload; content_type defaults to text/plain for fields and
// application/octet-stream for files.
struct MultipartPart {
  std::string name{};
  std::string data{};
  std::string filename{};
  std::string content_type{};
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // final response only, in arrival order
  std::string body;     // empty when the request streamed through on_body
  std::string effective_url;

  // First value of the named header (ASCII case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When not empty, the body is this multipart/form-data form (body is ignored)
  // and Content-Type carries curl's random boundary.
  std::vector<MultipartPart> multipart;

  // Whole call, connection to last body byte; 0: none (the Context still rules).
  std::chrono::milliseconds timeout{0};
  // Connection set-up (DNS, TCP, TLS); 0: curl's default (300 s).
  std::chrono::milliseconds connect_timeout{0};
  // From the start of the call until the final response's headers are in; 0: none.
  std::chrono::milliseconds response_header_timeout{0};

  // Body cap; 0 means kDefaultMaxResponseBytes. Applies to streamed bodies too.
  std::size_t max_response_bytes = 0;
  static constexpr std::size_t kDefaultMaxResponseBytes = 32u << 20;
  // For a final status outside 200-299: keep at most this many body bytes and
  // end the transfer there as a success (an error answer read for its excerpt,
  // however long it is). 0: such bodies fall under max_response_bytes too.
  std::size_t error_body_bytes = 0;

  // Asks for gzip and hands the body on decoded (the cap counts decoded bytes).
  bool accept_gzip = false;
  // Connections shared with other calls; none: a fresh connection, closed at the end.
  std::shared_ptr<HttpConnectionPool> connections;

  bool follow_redirects = false;
  int max_redirects = 10;
  // false: https only (redirects included).
  bool allow_http = true;

  // Extra trust anchors (a PEM file) beside the default ones; for tests.
  std::string ca_file;

  // An http:// proxy (user information allowed) that the call tunnels
  // through with CONNECT, redirects included; empty: a direct connection.
  // Never taken from the environment here: the caller decides.
  std::string proxy;

  // Called once the final response's headers are in (status, headers and
  // effective_url filled, body empty), before any body byte and before the
  // declared length is checked against the cap. An error aborts the call and
  // is returned unchanged.
  std::function<Status(const HttpResponse& head)> on_headers;
  // Streaming: when set, each body chunk goes here and is not kept in the
  // response. An error aborts the call and is returned unchanged.
  std::function<Status(std::string_view chunk)> on_body;
  // Body bytes received so far and the declared length (-1 when unknown).
  std::function<void(std::int64_t received, std::int64_t total)> on_progress;
};

// "POST" -> "Post": a method as the operation that starts a client error text.
std::string method_op(std::string_view method);

// Performs one request. A response with any HTTP status is a success here;
// callers word status errors themselves.
Result<HttpResponse> http_do(const Context& ctx, const HttpRequest& req);

// True for every kind of time-out http_do reports.
inline bool is_timeout(const Error& err) { return err.is(kDeadlineExceeded); }

// err as a caller reports it to the player: when the request's own time limit
// (timeout, else response_header_timeout) ended the call while ctx was still
// live, "<origin> did not answer within <limit>", with err beneath it for is()
// and as() but out of the text; any other error unchanged.
Error time_limit_error(const Context& ctx, const HttpRequest& req, const Error& err);

}  // namespace brelvox
