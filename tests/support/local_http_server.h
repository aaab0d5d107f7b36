#pragma once
// A small scripted HTTP/1.1 server on 127.0.0.1 for tests.
//
// Each connection gets a thread of its own (owned, joined on stop). A handler
// turns each request into a reply; the reply can stream its body as chunks
// with delays, or hang without answering until the server stops. Every request
// received is recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brelvox::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;

  // First value of a header (ASCII case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

struct Reply {
  struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};  // waited before this chunk is sent
  };

  int status = 200;
  Headers headers;
  // Sent with a Content-Length unless headers already carry one (which may
  // then lie on purpose).
  std::string body;
  // When not empty, the body goes out chunked (Transfer-Encoding: chunked) in
  // these pieces; `body` is ignored.
  std::vector<Chunk> chunks;
  // Wait this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Never answer; the connection stays open until the server stops.
  bool hang = false;
  // Close the connection after this reply.
  bool close = false;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body) { return text(status, std::move(body), "application/json"); }
  static Reply never() {
    Reply r;
    r.hang = true;
    return r;
  }
};

class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 on an ephemeral port at once.
  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  void set_handler(Handler handler);
  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Blocks until at least n requests have arrived or the timeout passes.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, wakes every connection (hanging ones too) and joins the
  // threads. Called by the destructor.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brelvox::test
