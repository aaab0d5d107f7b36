#pragma once
// What a command whose subsystem is not part of this build yet says when run.

#include <string>

#include "base/error.h"

namespace brelvox::cmd {

// The error of a command that is not built yet: "<name> is not available in
// this build yet".
Error notBuiltError(const std::string& command_path);

}  // namespace brelvox::cmd
