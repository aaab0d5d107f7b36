#pragma once
// The component logger of the proxy core and of every provider adapter.

#include "logging/logging.h"

namespace brelvox::proxy {

// Component "proxy". Cheap to call; the logger follows the process-wide
// handler at every record.
const logging::Logger& Log();

}  // namespace brelvox::proxy
