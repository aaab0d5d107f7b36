#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {

const logging::Logger& log() {
  static const logging::Logger logger = logging::For("taskgen");
  return logger;
}

}  // namespace brelvox::taskgen
