#pragma once
// The component logger of the provider layer and the task generator.

#include "logging/logging.h"

namespace brelvox::taskgen {

const logging::Logger& log();

}  // namespace brelvox::taskgen
