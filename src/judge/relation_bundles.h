#pragma once
// Relation bundles: pairs of single lines from two files of the corpus that
// belong together (an import, a manifest and an entrypoint, an entrypoint and
// a module it does not import, two neighbouring modules), derived from the
// corpus alone so that a plan stays a function of its request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reviewcontract/records.h"

namespace brelvox::judge {

using reviewcontract::ReviewRelationBundle;
using reviewcontract::ReviewRelationKind;

// One corpus file rebuilt from its segments.
struct v2RelationSourceFile {
  std::string path;
  reviewcontract::ReviewFileRole role;
  std::string text;
  // Views into text, filled once the set is complete (a short text lives
  // inside its string, so a moved record would leave them dangling).
  std::vector<std::string_view> lines;
};

// The rebuilt files in ascending path order; look-ups by binary search. The
// vector is never resized once the lines are filled (moving the whole set
// keeps every record in place).
struct v2RelationSourceSet {
  std::vector<v2RelationSourceFile> files;

  const v2RelationSourceFile* find(std::string_view path) const;
};

struct v2RelationCandidate {
  ReviewRelationKind kind;
  std::string sourcePath;
  std::int64_t sourceLine = 0;
  std::string targetPath;
  std::int64_t targetLine = 0;
  friend bool operator==(const v2RelationCandidate&, const v2RelationCandidate&) = default;
};

// The corpus files rebuilt from the chunks, with every consistency check; a
// failed one refuses with "review_plan_mismatch".
Result<v2RelationSourceSet> v2RelationSourceFiles(const reviewcontract::ReviewCorpus& corpus);

// Cut after every newline, each line keeping it; no final empty line.
std::vector<std::string_view> splitV2ReviewLines(std::string_view text);
// The first line holding more than white space (from 1); 1 when none does.
std::int64_t firstMeaningfulV2ReviewLine(const std::vector<std::string_view>& lines);
// The module path of a root go.mod, or empty.
std::string v2ReviewGoModulePath(const v2RelationSourceSet& files);
// The raw texts between matching ", ' or ` quotes.
std::vector<std::string> v2ReviewQuotedValues(std::string_view line);
// The relative references one line makes, sorted (duplicates kept).
std::vector<std::string> v2ReviewLineReferences(std::string_view line, std::string_view modulePath);
// The file a reference from sourcePath names, or none.
const v2RelationSourceFile* resolveV2ReviewReference(std::string_view sourcePath, std::string_view reference,
                                                     const v2RelationSourceSet& files);

bool v2ReviewRoleCanReference(std::string_view role);
int v2ReviewRelationPriority(std::string_view kind);

// The bundles of a corpus, possibly none. More than 64 relations refuse with
// "review_plan_too_large" (the list is never cut); an inconsistent corpus
// with "review_plan_mismatch".
Result<std::vector<ReviewRelationBundle>> deriveV2ReviewRelationBundles(const reviewcontract::ReviewCorpus& corpus);

}  // namespace brelvox::judge
