#include "base/file_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

Result<UniqueFd> open_regular(const std::string& path, bool follow_links) {
  const auto not_regular = [&] {
    return Error::with_sentinel(fmt::format("open {}: {}", path, ErrNotRegularFile.text), ErrNotRegularFile);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP && !follow_links) return fail(not_regular());
    return fail(sys_error("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  return fd;
}

Result<std::vector<std::string>> sorted_dir_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sys_error("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sys_error("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brelvox
