#include "client/agenttools/agent_diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/base64.h"
#include "base/file_read.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "client/agenttools/review_inputs.h"
#include "client/submission.h"
#include "judge/source_policy_error.h"
#include "logging/logging.h"
#include "reviewcontract/review_limits.h"
#include "reviewcontract/vocabulary.h"

namespace brelvox::client::agenttools {

namespace rc = reviewcontract;

namespace {

constexpr std::size_t kSniffBytes = 512;

const logging::Logger& diagLog() {
  static const logging::Logger l = logging::For("agent-diagnostics");
  return l;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// An open regular file with its size. A pipe opens without waiting for a
// writer (O_NONBLOCK) and is then refused, as is a device.
struct openedFile {
  UniqueFd fd;
  std::int64_t size = 0;
};

constexpr std::string_view kNotRegular = "not a regular file";

Result<openedFile> openRegular(const std::string& path, bool followLinks) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!followLinks) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(sys_error("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(sys_error("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(errorf("open {}: {}", path, kNotRegular));
  return openedFile{std::move(fd), static_cast<std::int64_t>(st.st_size)};
}

// The whole file, refused with `tooLarge` (a review failure code) when it
// holds more than `room` bytes, whatever its size said when it was opened.
Result<std::string> readBounded(openedFile& f, const std::string& path, std::int64_t room, std::string_view tooLarge) {
  if (room < 0 || f.size > room) return fail(judge::newReviewSourcePolicyError(tooLarge));
  auto data = read_to_end(f.fd.get(), path, static_cast<std::size_t>(room));
  if (!data) return fail(data.error());
  if (data->size() > static_cast<std::size_t>(room)) return fail(judge::newReviewSourcePolicyError(tooLarge));
  return std::move(*data);
}

// Whether the file's first bytes are text; read with pread so the file's
// offset stays at its start.
Result<bool> looksLikeTextFile(const openedFile& f, const std::string& path) {
  char buf[kSniffBytes];
  ssize_t n;
  do {
    n = ::pread(f.fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(sys_error("read", path, errno));
  if (n == 0) return true;
  return looksLikeText(std::string_view(buf, static_cast<std::size_t>(n)));
}

struct treeWalk {
  enum class kind { source, task };
  kind k;
  std::int64_t room;  // bytes still allowed
  std::vector<protocol::SubmissionFile> files;

  bool skipDir(std::string_view name) const {
    return k == kind::source ? shouldSkipReviewDir(name) : shouldSkipReviewTaskDir(name);
  }
  bool skipFile(std::string_view name) const {
    return k == kind::source ? shouldSkipReviewFile(name) : shouldSkipReviewTaskFile(name);
  }
  std::string_view tooLarge() const {
    return k == kind::source ? rc::ReviewFailureSourceTooLarge : rc::ReviewFailureInputTooLarge;
  }

  Status visit(const std::string& path, const std::string& rel, std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      if (skipDir(name)) {
        diagLog().debug(k == kind::source ? "skipping excluded review source directory"
                                          : "skipping excluded review task directory",
                        {{"path", path}});
        return {};
      }
      auto names = sorted_dir_names(path);
      if (!names) return fail(names.error());
      for (const auto& n : *names) {
        const std::string child = joinPath(path, n);
        struct stat cst{};
        if (::lstat(child.c_str(), &cst) != 0) return fail(sys_error("lstat", child, errno));
        BRELVOX_TRY(visit(child, rel.empty() ? n : rel + "/" + n, n, cst));
      }
      return {};
    }
    if (skipFile(name)) {
      diagLog().debug(k == kind::source ? "skipping excluded review source file" : "skipping excluded review task file",
                      {{"path", path}});
      return {};
    }
    return k == kind::source ? sourceFile(path, rel, st) : taskFile(path, rel);
  }

  Status sourceFile(const std::string& path, const std::string& rel, const struct stat& st) {
    const auto skip = [&] {
      diagLog().debug("skipping non-text review source file", {{"path", path}});
      return Status{};
    };
    if (!S_ISREG(st.st_mode)) return skip();
    // A file that cannot be opened for the text test counts as binary.
    auto f = openRegular(path, false);
    if (!f) return skip();
    auto text = looksLikeTextFile(*f, path);
    if (!text || !*text) return skip();
    auto data = readBounded(*f, path, room, tooLarge());
    if (!data) {
      if (judge::reviewSourcePolicyCode(data.error())) return fail(data.error());
      return fail(wrap(data.error(), "read source file {}", path));
    }
    return add(rel, *data);
  }

  // Links are read through (a task may link a shared file), but only to a
  // regular file: a link to a directory fails as a read of a directory.
  Status taskFile(const std::string& path, const std::string& rel) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      diagLog().debug("skipping non-regular review task file", {{"path", path}});
      return {};
    }
    auto f = openRegular(path, true);
    if (!f) return fail(f.error());
    auto data = readBounded(*f, path, room, tooLarge());
    if (!data) return fail(data.error());
    return add(rel, *data);
  }

  Status add(const std::string& rel, const std::string& data) {
    room -= static_cast<std::int64_t>(data.size());
    files.push_back({rel, base64::encode(data)});
    return {};
  }

  // The walk from root, which is looked at without following a link.
  Status run(const std::string& root) {
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) return fail(sys_error("lstat", root, errno));
    return visit(root, "", pathBase(root), st);
  }
};

bool isTaskMD(std::string_view name) { return equal_fold_ascii(name, "TASK.md"); }

std::int64_t encodedBytes(const std::vector<protocol::SubmissionFile>& files) {
  std::int64_t total = 0;
  for (const auto& f : files) {
    // The decoded size of padded Base64.
    std::int64_t n = static_cast<std::int64_t>(f.content.size()) / 4 * 3;
    if (f.content.ends_with("==")) n -= 2;
    else if (f.content.ends_with("=")) n -= 1;
    total += n;
  }
  return total;
}

}  // namespace

bool shouldSkipReviewDir(std::string_view name) {
  return name.starts_with(".") || name == "vendor" || name == "node_modules" || name == "__pycache__";
}

bool shouldSkipReviewFile(std::string_view name) { return name.starts_with("."); }

bool shouldSkipReviewTaskDir(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kSkipped = {
      ".git",     ".hg",      ".svn",         ".next",      ".cache", ".turbo", "build",
      "dist",     "tests",    "coverage",     "vendor",     "node_modules", "__pycache__"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

bool shouldSkipReviewTaskFile(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".tmp") || name == ".DS_Store";
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

taskgen::GeneratorConfig taskGeneratorConfigFromEnv() {
  auto cfg = taskgen::GeneratorConfigFromEnv();
  diagLog().debug("resolved task generator env config",
                  {{"provider_list_configured", !trim_space(cfg.Providers).empty()}});
  return cfg;
}

judge::ReviewerConfig reviewerConfigFromEnv(std::string_view providerOverride, std::string_view modelOverride) {
  auto cfg = judge::ReviewerConfigFromEnv();
  cfg.SelectedProvider = std::string(providerOverride);
  cfg.ModelOverride = std::string(modelOverride);
  diagLog().debug("resolved review env config",
                  {{"provider_list_configured", !trim_space(cfg.ProviderList).empty()},
                   {"selected_provider", providerOverride},
                   {"model_override_configured", !trim_space(modelOverride).empty()}});
  return cfg;
}

Result<protocol::SubmissionFile> submissionFileFromPath(const std::string& path, std::string_view filename) {
  auto f = openRegular(path, true);
  if (!f) return fail(wrap(f.error(), "read source file {}", path));
  auto data = readBounded(*f, path, kMaxReviewSourceBytes, rc::ReviewFailureSourceTooLarge);
  if (!data) {
    if (judge::reviewSourcePolicyCode(data.error())) return fail(data.error());
    return fail(wrap(data.error(), "read source file {}", path));
  }
  return protocol::SubmissionFile{std::string(filename), base64::encode(*data)};
}

Result<std::vector<protocol::SubmissionFile>> collectReviewSource(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(wrap(sys_error("stat", path, errno), "stat source path"));
  std::vector<protocol::SubmissionFile> files;
  if (!S_ISDIR(st.st_mode)) {
    auto f = submissionFileFromPath(path, pathBase(path));
    if (!f) return fail(f.error());
    files.push_back(std::move(*f));
  } else {
    treeWalk w{treeWalk::kind::source, kMaxReviewSourceBytes, {}};
    if (auto s = w.run(path); !s) {
      if (judge::reviewSourcePolicyCode(s.error())) {
        diagLog().warn("review source exceeds the size limit", {{"path", path}, {"limit_bytes", kMaxReviewSourceBytes}});
        return fail(s.error());
      }
      return fail(wrap(s.error(), "walk source path"));
    }
    files = std::move(w.files);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
  diagLog().info("collected review source",
                 {{"files", static_cast<std::int64_t>(files.size())}, {"source_bytes", encodedBytes(files)}});
  return files;
}

Result<std::vector<protocol::SubmissionFile>> collectReviewTaskFiles(const std::string& root) {
  treeWalk w{treeWalk::kind::task, rc::MaxReviewTaskContextBytes, {}};
  if (auto s = w.run(root); !s) {
    if (judge::reviewSourcePolicyCode(s.error())) return fail(s.error());
    return fail(wrap(s.error(), "walk task path"));
  }
  std::stable_sort(w.files.begin(), w.files.end(), [](const auto& a, const auto& b) {
    const bool ta = isTaskMD(a.filename), tb = isTaskMD(b.filename);
    if (ta != tb) return ta;
    return a.filename < b.filename;
  });
  return std::move(w.files);
}

Result<ReviewTaskContext> collectReviewTaskContext(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(wrap(sys_error("stat", path, errno), "stat task path"));
  if (S_ISDIR(st.st_mode)) {
    auto records = collectReviewTaskFiles(path);
    if (!records) return fail(records.error());
    if (std::none_of(records->begin(), records->end(), [](const auto& r) { return isTaskMD(r.filename); })) {
      return failf("task directory must contain TASK.md: {}", path);
    }
    auto files = ReviewFilesFromSubmissionFiles(*records);
    if (!files) return fail(files.error());
    auto context = BuildV2ReviewTaskContext(*files, "TASK.md");
    if (!context) return fail(context.error());
    diagLog().info("collected review task directory", {{"files", static_cast<std::int64_t>(records->size())},
                                                       {"context_bytes", static_cast<std::int64_t>(context->size())}});
    return ReviewTaskContext{std::move(*context), path, records->size()};
  }
  auto f = openRegular(path, true);
  if (!f) return fail(wrap(f.error(), "read task file"));
  auto data = readBounded(*f, path, rc::MaxReviewTaskContextBytes, rc::ReviewFailureInputTooLarge);
  if (!data) {
    if (judge::reviewSourcePolicyCode(data.error())) return fail(data.error());
    return fail(wrap(data.error(), "read task file"));
  }
  const std::string name = pathBase(path);
  auto context = BuildV2ReviewTaskContext({{name, std::move(*data)}}, name);
  if (!context) return fail(context.error());
  diagLog().info("collected review task file",
                 {{"files", 1}, {"context_bytes", static_cast<std::int64_t>(context->size())}});
  return ReviewTaskContext{std::move(*context), path, 1};
}

}  // namespace brelvox::client::agenttools
