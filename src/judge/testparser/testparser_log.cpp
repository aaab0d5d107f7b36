#include "judge/testparser/testparser_log.h"

namespace brelvox::judge::testparser {

const logging::Logger& testparserLog() {
  static const logging::Logger logger = logging::For("testparser");
  return logger;
}

}  // namespace brelvox::judge::testparser
