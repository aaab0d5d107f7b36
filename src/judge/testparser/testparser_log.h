#pragma once
// The component logger of the test-output parsers.

#include "logging/logging.h"

namespace brelvox::judge::testparser {

const logging::Logger& testparserLog();

}  // namespace brelvox::judge::testparser
