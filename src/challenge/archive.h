#pragma once
// Task bundles and submission archives: gzip-compressed tar streams handled
// whole in memory. One reader checks every archive under a layout; the
// submission writer is deterministic (the same files give the same bytes).
// Rejections are errors with an ArchiveRejection detail whose text is
// "challenge archive rejected: <category>", logged on "challenge".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "challenge/records.h"

namespace brelvox::challenge {

struct ArchiveFile {
  std::string name;  // slash-separated, relative
  std::string data;
  friend bool operator==(const ArchiveFile&, const ArchiveFile&) = default;
};

// "challenge.json" at the root of a task bundle.
struct BundleManifest {
  std::int64_t schema_version = 0;
  std::string challenge_id;
  std::string slug;
  std::int64_t version = 0;
  std::string task_checksum;
  std::string bundle_checksum;  // omitted when empty
  std::string task_type;
  std::vector<std::string> runtimes;
  friend bool operator==(const BundleManifest&, const BundleManifest&) = default;
};
BRELVOX_JSON_FIELDS_DECLARE(BundleManifest);

struct ArchiveContents {
  std::optional<BundleManifest> manifest;  // bundles only
  std::vector<ArchiveFile> files;          // sorted by name (byte order)
  std::string checksum;                    // SHA-256 of the compressed bytes, lower-case hex
  std::int64_t compressed_size = 0;
  std::int64_t expanded_size = 0;  // all regular members read, the manifest included
};

// The detail of every archive rejection.
struct ArchiveRejection {
  std::string category;
};

enum class archivePurpose { archiveChallengeBundle = 0, archiveSubmission = 1, archiveHiddenTests = 2 };

// The archive of the files under "src/", and the SHA-256 of its bytes.
struct BuiltArchive {
  std::string bytes;
  std::string checksum;
};
Result<BuiltArchive> BuildSubmissionArchive(const std::vector<ArchiveFile>& files);

// The reader with the bundle layout, then the expected checksum (when given),
// the manifest's identity and its two task checksums.
Result<ArchiveContents> ValidateChallengeBundle(std::string_view archive, const ArchiveLimits& limits,
                                                std::string_view expected_checksum);
// The reader with the submission layout (files named without "src/"), then
// the expected checksum (when given); at least one file.
Result<ArchiveContents> ValidateSubmissionArchive(std::string_view archive, const ArchiveLimits& limits,
                                                  std::string_view expected_checksum);

// SHA-256 over "<len(name)>:<name>:<sha256(data)>\n" lines sorted by name,
// then hash; lower-case hex.
std::string CanonicalFileChecksum(const std::vector<ArchiveFile>& files);

// Refuses version-control data, build output, dependencies and secrets
// (element names compared after Unicode lower-casing).
Status ValidateWorkspaceFileName(std::string_view name);
// Whether one path element names a directory the collection leaves out
// (".git", "node_modules", "build" and the like), ignoring letter case.
bool challengeCollectionExcludedDir(std::string_view element);

// Internal steps, exposed for their tests.
Result<ArchiveContents> validateArchive(std::string_view archive, const ArchiveLimits& limits,
                                        archivePurpose purpose);
Result<std::vector<ArchiveFile>> normalizeArchiveFiles(const std::vector<ArchiveFile>& files, std::string_view root,
                                                       bool submission);
Result<std::string> canonicalArchiveName(std::string_view name);
Result<std::string> writeDeterministicArchive(const std::vector<ArchiveFile>& files, bool with_source_dir);
Error archiveRejected(std::string category);

}  // namespace brelvox::challenge
