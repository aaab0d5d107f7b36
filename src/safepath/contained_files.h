#pragma once
// Writing files under a root directory without leaving it through symbolic
// links. Safe() keeps a name lexically inside a directory; these keep the
// file-system effects inside as well: a directory on the way may be a link
// only when it resolves under the root's real path, and the file itself is
// never written through a link.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brelvox::safepath {

// Creates root/rel_dir and its missing parents (new directories get `mode`,
// subject to the umask) and returns its real path. rel_dir is relative and
// clean (as Safe() leaves it); "" or "." names the root itself, which is
// created when missing. A component that exists must be a directory, or a
// symbolic link resolving to a directory under the real root; anything else
// fails (a link leading outside wraps ErrTraversal).
Result<std::filesystem::path> MakeDirsUnder(const std::filesystem::path& root, const std::filesystem::path& rel_dir,
                                            mode_t mode);

// Writes data to path: creates it with `mode` (subject to the umask) or
// truncates an existing regular file, keeping its mode. A symbolic link or
// any other non-regular file at path is refused, not followed.
Status WriteFileNoFollow(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace brelvox::safepath
