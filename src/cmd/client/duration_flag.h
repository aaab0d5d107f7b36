#pragma once
// Duration flags (--timeout): Go duration text ("90s", "2m30s").

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace brelvox::cmd {

// Empty text is 0; text that is not a duration fails with
// "invalid argument "<text>" for "<flag>" flag: <why>".
Result<std::chrono::nanoseconds> parseDurationFlag(std::string_view flag, std::string_view text);

}  // namespace brelvox::cmd
