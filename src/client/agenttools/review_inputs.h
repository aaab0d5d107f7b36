#pragma once
// What the agent tools hand the reviewer: a plain review request, the review
// files of a submission (contents arrive in Base64), and the task context
// assembled from the files of a task. Every refusal is a review source
// policy error carrying the failure code, so the caller reports it as the
// review's own failure.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/submission_file.h"
#include "reviewcontract/records.h"

namespace brelvox::client::agenttools {

// A plain request of the staged pipeline: versions set, no candidates, no
// semantics digest. The task type is trimmed and lower-cased ("unknown" when
// blank), the competition trimmed and lower-cased; everything else is copied.
reviewcontract::ReviewRequest NewV2ReviewRequestForCompetition(std::string_view taskType, std::string_view taskContext,
                                                               const std::vector<std::string>& guidance,
                                                               const std::vector<reviewcontract::ReviewFile>& files,
                                                               const reviewcontract::ReviewLimits& limits,
                                                               std::string_view competition);
// The same for the competition "match".
reviewcontract::ReviewRequest NewV2ReviewRequest(std::string_view taskType, std::string_view taskContext,
                                                 const std::vector<std::string>& guidance,
                                                 const std::vector<reviewcontract::ReviewFile>& files,
                                                 const reviewcontract::ReviewLimits& limits);

// Each file's name as its path and its content decoded (standard Base64 with
// padding; line breaks inside are skipped). No files: "no_reviewable_source";
// a content that does not decode: "review_invalid_source".
Result<std::vector<reviewcontract::ReviewFile>> ReviewFilesFromSubmissionFiles(
    const std::vector<protocol::SubmissionFile>& files);

// "--- <path> ---\n" and the content for each file, files separated by a
// blank line, the primary file first and the rest in byte order of their
// canonical paths; at most MaxReviewTaskContextBytes in all
// ("review_input_too_large"). No files, a path the review path rule refuses,
// content that is not UTF-8 or two files with one canonical path:
// "review_invalid_source". A blank primary path names no primary file.
Result<std::string> BuildV2ReviewTaskContext(const std::vector<reviewcontract::ReviewFile>& files,
                                             std::string_view primaryPath);

}  // namespace brelvox::client::agenttools
