#include "challenge/pull.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_write.h"
#include "base/quote.h"
#include "base/sys_error.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "protocol/log_code.h"
#include "safepath/safe_path.h"

namespace brelvox::challenge {

namespace {

std::vector<std::string> split_slash(std::string_view name) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t slash = name.find('/');
    parts.emplace_back(name.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    name.remove_prefix(slash + 1);
  }
}

Error symlink_parent() { return errorf("pull destination contains a symlink parent"); }
Error symlink_target() { return errorf("pull destination contains a symlink"); }

// Whether an existing directory has any entry.
Result<bool> has_entries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return fail(sys_error("open", dir, errno));
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return true;
  }
  if (errno != 0) return fail(sys_error("readdir", dir, errno));
  return false;
}

// mkdir that accepts an existing directory (or a link to one, as the
// caller's own directory may be).
Status mkdir_at(int dirfd, const char* name, const std::string& path) {
  if (::mkdirat(dirfd, name, 0755) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return fail(sys_error("mkdir", path, err));
  struct stat st{};
  if (::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(sys_error("mkdir", path, ENOTDIR));
}

// The directory `name` below dirfd, created when missing, opened without
// following a link.
Result<UniqueFd> open_subdir(int dirfd, const std::string& name, const std::string& path) {
  if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(sys_error("mkdir", path, errno));
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(symlink_parent());
    if (!S_ISDIR(st.st_mode)) return fail(sys_error("mkdir", path, ENOTDIR));
  }
  return fail(sys_error("open", path, err));
}

Status write_task_file(int dirfd, const std::string& name, const std::string& shown, const std::string& path,
                       std::string_view data, bool force) {
  struct stat st{};
  const bool exists = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(st.st_mode)) return fail(symlink_target());
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return failf("pull destination contains a non-regular file at {}", shown);
  }
  if (force && exists && S_ISREG(st.st_mode)) {
    // Replaced, never written in place: the old file may have other links
    // (one outside the workspace), which must keep what they hold.
    auto f = PendingFile::create_at(dirfd, name, path, 0644);
    if (!f) return fail(wrap(f.error(), "write pulled task file"));
    BRELVOX_TRY(f->write(data));
    return f->commit();
  }
  // A new file (or, without force, an existing one that fails O_EXCL),
  // never through a link at its name.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) return fail(symlink_target());
    return fail(wrap(sys_error("open", path, err), "write pulled task file"));
  }
  BRELVOX_TRY(write_all(fd.get(), data, path));
  if (::close(fd.release()) != 0) return fail(sys_error("close", path, errno));
  return {};
}

}  // namespace

Status extractChallengeWorkspace(const std::string& directory, const std::vector<ArchiveFile>& files, bool force) {
  struct stat st{};
  if (::stat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sys_error("stat", directory, errno));
  } else if (!S_ISDIR(st.st_mode)) {
    return failf("pull destination is not a directory");
  } else {
    auto any = has_entries(directory);
    if (!any) return fail(any.error());
    if (*any && !force) return failf("pull destination is not empty (use --force to overwrite challenge files)");
  }
  BRELVOX_TRY(make_dirs(directory, 0755));
  UniqueFd root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(sys_error("open", directory, errno));
  BRELVOX_TRY(mkdir_at(root.get(), "src", directory + "/src"));

  std::vector<const ArchiveFile*> ordered;
  ordered.reserve(files.size());
  for (const auto& f : files) ordered.push_back(&f);
  std::sort(ordered.begin(), ordered.end(), [](const ArchiveFile* a, const ArchiveFile* b) { return a->name < b->name; });

  for (const ArchiveFile* f : ordered) {
    auto name = safepath::SafeName(f->name);
    if (!name || !name->starts_with("task/")) return failf("bundle contains unsafe task path");
    auto target = safepath::Safe(directory, *name);
    if (!target) return fail(target.error());

    // Walk down from the workspace one element at a time; each directory is
    // held open, so nothing swapped in meanwhile can redirect the write.
    std::vector<std::string> parts = split_slash(*name);
    UniqueFd dir;
    int cur = root.get();
    std::string path = directory;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      path += "/" + parts[i];
      auto next = open_subdir(cur, parts[i], path);
      if (!next) return fail(next.error());
      dir = std::move(*next);
      cur = dir.get();
    }
    BRELVOX_TRY(write_task_file(cur, parts.back(), *name, *target, f->data, force));
  }
  return {};
}

Result<ChallengeWorkspace> ChallengeClient::Pull(const Context& ctx, const ChallengePullOptions& opts) const {
  const std::string_view challenge = trim_space(opts.Challenge);
  if (challenge.empty()) return failf("challenge id or slug is required");
  if (opts.Version < 0) return failf("version must be positive");

  ChallengeDetail detail;
  BRELVOX_TRY(getJSON(ctx, "/api/challenges/" + path_escape(opts.Challenge), detail));
  const Challenge& ch = detail.challenge;

  std::int64_t version = opts.Version;
  if (version == 0 && opts.SelectVersion) {
    const std::string shown = terminalSafeBounded(opts.Challenge, 128, false);
    clientLog().debug("opening interactive challenge version selection",
                      {{"challenge", shown}, {"version_count", detail.versions.size()}});
    auto chosen = opts.SelectVersion(detail.versions);
    if (!chosen) {
      clientLog().warn("interactive challenge version selection failed",
                       {{"challenge", shown}, {"version_count", detail.versions.size()}, {"error", chosen.error().text()}});
      return fail(wrap(chosen.error(), "select challenge version"));
    }
    if (*chosen < 1) return failf("selected challenge version must be positive");
    version = *chosen;
    clientLog().info("challenge version selected", {{"challenge", shown}, {"version", version}});
  }
  if (version == 0) version = ch.current_version;

  auto it = std::find_if(detail.versions.begin(), detail.versions.end(),
                         [&](const ChallengeVersionInfo& v) { return v.version == version; });
  if (it == detail.versions.end()) return failf("challenge version {} is not available", version);
  const ChallengeVersionInfo& info = *it;

  const ArchiveLimits limits = effectiveArchiveLimits(info.submission);
  auto resp = request(ctx, ChallengeCall{
                               .method = "GET",
                               .path = fmt::format("/api/challenges/{}/versions/{}/bundle", path_escape(ch.id), info.version),
                               .max_body_bytes = static_cast<std::size_t>(limits.max_compressed_bytes),
                           });
  if (!resp) {
    if (is(resp.error(), kResponseTooLarge)) return failf("downloaded challenge bundle exceeds declared limit");
    return fail(resp.error());
  }
  const std::string& bundle = resp->body;
  if (resp->header("X-Checksum-SHA256") != info.public_bundle_checksum) {
    return failf("bundle checksum header does not match challenge version");
  }
  auto contents = ValidateChallengeBundle(bundle, limits, info.public_bundle_checksum);
  if (!contents) return fail(wrap(contents.error(), "verify challenge bundle"));
  const BundleManifest& m = *contents->manifest;
  if (m.challenge_id != ch.id || m.version != info.version || m.task_checksum != info.task_checksum) {
    return failf("bundle manifest does not match requested challenge version");
  }

  std::string directory = opts.Directory;
  if (directory.empty()) {
    // The slug comes from the server and becomes a path: only the plain form.
    if (!validSlug(ch.slug)) {
      return failf("challenge slug {} cannot name a directory (give the pull a directory argument)",
                   quote(terminalSafeBounded(ch.slug, 128, false)));
    }
    directory = ch.slug;
  }
  BRELVOX_TRY(extractChallengeWorkspace(directory, contents->files, opts.Force));

  ChallengeWorkspace ws{
      .schema_version = WorkspaceSchemaVersion,
      .server_url = ServerURL,
      .challenge_id = ch.id,
      .slug = ch.slug,
      .version = info.version,
      .task_checksum = info.task_checksum,
      .bundle_checksum = info.public_bundle_checksum,
      .task_type = info.task_type,
      .runtimes = info.accepted_runtimes,
      .submission = info.submission,
  };
  const std::string path = directory + "/" + std::string(kWorkspaceManifestName);
  if (auto st = replace_file(path, encodeChallengeWorkspace(ws), 0644); !st) {
    return fail(wrap(st.error(), "write challenge workspace manifest"));
  }
  clientLog().info("challenge pulled", {{"challenge_id", protocol::boundedLogCode(ch.id)},
                                        {"version", info.version},
                                        {"file_count", contents->files.size()},
                                        {"bundle_bytes", bundle.size()},
                                        {"checksum", info.public_bundle_checksum.substr(0, 8)}});
  return ws;
}

}  // namespace brelvox::challenge
