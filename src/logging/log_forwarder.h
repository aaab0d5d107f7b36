#pragma once
// Passes every log line to its destination and hands the lines that look like
// trouble to a sender (in development mode, the match connection).
//
// Writing never waits for the sender: a matching line goes into a small
// bounded queue served by the forwarder's own thread, and a line that does not
// fit is dropped and counted. The log handler calls write() under its own
// lock, and the connection's writer thread logs after each message it sends; a
// write that waited for the connection could wait for a thread that waits for
// that lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/logging.h"

namespace brelvox::logging {

class LogForwarder : public LineWriter {
 public:
  // Receives one matching line, trimmed of surrounding white space.
  using Sender = std::function<void(const std::string& line)>;

  static constexpr std::size_t kDefaultQueueCapacity = 64;
  // Checked in this order; the first found (as a substring, any letter case)
  // hands the line over once.
  static constexpr std::string_view kErrorKeywords[] = {"error",   "failed",  "fatal",
                                                        "panic",   "warning", "unexpected"};

  explicit LogForwarder(std::shared_ptr<LineWriter> destination,
                        std::size_t queue_capacity = kDefaultQueueCapacity);
  // Joins the forwarder's thread; lines still queued are not sent.
  ~LogForwarder() override;
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Replaces the sender (an empty function stops forwarding). When this
  // returns, the previous sender is not running and is never called again,
  // and lines queued for it are discarded. The sender runs on the forwarder's
  // thread and must not wait on anything a caller of set_sender holds.
  void set_sender(Sender fn);

  // Writes bytes to the destination (whole, under a lock) and returns its
  // count or error; a matching line is queued for the sender whatever the
  // destination answered.
  Result<std::size_t> write(std::string_view bytes) override;

  // Lines that matched while a sender was set but found the queue full.
  std::uint64_t dropped() const;

 private:
  struct Slot {
    Sender fn;
  };
  struct Item {
    std::string line;
    std::shared_ptr<const Slot> slot;
  };
  void run(std::stop_token stop);

  std::shared_ptr<LineWriter> destination_;
  const std::size_t capacity_;
  std::mutex write_mu_;  // whole writes to the destination

  std::atomic<std::shared_ptr<const Slot>> sender_;
  std::mutex send_mu_;  // held while a sender runs; set_sender waits on it

  mutable std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Item> queue_;
  std::uint64_t dropped_ = 0;
  std::jthread thread_;  // started with the first sender; last member, so it stops first
};

// A forwarder over destination, without a sender.
std::shared_ptr<LogForwarder> make_log_forwarder(std::shared_ptr<LineWriter> destination);

}  // namespace brelvox::logging
