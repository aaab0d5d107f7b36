#include "base/self_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/file_write.h"

namespace brelvox {
namespace {

bool is_permission_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// A failed system call, marked as a permission failure when it is one.
Error with_permission(Error err) {
  const auto* sys = err.as<SysErrno>();
  if (sys && is_permission_errno(sys->code)) return Error::with_sentinel(err.text(), kPermissionDenied);
  return err;
}

Error errno_error(std::string_view op, std::string_view path, int e) { return with_permission(sys_error(op, path, e)); }

}  // namespace

Result<std::string> current_executable_path() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return fail(errno_error("readlink", "/proc/self/exe", errno));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

Status replace_executable(const std::string& exe_path, int fd) {
  char resolved[PATH_MAX];
  if (!::realpath(exe_path.c_str(), resolved)) return fail(errno_error("resolve", exe_path, errno));
  std::string target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(errno_error("stat", target, errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", target);

  // The old file's permission bits, with the execute bits it needs to run.
  mode_t mode = (st.st_mode & 07777) | S_IXUSR;
  auto pending = PendingFile::create(target, mode);
  if (!pending) return fail(with_permission(pending.error()));

  std::vector<char> chunk(1 << 16);
  std::size_t copied = 0;
  for (;;) {
    ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read new executable", "", errno));
    }
    if (r == 0) break;
    if (auto w = pending->write({chunk.data(), static_cast<std::size_t>(r)}); !w) return fail(with_permission(w.error()));
    copied += static_cast<std::size_t>(r);
  }
  if (copied == 0) return fail(Error("new executable is empty"));
  if (auto c = pending->commit(); !c) return fail(with_permission(c.error()));
  return {};
}

}  // namespace brelvox
