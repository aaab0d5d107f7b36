#include "judge/review_log.h"

namespace brelvox::judge {

const logging::Logger& reviewLog() {
  static const logging::Logger logger = logging::For("reviewer");
  return logger;
}

}  // namespace brelvox::judge
