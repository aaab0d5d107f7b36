#include "logging/dev_log.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>

#include <fmt/format.h>

#include "base/sys_error.h"

namespace brelvox::logging {

Result<std::shared_ptr<LineWriter>> open_dev_log(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kDevLogName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sys_error("open", path.string(), errno));
  return fd_writer(fd, true);
}

}  // namespace brelvox::logging
