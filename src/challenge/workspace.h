#pragma once
// The workspace manifest ".brelvox-challenge.json": what a pull fetched, read
// back by every later step in that workspace.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "challenge/api_client.h"
#include "challenge/records.h"

namespace brelvox::challenge {

inline constexpr std::string_view kWorkspaceManifestName = ".brelvox-challenge.json";
inline constexpr int WorkspaceSchemaVersion = 1;

struct ChallengeWorkspace {
  std::int64_t schema_version = 0;
  std::string server_url;
  std::string challenge_id;
  std::string slug;
  std::int64_t version = 0;
  std::string task_checksum;
  std::string bundle_checksum;  // SHA-256 of the bundle's bytes
  std::string task_type;
  std::vector<std::string> runtimes;   // null when the version listed none
  ChallengeSubmissionPolicy submission;  // as received, zero limits kept
  friend bool operator==(const ChallengeWorkspace&, const ChallengeWorkspace&) = default;
};
BRELVOX_JSON_FIELDS_DECLARE(ChallengeWorkspace);

// Two-space indented JSON ending in a line feed.
std::string encodeChallengeWorkspace(const ChallengeWorkspace& ws);

// Reads the manifest of the workspace in `directory`: unknown keys refused,
// anything after the first JSON value not looked at, and the identity
// (schema 1, server, challenge id, version, 64-character task checksum)
// required.
Result<ChallengeWorkspace> LoadChallengeWorkspace(std::string_view directory);

// The limits a version's archives are checked with: its own when it declares
// a compressed limit above 0, otherwise every default. Pull and submission
// agree on this, so a workspace pulled under the defaults submits under them.
ArchiveLimits effectiveArchiveLimits(const ChallengeSubmissionPolicy& policy);

}  // namespace brelvox::challenge
