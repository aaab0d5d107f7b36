#pragma once
// Gathering the participant's files from a workspace's src/ for submission:
// a sorted walk that never follows a link and never enters an excluded
// directory, the file-name policy and the archive limits checked on each
// entry before any byte of it is read, then each file read through a
// descriptor opened without following links.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "challenge/archive.h"
#include "challenge/records.h"

namespace brelvox::challenge {

// The files under source_dir, each named "src/" followed by its path below
// source_dir with forward slashes (the archive's root already in front, so a
// file at src/src/x.txt keeps its place), sorted by name. Failures of the
// walk read "collect challenge workspace: <cause>".
Result<std::vector<ArchiveFile>> CollectChallengeWorkspace(std::string_view source_dir, const ArchiveLimits& limits);

// The two steps, exposed for their tests. The walk checks names and limits
// from the file information alone; the read opens each entry again, element
// by element without following links, and refuses anything that is no longer
// a regular file or has grown since the walk.
struct WorkspaceEntry {
  std::string name;  // below source_dir, forward slashes
  std::int64_t size = 0;
};
Result<std::vector<WorkspaceEntry>> walkChallengeWorkspace(std::string_view source_dir, const ArchiveLimits& limits);
Result<std::vector<ArchiveFile>> readChallengeWorkspace(std::string_view source_dir,
                                                        const std::vector<WorkspaceEntry>& entries);

}  // namespace brelvox::challenge
