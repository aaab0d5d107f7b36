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
// object goes. The rename replaces the target's name, never its contents, so
// a target with other hard links leaves those as they were.
class PendingFile {
 public:
  // ".<name>.tmp-XXXXXX" in the target's directory, opened O_CLOEXEC, with
  // mode already set (so the bytes are never readable more widely).
  static Result<PendingFile> create(const std::string& target, mode_t mode);
  // The same inside an open directory, for callers that walked to it
  // without following links: the file and the rename stay in that
  // directory whatever happens to its path meanwhile. `shown` is the
  // target's path for error texts.
  static Result<PendingFile> create_at(int dirfd, const std::string& name, const std::string& shown, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_; }
  const std::string& path() const { return tmp_path_; }
  Status write(std::string_view data) { return write_all(fd_, data, tmp_path_); }
  // Flushes the file, renames it over the target and flushes the directory.
  Status commit();

 private:
  PendingFile() = default;

  int dirfd_ = -1;       // owned
  std::string name_;     // the target's name in the directory
  std::string tmp_;      // the file's name there; empty once renamed
  std::string shown_;    // the target's path, for errors
  std::string tmp_path_;
  int fd_ = -1;
};

// check_replaceable, then data written through a PendingFile with mode.
Status replace_file(const std::string& path, std::string_view data, mode_t mode);

}  // namespace brelvox
