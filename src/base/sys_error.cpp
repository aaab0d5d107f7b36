#include "base/sys_error.h"

#include <cstring>

#include "base/text.h"

namespace brelvox {

std::string errno_text(int err) { return lower_initial(std::strerror(err)); }

Error sys_error(std::string_view op, std::string_view path, int err) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, errno_text(err))
                                  : fmt::format("{} {}: {}", op, path, errno_text(err));
  return Error::with_detail(std::move(text), SysErrno{err});
}

}  // namespace brelvox
