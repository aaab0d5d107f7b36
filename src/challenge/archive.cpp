#include "challenge/archive.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/gzip.h"
#include "base/sha256.h"
#include "base/tar.h"
#include "base/text.h"
#include "challenge/validation.h"
#include "safepath/safe_path.h"

namespace brelvox::challenge {

using json::kOmitEmpty;
using json::RecordOf;

void fields(auto& io, RecordOf<BundleManifest> auto& m) {
  io("schema_version", m.schema_version);
  io("challenge_id", m.challenge_id);
  io("slug", m.slug);
  io("version", m.version);
  io("task_checksum", m.task_checksum);
  io("bundle_checksum", m.bundle_checksum, kOmitEmpty);
  io("task_type", m.task_type);
  io("runtimes", m.runtimes);
}
BRELVOX_JSON_FIELDS_DEFINE(BundleManifest)

Error archiveRejected(std::string category) {
  challengeLog().warn("challenge archive rejected", {{"category", category}});
  std::string text = "challenge archive rejected: " + category;
  return Error::with_detail(std::move(text), ArchiveRejection{std::move(category)});
}

namespace {

std::unexpected<Error> reject(std::string category) { return fail(archiveRejected(std::move(category))); }

bool under(std::string_view name, std::string_view root) {
  return name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/';
}

bool directory_allowed(std::string_view name, archivePurpose purpose) {
  switch (purpose) {
    case archivePurpose::archiveChallengeBundle:
      return name == "src" || name == "task" || under(name, "task");
    case archivePurpose::archiveSubmission:
      return name == "src" || under(name, "src");
    case archivePurpose::archiveHiddenTests:
      return name == "tests" || under(name, "tests");
  }
  return false;
}

const char* layout_category(archivePurpose purpose) {
  switch (purpose) {
    case archivePurpose::archiveChallengeBundle:
      return "bundle_layout";
    case archivePurpose::archiveSubmission:
      return "submission_layout";
    case archivePurpose::archiveHiddenTests:
      return "hidden_tests_layout";
  }
  return "bundle_layout";
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

void sort_by_name(std::vector<ArchiveFile>& files) {
  std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) { return a.name < b.name; });
}

}  // namespace

Result<std::string> canonicalArchiveName(std::string_view name) {
  auto clean = safepath::SafeName(name);
  if (!clean || *clean == "." || name.ends_with("/.")) return failf("unsafe archive path");
  return *clean;
}

namespace {
const std::set<std::string, std::less<>>& excludedDirs() {
  static const std::set<std::string, std::less<>> excluded = {
      ".hg", ".git", ".svn", "dist", "venv", ".venv", "build", "vendor", "__pycache__", "node_modules"};
  return excluded;
}
}  // namespace

bool challengeCollectionExcludedDir(std::string_view element) {
  return excludedDirs().contains(to_lower_unicode(element));
}

Status ValidateWorkspaceFileName(std::string_view name) {
  const auto& excluded = excludedDirs();
  const std::string lower = to_lower_unicode(name);
  std::string_view rest = lower;
  std::string_view last;
  for (;;) {
    const std::size_t slash = rest.find('/');
    last = rest.substr(0, slash);
    if (excluded.contains(last)) return failf("workspace file is excluded by collection policy");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last == ".env" || last.starts_with(".env.") || last.ends_with(".pem") || last.ends_with(".key") ||
      last.ends_with(".p12") || last.ends_with(".pfx")) {
    return failf("workspace file is excluded by secret policy");
  }
  return {};
}

std::string CanonicalFileChecksum(const std::vector<ArchiveFile>& files) {
  std::vector<std::pair<std::string_view, std::string>> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.emplace_back(f.name, sha256_hex(f.data));
  std::sort(entries.begin(), entries.end());
  std::string lines;
  for (const auto& [name, hash] : entries) lines += fmt::format("{}:{}:{}\n", name.size(), name, hash);
  return sha256_hex(lines);
}

Result<std::vector<ArchiveFile>> normalizeArchiveFiles(const std::vector<ArchiveFile>& files, std::string_view root,
                                                       bool submission) {
  std::vector<ArchiveFile> out;
  out.reserve(files.size());
  std::set<std::string, std::less<>> taken;
  const std::string prefix = std::string(root) + "/";
  for (const auto& f : files) {
    auto name = canonicalArchiveName(f.name);
    if (!name) return fail(wrap(name.error(), "normalize archive file"));
    if (root == "task" && (*name == "tests" || *name == "hidden" || name->starts_with("tests/") ||
                           name->starts_with("hidden/"))) {
      return failf("normalize archive file: hidden test path is not public bundle input");
    }
    // A name that already carries the root keeps its place.
    if (!name->starts_with(prefix)) *name = prefix + *name;
    if (submission) BRELVOX_TRY(ValidateWorkspaceFileName(std::string_view(*name).substr(prefix.size())));
    if (!taken.insert(*name).second) return failf("normalize archive file: duplicate canonical path");
    out.push_back({std::move(*name), f.data});
  }
  sort_by_name(out);
  return out;
}

Result<std::string> writeDeterministicArchive(const std::vector<ArchiveFile>& files, bool with_source_dir) {
  TarWriter tar;
  if (with_source_dir) {
    if (auto st = tar.add_directory("src/"); !st) return fail(wrap(st.error(), "write source directory"));
  }
  for (const auto& f : files) tar.add_file(f.name, f.data);
  auto gz = gzip_compress(tar.finish());
  if (!gz) return fail(wrap(gz.error(), "close gzip writer"));
  return std::move(*gz);
}

Result<BuiltArchive> BuildSubmissionArchive(const std::vector<ArchiveFile>& files) {
  auto normalized = normalizeArchiveFiles(files, "src", true);
  if (!normalized) return fail(normalized.error());
  if (normalized->empty()) return failf("build submission archive: no eligible files");
  auto bytes = writeDeterministicArchive(*normalized, false);
  if (!bytes) return fail(bytes.error());
  std::string checksum = sha256_hex(*bytes);
  return BuiltArchive{std::move(*bytes), std::move(checksum)};
}

Result<ArchiveContents> validateArchive(std::string_view archive, const ArchiveLimits& limits,
                                        archivePurpose purpose) {
  BRELVOX_TRY(ValidateArchiveLimits(limits));
  if (archive.size() > static_cast<std::uint64_t>(limits.max_compressed_bytes)) return reject("compressed_size");
  ArchiveContents out;
  out.checksum = sha256_hex(archive);
  out.compressed_size = static_cast<std::int64_t>(archive.size());
  // Every inflated byte counts against the ratio (headers, padding and what
  // follows the end of the tar stream too), so no archive can make us inflate
  // more than the limits allow. One tar record of slack keeps the small
  // archives of tar programs that pad to their record size readable.
  constexpr std::uint64_t kRecordSlack = 20 * 512;
  const std::uint64_t ratio_limit =
      saturating_mul(static_cast<std::uint64_t>(limits.max_expansion_ratio), archive.size()) + kRecordSlack;
  auto gz = GzipReader::open(archive, ratio_limit);
  if (!gz) return reject("gzip");
  TarReader tar(**gz);
  std::set<std::string, std::less<>> seen;
  std::int64_t expanded = 0;
  for (;;) {
    TarHeader h;
    auto more = tar.next(h);
    if (!more) return reject(is(more.error(), ErrGzipInflateLimit) ? "expansion_ratio" : "tar");
    if (!*more) break;
    auto name = canonicalArchiveName(h.name);
    if (!name) return reject("path");
    if (!seen.insert(*name).second) return reject("duplicate_path");
    if (static_cast<std::int64_t>(std::count(name->begin(), name->end(), '/')) + 1 > limits.max_path_depth) {
      return reject("path_depth");
    }
    const bool regular = (h.type == '0' || h.type == '\0') && !h.sparse;
    if (h.type == '5') {
      if (h.size != 0) return reject("directory_size");
      if (!directory_allowed(*name, purpose)) return reject(layout_category(purpose));
      continue;
    }
    if (!regular) return reject("entry_type");
    if (h.size < 0 || h.size > limits.max_file_bytes) return reject("file_size");
    if (static_cast<std::int64_t>(out.files.size()) >= limits.max_files) return reject("file_count");
    if (expanded + h.size > limits.max_expanded_bytes) return reject("expanded_size");
    std::string data(static_cast<std::size_t>(h.size), '\0');
    std::size_t got = 0;
    for (;;) {
      // One byte more than declared may be asked for; the reader never gives it.
      char* dst = data.data() + got;
      const std::size_t room = data.size() - got;
      if (room == 0) {
        char extra;
        auto r = tar.read(&extra, 1);
        if (!r) return reject(is(r.error(), ErrGzipInflateLimit) ? "expansion_ratio" : "truncated_file");
        if (*r != 0) return reject("truncated_file");
        break;
      }
      auto r = tar.read(dst, room);
      if (!r) return reject(is(r.error(), ErrGzipInflateLimit) ? "expansion_ratio" : "truncated_file");
      if (*r == 0) return reject("truncated_file");
      got += *r;
    }
    expanded += h.size;
    switch (purpose) {
      case archivePurpose::archiveChallengeBundle:
        if (*name == "challenge.json") {
          if (out.manifest) return reject("manifest");
          auto m = json::decode_record<BundleManifest>(data, json::Mode::Lenient);
          if (!m) return reject("manifest");
          out.manifest = std::move(*m);
          continue;
        }
        if (!under(*name, "task")) return reject("bundle_layout");
        out.files.push_back({std::move(*name), std::move(data)});
        break;
      case archivePurpose::archiveSubmission: {
        if (!under(*name, "src")) return reject("submission_layout");
        std::string rel = name->substr(4);
        if (!ValidateWorkspaceFileName(rel)) return reject("collection_policy");
        out.files.push_back({std::move(rel), std::move(data)});
        break;
      }
      case archivePurpose::archiveHiddenTests:
        if (!under(*name, "tests")) return reject("hidden_tests_layout");
        out.files.push_back({std::move(*name), std::move(data)});
        break;
    }
  }
  if (out.compressed_size > 0 &&
      static_cast<std::uint64_t>(expanded) >
          saturating_mul(static_cast<std::uint64_t>(limits.max_expansion_ratio), archive.size())) {
    return reject("expansion_ratio");
  }
  if (auto st = (*gz)->finish(); !st) {
    return reject(is(st.error(), ErrGzipInflateLimit) ? "expansion_ratio" : "gzip_trailer");
  }
  if ((*gz)->trailing_bytes() != 0) return reject("trailing_data");
  out.expanded_size = expanded;
  sort_by_name(out.files);
  return out;
}

Result<ArchiveContents> ValidateChallengeBundle(std::string_view archive, const ArchiveLimits& limits,
                                                std::string_view expected_checksum) {
  auto contents = validateArchive(archive, limits, archivePurpose::archiveChallengeBundle);
  if (!contents) return contents;
  if (!expected_checksum.empty() && expected_checksum != contents->checksum) return reject("artifact_checksum");
  if (!contents->manifest) return reject("manifest_missing");
  const BundleManifest& m = *contents->manifest;
  if (m.schema_version != ManifestSchemaVersion || m.challenge_id.empty() || m.version <= 0) {
    return reject("manifest_identity");
  }
  const std::string task = CanonicalFileChecksum(contents->files);
  if (m.task_checksum != task || m.bundle_checksum != task) return reject("manifest_checksum");
  challengeLog().info("challenge bundle validated", {{"challenge_id", m.challenge_id},
                                                     {"version", m.version},
                                                     {"file_count", contents->files.size()},
                                                     {"compressed_bytes", contents->compressed_size},
                                                     {"expanded_bytes", contents->expanded_size},
                                                     {"checksum", contents->checksum.substr(0, 8)}});
  return contents;
}

Result<ArchiveContents> ValidateSubmissionArchive(std::string_view archive, const ArchiveLimits& limits,
                                                  std::string_view expected_checksum) {
  auto contents = validateArchive(archive, limits, archivePurpose::archiveSubmission);
  if (!contents) return contents;
  if (!expected_checksum.empty() && expected_checksum != contents->checksum) return reject("artifact_checksum");
  if (contents->files.empty()) return reject("empty");
  challengeLog().info("submission artifact validated", {{"file_count", contents->files.size()},
                                                        {"compressed_bytes", contents->compressed_size},
                                                        {"expanded_bytes", contents->expanded_size},
                                                        {"checksum", contents->checksum.substr(0, 8)}});
  return contents;
}

}  // namespace brelvox::challenge
