#pragma once
// Driving provider adapters in memory: a response writer that records what
// the agent would receive, upstream bodies in scripted pieces, and a compact
// text form of events for assertions.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "proxy/ai_event.h"
#include "proxy/event_channel.h"
#include "proxy/http_types.h"
#include "test_util.h"  // MakeRequest, RecordingWriter

namespace brelvox::proxy::testing {

// A body handed out in the given pieces (one per read, split further when
// the reader asks for less), then the end or the given error.
class ChunkedBody final : public BodyReader {
 public:
  explicit ChunkedBody(std::vector<std::string> pieces, std::optional<Error> end_error = std::nullopt)
      : pieces_(std::move(pieces)), end_error_(std::move(end_error)) {}
  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override {
    while (next_ < pieces_.size() && pos_ == pieces_[next_].size()) {
      ++next_;
      pos_ = 0;
    }
    if (next_ == pieces_.size()) {
      if (end_error_) co_return fail(*end_error_);
      co_return std::size_t{0};
    }
    const std::string& p = pieces_[next_];
    std::size_t k = std::min(n, p.size() - pos_);
    std::copy_n(p.data() + pos_, k, dst);
    pos_ += k;
    co_return k;
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<Error> end_error_;
  std::size_t next_ = 0, pos_ = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every event waiting now.
inline std::vector<AIEvent> DrainEvents(EventChannel& ch) {
  std::vector<AIEvent> out;
  AIEvent ev;
  while (ch.TryRecv(ev) == RecvStatus::kEvent) out.push_back(std::move(ev));
  return out;
}

// Waits (bounded) for n events, then takes any others already waiting, so
// that an extra event shows up in the count.
inline std::vector<AIEvent> WaitEvents(EventChannel& ch, std::size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  std::vector<AIEvent> out;
  auto [ctx, cancel] = with_timeout(Context::background(), timeout);
  AIEvent ev;
  while (out.size() < n && ch.Recv(ctx, ev) == RecvStatus::kEvent) out.push_back(std::move(ev));
  cancel();
  for (auto& e : DrainEvents(ch)) out.push_back(std::move(e));
  return out;
}

// Metadata as JSON with sorted keys; "-" when absent.
inline std::string DescribeMetadata(const std::optional<EventMetadata>& md) {
  if (!md) return "-";
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : *md) w.key(k).value(v);
  w.end_object();
  return w.take();
}

// `kind "content" {metadata}`.
inline std::string Describe(const AIEvent& ev) {
  return ev.EventKind + " " + json::quote(ev.Content) + " " + DescribeMetadata(ev.Metadata);
}

inline std::vector<std::string> Describe(const std::vector<AIEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(Describe(e));
  return out;
}

// The offsets just past each LF.
inline std::vector<std::size_t> LineEnds(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') out.push_back(i + 1);
  }
  return out;
}

// Every flush fell just past a line's LF, in increasing order: the agent
// never waits on part of a line.
inline ::testing::AssertionResult FlushedAtLineEnds(const std::vector<std::size_t>& flushed, std::string_view body) {
  const auto ends = LineEnds(body);
  std::size_t last = 0;
  for (std::size_t f : flushed) {
    if (f <= last || std::find(ends.begin(), ends.end(), f) == ends.end()) {
      return ::testing::AssertionFailure() << "flush at " << f << " is not at a new line end";
    }
    last = f;
  }
  return ::testing::AssertionSuccess();
}

inline std::string NormalizeCRLF(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace brelvox::proxy::testing
