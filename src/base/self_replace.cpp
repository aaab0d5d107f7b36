#include "base/self_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace brelvox {
namespace {

bool is_permission_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

Error errno_error(std::string what, int e) {
  std::string text = fmt::format("{}: {}", what, std::strerror(e));
  if (is_permission_errno(e)) return Error::with_sentinel(std::move(text), kPermissionDenied);
  return Error(std::move(text));
}

Status write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write replacement", errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The fresh file, removed unless it was renamed into place.
struct PendingFile {
  std::string path;
  int fd = -1;
  bool placed = false;
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<std::string> current_executable_path() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return fail(errno_error("readlink /proc/self/exe", errno));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

Status replace_executable(const std::string& exe_path, int fd) {
  char resolved[PATH_MAX];
  if (!::realpath(exe_path.c_str(), resolved)) return fail(errno_error(fmt::format("resolve {}", exe_path), errno));
  std::string target = resolved;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(errno_error(fmt::format("stat {}", target), errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", target);

  auto slash = target.rfind('/');
  std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string base = target.substr(slash + 1);

  PendingFile pending;
  std::string pattern = dir + (dir == "/" ? "" : "/") + "." + base + ".new-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  pending.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (pending.fd < 0) return fail(errno_error(fmt::format("create replacement file in {}", dir), errno));
  pending.path = name.data();

  std::vector<char> chunk(1 << 16);
  std::size_t copied = 0;
  for (;;) {
    ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read new executable", errno));
    }
    if (r == 0) break;
    if (auto st = write_all(pending.fd, chunk.data(), static_cast<std::size_t>(r)); !st) return st;
    copied += static_cast<std::size_t>(r);
  }
  if (copied == 0) return fail(Error("new executable is empty"));

  // The old file's permission bits, with the execute bits it needs to run.
  mode_t mode = (st.st_mode & 07777) | S_IXUSR;
  if (::fchmod(pending.fd, mode) != 0) return fail(errno_error("set mode of replacement", errno));
  if (::fsync(pending.fd) != 0) return fail(errno_error("sync replacement", errno));
  int rc = ::close(pending.fd);
  pending.fd = -1;
  if (rc != 0) return fail(errno_error("close replacement", errno));

  if (::rename(pending.path.c_str(), target.c_str()) != 0) {
    return fail(errno_error(fmt::format("rename replacement over {}", target), errno));
  }
  pending.placed = true;
  // The rename itself must survive a crash; a failing directory sync changes
  // nothing about the file now in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace brelvox
