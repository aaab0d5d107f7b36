#pragma once
// Replacing the running program's executable file.
//
// The new bytes go to a fresh file in the executable's own directory, are
// flushed to disk, get the old file's permission bits and are then renamed
// over the old name in one step. Whatever fails on the way, the old file stays
// where it was and the fresh file is removed, so a runnable executable is
// always in place. A running process keeps the old file's contents, so the
// new version runs from the next start.

#include <string>

#include "base/error.h"

namespace brelvox {

// The replacement was refused for lack of rights (the directory or the file
// is not writable by this user, or the file system is read-only).
inline const Sentinel kPermissionDenied{"permission denied"};

// Absolute path of the running executable, symbolic links resolved.
Result<std::string> current_executable_path();

// Replaces the file at exe_path (symbolic links resolved: the file they lead
// to is replaced) with the bytes read from fd, from its current offset to its
// end. A permission failure satisfies is(err, kPermissionDenied).
Status replace_executable(const std::string& exe_path, int fd);

}  // namespace brelvox
