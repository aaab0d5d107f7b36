#pragma once
// The source corpus of a review: the request's files, classified by role,
// with excluded files counted by reason, and the reviewable ones cut into
// numbered chunks of whole lines. Either every eligible byte is chunked (the
// coverage is complete) or the build is refused with a failure code: no part
// of an eligible file is ever dropped.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

using reviewcontract::ReviewChunkSegment;
using reviewcontract::ReviewCorpus;
using reviewcontract::ReviewFile;
using reviewcontract::ReviewFileRole;
using reviewcontract::ReviewLimits;

// One input file while the corpus is built. The bytes are a view of the
// request's own (the build copies them into the segments it returns).
struct v2ReviewSourceFile {
  std::string path;  // canonical, letter case kept
  std::string_view data;
  ReviewFileRole role;
  bool generated = false;
  bool entrypoint = false;
  std::string exclusion;  // empty when eligible
};

struct v2ReviewSourceLimits {
  std::int64_t targetBytes = 0;
  std::int64_t maxEligibleBytes = 0;
  std::int64_t maxChunks = 0;
};

// Zero fields take their defaults; a negative one gives "review source limits
// must be positive".
Result<v2ReviewSourceLimits> resolveReviewSourceLimits(const ReviewLimits& limits);

struct v2ReviewClassification {
  ReviewFileRole role;
  bool generated = false;
  bool entrypoint = false;
  std::string exclusion;
};

// Role and flags of one file from its canonical path and bytes; the first rule
// that matches decides (dependency, cache, binary, empty, then by name).
v2ReviewClassification classifyV2ReviewFile(std::string_view name, std::string_view data);

// The predicates, on the lower-cased path (name), its last element (base) or
// the bytes.
bool hasReviewDependencyDirectory(std::string_view name);
bool isReviewDependencyFile(std::string_view base);
bool hasReviewCacheDirectory(std::string_view name);
bool isV2ReviewBinary(std::string_view base, std::string_view data);
bool isGeneratedV2ReviewSource(std::string_view name, std::string_view data);
bool isV2ReviewEntrypoint(std::string_view name, std::string_view base);
bool isV2ReviewTestFile(std::string_view name, std::string_view base);
bool isV2ReviewManifest(std::string_view base);
bool isV2ReviewProduction(std::string_view base);
bool isV2ReviewPresentation(std::string_view base);
bool isV2ReviewDocumentation(std::string_view base);

// The paths whose presence makes a generated file redundant (app.js for
// app.min.js, client.proto for client.pb.go, src/x.ts for dist/x.js), sorted,
// without duplicates and without the path itself.
std::vector<std::string> generatedEquivalentCandidates(std::string_view path);
// Some candidate, looked up by lower-cased identity, names another file that
// is neither excluded nor generated.
bool hasReviewableGeneratedEquivalent(
    const v2ReviewSourceFile& file, const std::unordered_map<std::string, const v2ReviewSourceFile*>& byPath);

// One file cut into segments of whole lines of about targetBytes.
std::vector<ReviewChunkSegment> splitV2ReviewFile(const v2ReviewSourceFile& file, std::int64_t targetBytes);

// 0 (manifest) to 7 (other); excluded roles sort last.
int v2ReviewRolePriority(std::string_view role);

// The corpus of a request's files under resolved limits. Refusals are
// ReviewSourcePolicyError values ("review_invalid_source",
// "review_source_too_large", "no_reviewable_source", "review_plan_too_large");
// bad limits and an invalid coverage record are plain errors.
Result<ReviewCorpus> buildReviewCorpus(const std::vector<ReviewFile>& files, const ReviewLimits& limits);

}  // namespace brelvox::judge
