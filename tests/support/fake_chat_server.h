#pragma once
// A fake OpenAI-compatible chat-completions server on 127.0.0.1 (plain HTTP).
// It serves only POST <base path>/chat/completions (anything else gets a 404),
// records every request (headers, raw body, arrival time, connection) and
// plays scripted answers: status and headers, a delay before the headers,
// bodies that stall or drip in pieces, an early close, chunked or gzip bodies,
// redirects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/local_http_server.h"

namespace brelvox::test {

struct ChatRecord : ReceivedRequest {
  std::uint64_t connection = 0;  // which connection carried it (1, 2, ...)
  std::chrono::steady_clock::time_point arrival;
};

struct ChatAnswer {
  struct Piece {
    std::string data;
    std::chrono::milliseconds delay{0};  // waited before this piece
  };

  int status = 200;
  Headers headers;  // Content-Type: application/json unless given
  std::string body;
  // When not empty, the body goes out in these pieces (body is ignored).
  std::vector<Piece> pieces;
  std::chrono::milliseconds header_delay{0};  // before anything is sent
  bool chunked = false;                       // else Content-Length of the whole body
  std::optional<std::size_t> content_length;  // declared instead of the pieces' size (a body that never ends)
  bool gzip = false;                          // the body compressed, Content-Encoding: gzip
  bool stall = false;                         // after what was sent, hold until the server stops
  std::optional<std::size_t> close_after;     // send this many body bytes of the declared ones, then close

  // 200 with one choice whose message content is `content`; usage is the raw
  // JSON of a "usage" member, left out when empty.
  static ChatAnswer content(std::string_view content, std::string_view usage = "");
  static ChatAnswer json(int status, std::string body);
  static ChatAnswer redirect(std::string location);
};

class FakeChatServer {
 public:
  using Handler = std::function<ChatAnswer(const ChatRecord&)>;

  explicit FakeChatServer(std::string base_path = "/v1");
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // "http://127.0.0.1:<port>" followed by the base path.
  std::string base_url() const;
  std::uint16_t port() const;

  // Answers played in order, one per chat request; after them the default.
  void play(std::vector<ChatAnswer> answers);
  void set_default(ChatAnswer answer);
  // Decides every answer (the script and the default are not used).
  void set_handler(Handler handler);

  std::vector<ChatRecord> requests() const;
  // Until at least n requests have arrived or the timeout passes.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  std::size_t connections() const;

  // Ends every connection (held ones too) and joins the threads.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brelvox::test
