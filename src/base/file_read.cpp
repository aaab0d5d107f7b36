#include "base/file_read.h"

#include <unistd.h>

#include <cerrno>
namespace brelvox {

Result<std::string> read_to_end(int fd, std::string_view path, std::size_t max) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > max) return data;
  }
}

}  // namespace brelvox
