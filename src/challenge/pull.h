#pragma once
// Pulling a challenge version into a workspace: the bundle is downloaded
// under the version's compressed limit, checked against the published
// checksums, and its task files written under task/ without ever writing
// through a symbolic link; then the workspace manifest records what was
// pulled.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "challenge/api_client.h"
#include "challenge/archive.h"
#include "challenge/workspace.h"

namespace brelvox::challenge {

struct ChallengePullOptions {
  std::string Challenge;   // an id or a slug
  std::int64_t Version = 0;  // 0: chosen (SelectVersion) or the current one
  std::string Directory;   // empty: the slug
  bool Force = false;      // overwrite task files in a non-empty directory
  // The interactive chooser: the version list in, a version number out.
  std::function<Result<std::int64_t>(const std::vector<ChallengeVersionInfo>&)> SelectVersion;
};

// Writes the task files (each named "task/...") under directory, which must
// be missing or empty unless force is set, and creates directory/src. Every
// directory on the way below `directory` is opened relative to its parent
// without following links ("pull destination contains a symlink parent"),
// and an existing target that is a link or another non-regular file is
// refused ("pull destination contains a symlink"). Files written before a
// failure stay.
Status extractChallengeWorkspace(const std::string& directory, const std::vector<ArchiveFile>& files, bool force);

}  // namespace brelvox::challenge
