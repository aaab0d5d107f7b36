#pragma once
// How an agent-review run shows its result: a styled report on the terminal,
// a plain text report, or JSON, on standard output or in a file. Every text
// that came from a model or the player is made terminal-safe and bounded
// first, so a review can neither move the cursor nor flood the screen.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fields.h"
#include "reviewcontract/records.h"

namespace brelvox::client::agenttools {

// Where a report goes; standard output when empty.
using OutputWriter = std::function<Status(std::string_view)>;

// Writes to standard output and flushes it.
Status writeStdout(std::string_view text);

struct agentReviewOutput {
  std::string Source;
  std::string Task;
  std::int64_t FileCount = 0;
  double TestPassRate = -1;  // display only; -1 when unknown
  std::optional<reviewcontract::ReviewResult> Review;
};

template <class IO, json::RecordOf<agentReviewOutput> R>
void fields(IO& io, R& rec) {
  io("source", rec.Source);
  io("task", rec.Task);
  io("file_count", rec.FileCount);
  io("test_pass_rate", rec.TestPassRate);
  io("review", rec.Review, json::kNullWhenEmpty);
}

// Bounds of the shown texts (bytes) and lists.
inline constexpr std::int64_t kShownLabelBytes = 512;
inline constexpr std::int64_t kShownFeedbackBytes = 8192;
inline constexpr std::int64_t kShownSkipReasonBytes = 1024;
inline constexpr std::size_t kShownFindings = 24;
inline constexpr std::size_t kShownLocations = 4;

// A copy with every outside text filtered and bounded, and at most 24
// findings of at most 4 locations each.
agentReviewOutput safeAgentReviewOutput(const agentReviewOutput& out);

// "json" or "text" (also empty): the rendered form of the bounded copy.
Result<std::string> renderAgentReviewOutput(const agentReviewOutput& out, std::string_view format);

// The styled report; nothing without a result.
std::string writeStyledReview(const agentReviewOutput& out);
std::string writeStyledAgentReviewFindings(const reviewcontract::ReviewResult& result);

// With an output path or a format other than "text", the rendered form goes
// to the file (and nothing to the writer) or to the writer; otherwise the
// styled report goes to the writer, whose errors are ignored.
Status emitAgentReviewOutput(const OutputWriter& writer, std::string_view format, const std::string& outputPath,
                             const agentReviewOutput& out);

}  // namespace brelvox::client::agenttools
