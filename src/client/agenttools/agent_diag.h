#pragma once
// The helpers the local agent tools share: the environment turned into the
// task generator's and the reviewer's settings, and local paths turned into
// review input (a source tree or file into sorted submission files, a task
// directory or file into the task context of a review request).
//
// The walks never follow a symbolic link inside the tree, look at every entry
// before opening it and read regular files only, each checked against its
// size first: a pipe, a device or a huge file never stalls or floods a
// review. Records go to the "agent-diagnostics" logger.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "judge/reviewer.h"
#include "protocol/submission_file.h"
#include "taskgen/provider_config.h"

namespace brelvox::client::agenttools {

// Far beyond what a review may take in (its eligible bytes are at most
// 16 MiB); a tree above it is refused with "review_source_too_large" before
// it is read whole.
inline constexpr std::int64_t kMaxReviewSourceBytes = std::int64_t{64} << 20;

bool shouldSkipReviewDir(std::string_view name);
bool shouldSkipReviewFile(std::string_view name);
bool shouldSkipReviewTaskDir(std::string_view name);
bool shouldSkipReviewTaskFile(std::string_view name);

taskgen::GeneratorConfig taskGeneratorConfigFromEnv();
// The AI_REVIEW_* settings with the provider and model chosen by the caller
// (either may be empty).
judge::ReviewerConfig reviewerConfigFromEnv(std::string_view providerOverride, std::string_view modelOverride);

// A directory: its text files below it (hidden names, vendor, node_modules
// and __pycache__ skipped, the root judged by its own name), named by their
// relative "/" paths, sorted by name. Anything else: the one file, named by
// its last path element. A root that is a link is not followed.
Result<std::vector<protocol::SubmissionFile>> collectReviewSource(const std::string& path);

struct ReviewTaskContext {
  std::string context;
  std::string label;  // the path as given
  std::size_t files = 0;
};
// The task context of a task directory (which must hold TASK.md, in any
// letter case) or of one task file.
Result<ReviewTaskContext> collectReviewTaskContext(const std::string& path);

// The files of a task directory, TASK.md (any case) first and the rest in
// byte order.
Result<std::vector<protocol::SubmissionFile>> collectReviewTaskFiles(const std::string& root);

// One regular file read whole as the record `filename` ("/" separators).
Result<protocol::SubmissionFile> submissionFileFromPath(const std::string& path, std::string_view filename);

// Go's path.Base: the last element, trailing slashes ignored; "." for an
// empty path and "/" for a path of slashes only.
std::string pathBase(std::string_view path);

}  // namespace brelvox::client::agenttools
