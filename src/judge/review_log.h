#pragma once
// The component logger of the code review: every review record goes here.

#include "logging/logging.h"

namespace brelvox::judge {

const logging::Logger& reviewLog();

}  // namespace brelvox::judge
