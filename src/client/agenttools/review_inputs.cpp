#include "client/agenttools/review_inputs.h"

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/text.h"
#include "judge/review_path.h"
#include "judge/source_policy_error.h"
#include "reviewcontract/vocabulary.h"

namespace brelvox::client::agenttools {

namespace rc = reviewcontract;

namespace {

// "--- " and " ---\n" around the path.
constexpr std::size_t kHeaderFixedBytes = 9;
constexpr std::string_view kSeparator = "\n\n";

std::string lowerTrimmed(std::string_view text) { return to_lower_unicode(trim_space(text)); }

}  // namespace

rc::ReviewRequest NewV2ReviewRequestForCompetition(std::string_view taskType, std::string_view taskContext,
                                                   const std::vector<std::string>& guidance,
                                                   const std::vector<rc::ReviewFile>& files,
                                                   const rc::ReviewLimits& limits, std::string_view competition) {
  rc::ReviewRequest r;
  r.pipeline_version = rc::ReviewPipelineV2;
  r.result_schema_version = rc::ReviewResultSchemaV2;
  r.rubric_version = rc::ReviewRubricV2;
  r.source_policy_version = rc::ReviewSourcePolicyV2;
  r.repair_policy_version = rc::ReviewRepairPolicyV2;
  r.task_type = lowerTrimmed(taskType);
  if (r.task_type.empty()) r.task_type = "unknown";
  r.competition = lowerTrimmed(competition);
  r.task_context = std::string(taskContext);
  r.guidance = guidance;
  r.files = files;
  r.limits = limits;
  return r;
}

rc::ReviewRequest NewV2ReviewRequest(std::string_view taskType, std::string_view taskContext,
                                     const std::vector<std::string>& guidance, const std::vector<rc::ReviewFile>& files,
                                     const rc::ReviewLimits& limits) {
  return NewV2ReviewRequestForCompetition(taskType, taskContext, guidance, files, limits, "match");
}

Result<std::vector<rc::ReviewFile>> ReviewFilesFromSubmissionFiles(
    const std::vector<protocol::SubmissionFile>& files) {
  if (files.empty()) return fail(judge::newReviewSourcePolicyError(rc::ReviewFailureNoReviewableSource));
  std::vector<rc::ReviewFile> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto data = base64::decode(f.content);
    if (!data) return fail(judge::newReviewSourcePolicyError(rc::ReviewFailureInvalidSource));
    out.push_back({f.filename, std::move(*data)});
  }
  return out;
}

Result<std::string> BuildV2ReviewTaskContext(const std::vector<rc::ReviewFile>& files, std::string_view primaryPath) {
  const auto invalid = [] { return fail(judge::newReviewSourcePolicyError(rc::ReviewFailureInvalidSource)); };
  if (files.empty()) return invalid();
  std::string primary;
  if (!trim_space(primaryPath).empty()) {
    auto p = judge::canonicalV2ReviewPath(primaryPath);
    if (!p) return invalid();
    primary = std::move(*p);
  }

  struct entry {
    std::string path;
    const std::string* data;
  };
  std::vector<entry> entries;
  entries.reserve(files.size());
  std::set<std::string> seen;
  for (const auto& f : files) {
    auto p = judge::canonicalV2ReviewPath(f.path);
    if (!p || !valid_utf8(f.data) || !seen.insert(*p).second) return invalid();
    entries.push_back({std::move(*p), &f.data});
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const entry& a, const entry& b) {
    const bool pa = !primary.empty() && a.path == primary;
    const bool pb = !primary.empty() && b.path == primary;
    if (pa != pb) return pa;
    return a.path < b.path;
  });

  std::string text;
  for (const auto& e : entries) {
    const std::size_t separator = text.empty() ? 0 : kSeparator.size();
    const std::size_t room = static_cast<std::size_t>(rc::MaxReviewTaskContextBytes);
    // Summed one part at a time against what is left, so no sum can wrap.
    std::size_t need = separator + kHeaderFixedBytes + e.path.size();
    if (text.size() > room || need > room - text.size() || e.data->size() > room - text.size() - need) {
      return fail(judge::newReviewSourcePolicyError(rc::ReviewFailureInputTooLarge));
    }
    if (separator) text += kSeparator;
    text += "--- ";
    text += e.path;
    text += " ---\n";
    text += *e.data;
  }
  return text;
}

}  // namespace brelvox::client::agenttools
