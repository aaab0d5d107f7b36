#include "cmd/client/pending_commands.h"

namespace brelvox::cmd {

Error notBuiltError(const std::string& command_path) {
  return errorf("{} is not available in this build yet", command_path);
}

}  // namespace brelvox::cmd
