#include "challenge/collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/file_read.h"
#include "base/quote.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"
#include "challenge/api_client.h"
#include "challenge/validation.h"

namespace brelvox::challenge {

namespace {

Error non_regular() { return errorf("submission contains a non-regular file"); }

Error collect_error(const Error& cause) { return wrap(cause, "collect challenge workspace"); }

std::string last_element(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const std::size_t slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

void reject_log(std::string_view reason, const std::string& file, const char* key, std::int64_t value,
                const char* limit_key, std::int64_t limit) {
  clientLog().debug("challenge workspace collection rejected",
                    {{"reason", reason}, {"file", file}, {key, value}, {limit_key, limit}});
}

// The source directory itself, opened without following a link.
Result<UniqueFd> open_source(std::string_view source_dir) {
  const std::string dir(source_dir);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failf("challenge source directory {} is missing", last_element(source_dir));
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ELOOP || errno == ENOTDIR) return fail(collect_error(non_regular()));
  return fail(collect_error(sys_error("open", dir, errno)));
}

Result<std::vector<std::string>> sorted_entries(int dirfd, const std::string& path) {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(sys_error("open", path, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dup), &::closedir);
  if (!d) {
    const int err = errno;
    ::close(dup);
    return fail(sys_error("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return fail(sys_error("readdir", path, errno));
  std::sort(names.begin(), names.end());
  return names;
}

struct Walk {
  const ArchiveLimits& limits;
  std::string root;
  std::vector<WorkspaceEntry> kept;
  std::int64_t total = 0;

  Status dir(int dirfd, const std::string& prefix) {
    const std::string path = prefix.empty() ? root : root + "/" + prefix;
    auto names = sorted_entries(dirfd, path);
    if (!names) return fail(names.error());
    for (const std::string& n : *names) {
      const std::string rel = prefix.empty() ? n : prefix + "/" + n;
      struct stat st{};
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(sys_error("lstat", root + "/" + rel, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        // Pruned by name before it is opened: a dependency tree of any size
        // costs one look-up.
        if (challengeCollectionExcludedDir(n)) continue;
        UniqueFd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (errno == ELOOP || errno == ENOTDIR) return fail(non_regular());
          return fail(sys_error("open", root + "/" + rel, errno));
        }
        BRELVOX_TRY(dir(sub.get(), rel));
        continue;
      }
      BRELVOX_TRY(file(rel, st));
    }
    return {};
  }

  Status file(const std::string& rel, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return fail(non_regular());
    BRELVOX_TRY(ValidateWorkspaceFileName(rel));
    const std::int64_t size = st.st_size;
    if (size > limits.max_file_bytes) {
      reject_log("max_file_bytes", rel, "file_bytes", size, "limit_bytes", limits.max_file_bytes);
      return failf("submission file {} is {} bytes, exceeding per-file limit of {} bytes", quote(rel), size,
                   limits.max_file_bytes);
    }
    if (total + size > limits.max_expanded_bytes) {
      reject_log("max_expanded_bytes", rel, "expanded_bytes", total + size, "limit_bytes", limits.max_expanded_bytes);
      return failf("submission total is {} bytes after {}, exceeding expanded limit of {} bytes", total + size,
                   quote(rel), limits.max_expanded_bytes);
    }
    const auto count = static_cast<std::int64_t>(kept.size()) + 1;
    if (count > limits.max_files) {
      reject_log("max_files", rel, "file_count", count, "limit_files", limits.max_files);
      return failf("submission has {} files at {}, exceeding file-count limit of {}", count, quote(rel),
                   limits.max_files);
    }
    total += size;
    kept.push_back({rel, size});
    return {};
  }
};

Result<std::string> read_entry(int rootfd, const std::string& root, const WorkspaceEntry& e) {
  UniqueFd dir;
  int cur = rootfd;
  std::string_view rest = e.name;
  const std::string path = root + "/" + e.name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string elem(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      UniqueFd fd(::openat(cur, elem.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd) {
        if (errno == ELOOP) return fail(non_regular());
        return fail(sys_error("open", path, errno));
      }
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return fail(sys_error("stat", path, errno));
      if (!S_ISREG(st.st_mode)) return fail(non_regular());
      auto data = read_to_end(fd.get(), path, static_cast<std::size_t>(e.size));
      if (!data) return fail(data.error());
      if (static_cast<std::int64_t>(data->size()) > e.size) {
        return failf("submission file {} changed while it was collected", quote(e.name));
      }
      return data;
    }
    UniqueFd next(::openat(cur, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return fail(non_regular());
      return fail(sys_error("open", path, errno));
    }
    dir = std::move(next);
    cur = dir.get();
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<std::vector<WorkspaceEntry>> walkChallengeWorkspace(std::string_view source_dir, const ArchiveLimits& limits) {
  BRELVOX_TRY(ValidateArchiveLimits(limits));
  auto root = open_source(source_dir);
  if (!root) return fail(root.error());
  Walk walk{limits, std::string(source_dir), {}, 0};
  if (auto st = walk.dir(root->get(), ""); !st) return fail(collect_error(st.error()));
  if (walk.kept.empty()) return failf("challenge source directory contains no files");
  return std::move(walk.kept);
}

Result<std::vector<ArchiveFile>> readChallengeWorkspace(std::string_view source_dir,
                                                        const std::vector<WorkspaceEntry>& entries) {
  auto root = open_source(source_dir);
  if (!root) return fail(root.error());
  std::vector<ArchiveFile> files;
  files.reserve(entries.size());
  for (const auto& e : entries) {
    auto data = read_entry(root->get(), std::string(source_dir), e);
    if (!data) return fail(collect_error(data.error()));
    files.push_back({"src/" + e.name, std::move(*data)});
  }
  std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) { return a.name < b.name; });
  return files;
}

Result<std::vector<ArchiveFile>> CollectChallengeWorkspace(std::string_view source_dir, const ArchiveLimits& limits) {
  auto entries = walkChallengeWorkspace(source_dir, limits);
  if (!entries) return fail(entries.error());
  return readChallengeWorkspace(source_dir, *entries);
}

}  // namespace brelvox::challenge
