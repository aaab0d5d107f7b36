#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "base/sigpipe_guard.h"
#include "base/unique_fd.h"

namespace brelvox {

namespace {

// The directory part of path, "." when there is none.
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One directory of the path: fine when it is (or leads to) a directory.
Status make_one_dir(const std::string& dir, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(sys_error("mkdir", dir, ENOTDIR));
    }
    if (errno != ENOENT) return fail(sys_error("stat", dir, errno));
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    // Created by someone else meanwhile: look again at what it is.
    if (errno == EEXIST && attempt == 0) continue;
    return fail(sys_error("mkdir", dir, errno));
  }
}

}  // namespace

Status write_all(int fd, std::string_view data, std::string_view path) {
  SigpipeGuard guard;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EPIPE) guard.saw_epipe();
      return fail(sys_error("write", path, e));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status make_dirs(const std::string& dir, mode_t mode) {
  namespace fs = std::filesystem;
  if (dir.empty()) return fail(sys_error("mkdir", dir, ENOENT));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  const fs::path p = fs::path(dir).lexically_normal();
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || cur == cur.root_path()) continue;
    BRELVOX_TRY(make_one_dir(cur.string(), mode));
  }
  return {};
}

Status check_replaceable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return failf("refusing to replace {}: not a regular file owned by the current user", path);
    }
    return {};
  }
  if (errno != ENOENT) return fail(sys_error("lstat", path, errno));
  return {};
}

Result<PendingFile> PendingFile::create(const std::string& target, mode_t mode) {
  const std::string dir = dir_of(target);
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return fail(sys_error("create temporary file in", dir, errno));
  return create_at(dirfd.get(), base_of(target), target, mode);
}

Result<PendingFile> PendingFile::create_at(int dirfd, const std::string& name, const std::string& shown,
                                          mode_t mode) {
  PendingFile f;
  f.name_ = name;
  f.shown_ = shown;
  f.dirfd_ = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  const std::string dir = dir_of(shown);
  if (f.dirfd_ < 0) return fail(sys_error("create temporary file in", dir, errno));
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string tmp = "." + name + ".tmp-";
    for (int i = 0; i < 6; ++i) tmp.push_back(kLetters[rng() % (sizeof kLetters - 1)]);
    const int fd = ::openat(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.fd_ = fd;
      f.tmp_ = std::move(tmp);
      f.tmp_path_ = (dir == "/" ? "" : dir) + "/" + f.tmp_;
      break;
    }
    if (errno != EEXIST || attempt >= 100) return fail(sys_error("create temporary file in", dir, errno));
  }
  if (::fchmod(f.fd_, mode) != 0) return fail(sys_error("chmod", f.tmp_path_, errno));
  return f;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dirfd_(std::exchange(other.dirfd_, -1)),
      name_(std::move(other.name_)),
      tmp_(std::exchange(other.tmp_, {})),
      shown_(std::move(other.shown_)),
      tmp_path_(std::move(other.tmp_path_)),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty() && dirfd_ >= 0) ::unlinkat(dirfd_, tmp_.c_str(), 0);
  if (dirfd_ >= 0) ::close(dirfd_);
}

Status PendingFile::commit() {
  if (::fsync(fd_) != 0) return fail(sys_error("sync", tmp_path_, errno));
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return fail(sys_error("close", tmp_path_, errno));
  if (::renameat(dirfd_, tmp_.c_str(), dirfd_, name_.c_str()) != 0) return fail(sys_error("rename", shown_, errno));
  tmp_.clear();
  // The rename must survive a crash too. The file is in place by now, so a
  // directory that cannot be flushed (some file systems refuse) is not a
  // failure of the write.
  ::fsync(dirfd_);
  return {};
}

Status replace_file(const std::string& path, std::string_view data, mode_t mode) {
  BRELVOX_TRY(check_replaceable(path));
  auto f = PendingFile::create(path, mode);
  if (!f) return fail(f.error());
  BRELVOX_TRY(f->write(data));
  return f->commit();
}

}  // namespace brelvox
