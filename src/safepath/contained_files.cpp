#include "safepath/contained_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/quote.h"
#include "safepath/safe_path.h"

namespace brelvox::safepath {
namespace fs = std::filesystem;
namespace {

Error sys_error(std::string_view op, const fs::path& p, int err) { return brelvox::sys_error(op, p.string(), err); }

Result<fs::path> real_path(const fs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> buf(::realpath(p.c_str(), nullptr), &std::free);
  if (!buf) return fail(sys_error("realpath", p, errno));
  return fs::path(buf.get());
}

bool under(const fs::path& real_root, const fs::path& real) {
  const std::string& r = real_root.native();
  const std::string& p = real.native();
  if (p == r) return true;
  if (!r.empty() && r.back() == '/') return p.starts_with(r);
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace

Result<fs::path> MakeDirsUnder(const fs::path& root, const fs::path& rel_dir, mode_t mode) {
  // The root is the caller's own choice (the workspace), so links on the way
  // to it are followed.
  if (auto st = make_dirs(root.empty() ? "." : root.string(), mode); !st) return fail(st.error());
  auto real_root = real_path(root.empty() ? fs::path(".") : root);
  if (!real_root) return fail(real_root.error());

  fs::path cur = *real_root;
  for (const auto& comp : rel_dir) {
    const std::string& name = comp.native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/") {
      return fail(Error::with_sentinel(fmt::format("{}: directory {} leaves {}", ErrTraversal.text,
                                                   quote(rel_dir.string()), quote(root.string())),
                                       ErrTraversal));
    }
    fs::path next = cur / name;
    for (int attempt = 0;; ++attempt) {
      struct stat st{};
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(sys_error("lstat", next, errno));
        if (::mkdir(next.c_str(), mode) == 0) break;
        // Someone else created it meanwhile: look again at what it is.
        if (errno == EEXIST && attempt == 0) continue;
        return fail(sys_error("mkdir", next, errno));
      }
      if (S_ISDIR(st.st_mode)) break;
      if (!S_ISLNK(st.st_mode)) return fail(sys_error("mkdir", next, ENOTDIR));
      auto target = real_path(next);
      if (!target) return fail(target.error());
      if (!under(*real_root, *target)) {
        return fail(Error::with_sentinel(
            fmt::format("{}: symbolic link {} leads outside {}", ErrTraversal.text, quote(next.string()),
                        quote(real_root->string())),
            ErrTraversal));
      }
      struct stat tst{};
      if (::stat(target->c_str(), &tst) != 0) return fail(sys_error("stat", *target, errno));
      if (!S_ISDIR(tst.st_mode)) return fail(sys_error("mkdir", next, ENOTDIR));
      next = *target;
      break;
    }
    cur = std::move(next);
  }
  return cur;
}

Status WriteFileNoFollow(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return failf("open {}: refusing to write through a symbolic link", path.string());
    return fail(sys_error("open", path, err));
  }
  auto close_with = [&](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return close_with(sys_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return close_with(errorf("open {}: not a regular file", path.string()));
  if (::ftruncate(fd, 0) != 0) return close_with(sys_error("truncate", path, errno));
  if (auto w = write_all(fd, data, path.string()); !w) return close_with(w.error());
  if (::close(fd) != 0) return fail(sys_error("close", path, errno));
  return {};
}

}  // namespace brelvox::safepath
