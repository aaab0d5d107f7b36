#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/sigpipe_guard.h"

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
  std::string dir = dir_of(target);
  std::string pattern = (dir == "/" ? "" : dir) + "/." + base_of(target) + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(sys_error("create temporary file in", dir, errno));
  PendingFile f(target, std::move(dir), name.data(), fd);
  if (::fchmod(fd, mode) != 0) return fail(sys_error("chmod", f.tmp_, errno));
  return f;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      dir_(std::move(other.dir_)),
      tmp_(std::exchange(other.tmp_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status PendingFile::commit() {
  if (::fsync(fd_) != 0) return fail(sys_error("sync", tmp_, errno));
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return fail(sys_error("close", tmp_, errno));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(sys_error("rename", target_, errno));
  tmp_.clear();
  // The rename must survive a crash too. The file is in place by now, so a
  // directory that cannot be flushed (some file systems refuse) is not a
  // failure of the write.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
