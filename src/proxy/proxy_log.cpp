#include "proxy/proxy_log.h"

namespace brelvox::proxy {

const logging::Logger& Log() {
  static const logging::Logger logger = logging::For("proxy");
  return logger;
}

}  // namespace brelvox::proxy
