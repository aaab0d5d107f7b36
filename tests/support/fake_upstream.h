#pragma once
// A fake model-provider upstream for tests: HTTPS (or plain HTTP) on
// 127.0.0.1 with a certificate from a test authority of its own, scripted
// answers (whole bodies, server-sent event streams with pauses) and scripted
// faults (cut bodies, resets, hangs). Every request is recorded with the TLS
// server name it came with.
//
// Trust it with ca_pem(); point clients at it with an address map from the
// provider's host:port to address().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/local_http_server.h"

namespace brelvox::test {

struct UpstreamRequestRecord : ReceivedRequest {
  std::string sni;               // TLS server name sent by the client ("" for none or plain)
  std::uint64_t connection = 0;  // which connection carried it (1, 2, ...)
};

struct UpstreamReply {
  struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};  // waited before this piece
  };

  int status = 200;
  Headers headers;
  // Sent with Content-Length unless the headers already carry one.
  std::string body;
  // When not empty, sent chunked in these pieces (body is ignored).
  std::vector<Chunk> chunks;
  std::chrono::milliseconds delay{0};  // before anything is sent

  // Faults.
  bool hang = false;               // never answer; held until the server stops
  bool reset = false;              // close the connection without answering
  bool close_notify = false;       // end TLS in good order without answering, then close
  std::optional<std::size_t> cut_body_after;  // send the head and this many body bytes, then close
  bool close = false;              // close the connection after the answer

  static UpstreamReply json(int status, std::string body);
  static UpstreamReply text(int status, std::string body, std::string content_type = "text/plain");
  // A text/event-stream answer: each line of `lines` followed by "\n", one
  // chunk per line, `gap` between them.
  static UpstreamReply sse(const std::vector<std::string>& lines, std::chrono::milliseconds gap = {});
  // Never answers (until the server stops).
  static UpstreamReply never() {
    UpstreamReply r;
    r.hang = true;
    return r;
  }
};

// A reply script that a test replaces between requests while the fake's
// thread may be calling it: both take its lock, so a replacement never races
// a call.
class SwappableReply {
 public:
  using Fn = std::function<UpstreamReply(const UpstreamRequestRecord&)>;
  template <class F>
  SwappableReply(F f) : fn_(std::move(f)) {}
  template <class F>
  SwappableReply& operator=(F f) {
    std::lock_guard lk(mu_);
    fn_ = std::move(f);
    return *this;
  }
  UpstreamReply operator()(const UpstreamRequestRecord& r) const {
    Fn fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    return fn(r);
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
};

class FakeUpstream {
 public:
  using Handler = std::function<UpstreamReply(const UpstreamRequestRecord&)>;

  struct Options {
    bool tls = true;
    // Names the certificate covers (DNS names; IP addresses also as such).
    std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  };

  explicit FakeUpstream(Handler handler);
  FakeUpstream(Handler handler, Options options);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>".
  std::string address() const;
  // "https://127.0.0.1:<port>" (or http).
  std::string origin() const;
  // The test authority's certificate (PEM): trust this to reach the fake.
  const std::string& ca_pem() const;
  // Writes ca_pem() to a file and returns its path (removed with the server).
  std::string ca_file() const;

  void set_handler(Handler handler);
  std::vector<UpstreamRequestRecord> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  std::size_t connection_count() const;
  // Waits until n answers could not be written whole because the client
  // closed its connection.
  bool wait_for_answers_cut_by_client(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, wakes hanging answers, closes connections, joins.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brelvox::test
