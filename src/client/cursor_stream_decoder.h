#pragma once
// Turns the Cursor agent's stream-JSON output (one JSON record per line) into
// AI events with the agent type "cursor", as the output passes by.
//
// The decoder is a byte sink: write the agent's output in chunks of any size,
// then Close once after the agent has exited. Writing never fails, so a tee
// that feeds the decoder never stops because of it. A line holds at most
// 1 MiB; a longer one is dropped whole and counted once. No lock: one thread
// writes at a time, and the callback runs on that thread before Write or
// Close returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "proxy/ai_event.h"

namespace brelvox::client {

struct CursorStreamStats {
  std::int64_t EventsEmitted = 0;
  std::int64_t MalformedRecords = 0;
  std::int64_t OversizedRecords = 0;
  bool operator==(const CursorStreamStats&) const = default;
};

inline constexpr std::size_t kCursorMaxLineBytes = 1u << 20;

class CursorStreamDecoder {
 public:
  using EmitFunc = std::function<void(const proxy::AIEvent&)>;

  explicit CursorStreamDecoder(EmitFunc emit = {});

  // Always reports the whole chunk as written.
  std::size_t Write(std::string_view chunk);
  // Decodes a last unterminated line and emits the held assistant message.
  // Only the first call acts; later writes are ignored.
  void Close();
  CursorStreamStats Stats() const { return stats_; }

 private:
  struct Record;
  void decode_line(std::string_view line);
  void reject_line();
  void handle_tool_call(const Record& rec);
  void handle_result(const Record& rec);
  void remember_session(const Record& rec);
  proxy::EventMetadata base_metadata() const;
  void flush_pending(const proxy::EventMetadata* extra);
  void emit(proxy::AIEvent ev);

  EmitFunc emit_;
  std::string line_;
  bool discarding_ = false;
  bool closed_ = false;
  std::string model_;
  std::string reported_;
  std::string session_id_;
  bool result_seen_ = false;
  std::optional<proxy::AIEvent> pending_;
  std::set<std::string, std::less<>> started_;
  std::set<std::string, std::less<>> completed_;
  CursorStreamStats stats_;
};

inline CursorStreamDecoder NewCursorStreamDecoder(CursorStreamDecoder::EmitFunc emit) {
  return CursorStreamDecoder(std::move(emit));
}

// The reported model as an id: lower case, runs of characters other than
// a-z 0-9 and "._:/@+" as one "-", at most 128 bytes, no "-" at either end.
std::string cursorModelID(std::string_view reported);
// Trimmed, then cut to at most max bytes at a character boundary.
std::string cursorBoundedText(std::string_view text, std::size_t max);
// "readFile" -> "read_file"; "edit"/"read"/"write" get a "_file" ending.
std::string cursorToolName(std::string_view key);

}  // namespace brelvox::client
