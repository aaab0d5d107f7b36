#pragma once
// Task files pushed by the master server into the player's workspace.

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/message.h"

namespace brelvox::client {

// Stores one pushed file under base_dir, at save_to when given (a save_to
// ending in "/" names a directory and gets filename appended), else at
// filename. content is standard Base64 and is decoded before the path is
// resolved; a null push is an error. The path can never leave base_dir: it is joined with
// safepath::Safe, directories on the way may be symbolic links only when they
// resolve inside base_dir, and a symbolic link at the file itself is refused.
// New directories get mode 0755, new files 0644; an existing file is
// truncated and rewritten. Refused paths wrap safepath::ErrTraversal.
Status ReceiveFile(const protocol::FilePushMsg* push, const std::string& base_dir);

}  // namespace brelvox::client
