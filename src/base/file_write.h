#pragma once
// Writing files: all of a buffer, directories with their parents, and the
// one way a private or shared file is replaced (a temporary file beside the
// target, written whole, flushed, renamed over it, the directory flushed), so
// a crash or a full disk never leaves a half-written file behind.
//
// Failed system calls read "<op> <path>: <reason>" (sys_error).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sys_error.h"

namespace brelvox {

// Writes all of data to fd (a blocking descriptor), retrying after EINTR. A
// failed write is sys_error("write", path, errno); a reader that went away
// gives EPIPE as an error, never a SIGPIPE.
Status write_all(int fd, std::string_view data, std::string_view path = {});

// Creates dir and its missing parents with mode (less the umask, as mkdir
// does). Existing directories, and links to them, are kept as they are;
// anything else on the way fails "mkdir <path>: not a directory".
Status make_dirs(const std::string& dir, mode_t mode);

// Refuses an existing target that is not a regular file owned by this user,
// without following a link there: "refusing to replace <path>: not a regular
// file owned by the current user". A missing target is fine.
Status check_replaceable(const std::string& path);

// A fresh file beside its target, renamed over the target by commit(). Until
// then the target is untouched; a file not committed is removed when the
// object goes.
class PendingFile {
 public:
  // ".<name>.tmp-XXXXXX" in the target's directory, opened O_CLOEXEC, with
  // mode already set (so the bytes are never readable more widely).
  static Result<PendingFile> create(const std::string& target, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_; }
  const std::string& path() const { return tmp_; }
  Status write(std::string_view data) { return write_all(fd_, data, tmp_); }
  // Flushes the file, renames it over the target and flushes the directory.
  Status commit();

 private:
  PendingFile(std::string target, std::string dir, std::string tmp, int fd)
      : target_(std::move(target)), dir_(std::move(dir)), tmp_(std::move(tmp)), fd_(fd) {}

  std::string target_;
  std::string dir_;
  std::string tmp_;  // empty once renamed
  int fd_ = -1;
};

// check_replaceable, then data written through a PendingFile with mode.
Status replace_file(const std::string& path, std::string_view data, mode_t mode);

}  // namespace brelvox
