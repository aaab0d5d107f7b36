#pragma once
// agent-review: one AI code review on the player's machine, with the model
// providers configured in the environment, of a local source tree against a
// local task (local mode) or of a match submission the master server hands
// out (match mode). Every way of not getting a complete review ends in one
// failure error whose text is the failure code alone; a review that came
// back incomplete is shown first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fields.h"
#include "client/agenttools/agent_review_output.h"
#include "judge/reviewer.h"
#include "protocol/submission_file.h"
#include "reviewcontract/records.h"

namespace brelvox::client::agenttools {

// The operations a review needs of a reviewer.
class agentReviewer {
 public:
  struct outcome {
    std::optional<reviewcontract::ReviewResult> result;
    std::optional<Error> err;
  };
  virtual ~agentReviewer() = default;
  virtual Result<reviewcontract::PreparedReviewPlan> PrepareReviewPlan(
      const reviewcontract::ReviewRequest& request) const = 0;
  virtual outcome ReviewPrepared(const Context& ctx, const reviewcontract::ReviewRequest& request,
                                 const reviewcontract::PreparedReviewPlan& plan) const = 0;
};

using AgentReviewerFactory =
    std::function<Result<std::shared_ptr<const agentReviewer>>(const judge::ReviewerConfig& config)>;

// The configured reviewer of the environment (NewConfiguredReviewer).
Result<std::shared_ptr<const agentReviewer>> newAgentReviewer(const judge::ReviewerConfig& config);

// A match's review input carries the submission's sources: more than the
// other master calls' small records, so a longer limit.
inline constexpr std::chrono::seconds kMatchReviewInputTimeout{60};

struct AgentReviewOptions {
  std::string SourcePath;  // local mode: source file or directory
  std::string TaskPath;    // local mode: task directory or task file
  std::string MatchID;     // match mode when not empty
  std::int64_t PlayerID = 0;
  std::string ServerURL;   // empty: SERVER_URL, then the stored login's server
  std::string Format;      // "text" (also empty) or "json"
  std::string OutputPath;  // the rendered review goes here instead
  double TestPassRate = -1;
  std::string Provider;
  std::string Model;
  std::chrono::nanoseconds Timeout{0};  // 0 or less: AI_REVIEW_TIMEOUT or 3m
  OutputWriter Stdout;                  // standard output when empty
  AgentReviewerFactory NewReviewer;     // newAgentReviewer when empty
  // Match mode: the download of the review input, whole.
  std::chrono::nanoseconds RequestTimeout{kMatchReviewInputTimeout};
};

struct agentReviewInput {
  std::string TaskType;
  std::string TaskContext;
  std::vector<std::string> Guidance;
  std::vector<reviewcontract::ReviewFile> Files;
  std::string SourceLabel;
  std::string TaskLabel;
  std::int64_t FileCount = 0;
};

// The detail of a failure error: its code, one of the 13 failure codes.
struct AgentReviewFailureError {
  reviewcontract::ReviewFailureCode Code;
  std::string Error() const;
  std::string FailureCode() const { return Error(); }
};
// The error whose text is the code ("review_unavailable" for a code that is
// not a failure code); the cause is kept for is/as but never printed.
Error newAgentReviewFailure(std::string_view code, std::optional<Error> cause = std::nullopt);
// The code of a failure error in the chain, if there is one.
std::optional<std::string> agentReviewFailureCode(const Error& err);

// The result's failure code, then a policy error's, then "review_canceled"
// for a cancellation, "review_timeout" for an expired deadline, else
// "review_unavailable".
reviewcontract::ReviewFailureCode reviewFailureCodeFromAgentError(const Error& err,
                                                                  const reviewcontract::ReviewResult* result);

// "http", "web" or "stdio" (blank is "http"); anything else is the failure
// "review_invalid_source".
Result<std::string> normalizeAgentReviewTaskType(std::string_view taskType);

// The task metadata of "meta.json" and of a match's review input.
struct reviewTaskMetadata {
  std::string task_type;
  std::vector<std::string> ai_review_guidance;
};
template <class IO, json::RecordOf<reviewTaskMetadata> R>
void fields(IO& io, R& rec) {
  io("task_type", rec.task_type);
  io("ai_review_guidance", rec.ai_review_guidance);
}

struct localMetadata {
  std::string taskType;
  std::vector<std::string> guidance;
};
// Read from "meta.json" beside a task directory named "task" (any case);
// otherwise "http" and no guidance.
Result<localMetadata> localReviewMetadata(const std::string& taskPath);

struct matchReviewTaskFile {
  std::string filename;
  std::string content;  // standard Base64
  std::string save_to;
};
template <class IO, json::RecordOf<matchReviewTaskFile> R>
void fields(IO& io, R& rec) {
  io("filename", rec.filename);
  io("content", rec.content);
  io("save_to", rec.save_to);
}

// The answer of GET /api/matches/<id>/review-input.
struct matchReviewInput {
  std::string match_id;
  std::int64_t player_id = 0;
  std::string task_filename;
  std::string task_markdown;
  std::string task_metadata;  // a JSON object as text
  std::vector<matchReviewTaskFile> task_files;
  std::vector<protocol::SubmissionFile> submission_files;
  std::string submitted_at;
};
template <class IO, json::RecordOf<matchReviewInput> R>
void fields(IO& io, R& rec) {
  io("match_id", rec.match_id);
  io("player_id", rec.player_id);
  io("task_filename", rec.task_filename);
  io("task_markdown", rec.task_markdown);
  io("task_metadata", rec.task_metadata);
  io("task_files", rec.task_files);
  io("submission_files", rec.submission_files);
  io("submitted_at", rec.submitted_at);
}

// Unknown members ignored.
Result<matchReviewInput> decodeMatchReviewInput(const json::Value& answer);

// The task files of a match: its task files when it has any (contents
// decoded), else its task markdown under the task file name.
Result<std::vector<reviewcontract::ReviewFile>> reviewTaskFilesFromMatchPayload(const matchReviewInput& payload);

// Everything the review needs from a match's review input.
Result<agentReviewInput> prepareMatchReviewInput(const matchReviewInput& payload);

// "/api/matches/<escaped id>/review-input", with "?player_id=<n>" for a
// player above 0.
std::string matchReviewInputPath(std::string_view matchID, std::int64_t playerID);

Status RunAgentReviewLocal(const Context& ctx, const AgentReviewOptions& opts);
Status RunAgentReviewMatch(const Context& ctx, const AgentReviewOptions& opts);
// Match mode when MatchID is not empty, else local mode.
Status RunAgentReview(const Context& ctx, const AgentReviewOptions& opts);
// The review proper of prepared input.
Status runAgentReview(const Context& ctx, const AgentReviewOptions& opts, const agentReviewInput& input);

void logCompletedAgentReview(const reviewcontract::ReviewResult& result);

}  // namespace brelvox::client::agenttools
