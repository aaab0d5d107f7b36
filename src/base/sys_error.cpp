#include "base/sys_error.h"

#include <cstring>

namespace brelvox {

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sys_error(std::string_view op, std::string_view path, int err) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, errno_text(err))
                                  : fmt::format("{} {}: {}", op, path, errno_text(err));
  return Error::with_detail(std::move(text), SysErrno{err});
}

}  // namespace brelvox
