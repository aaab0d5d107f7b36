#pragma once
// The development log: ".brelvox.log", appended to, created with mode 0644.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "logging/logging.h"

namespace brelvox::logging {

inline constexpr std::string_view kDevLogName = ".brelvox.log";

// Opens dir/.brelvox.log for appending (write-only, created 0644 when missing).
// close() on the writer closes the file; later writes fail.
Result<std::shared_ptr<LineWriter>> open_dev_log(const std::filesystem::path& dir);

}  // namespace brelvox::logging
