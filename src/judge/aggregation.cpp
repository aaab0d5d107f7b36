#include "judge/aggregation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"
#include "judge/review_log.h"
#include "judge/review_text.h"
#include "reviewcontract/model_response.h"
#include "reviewcontract/result_validation.h"

namespace brelvox::judge {
namespace {

namespace rc = reviewcontract;

constexpr std::size_t kFeedbackFindings = 2;

brelvox::Error invalid(std::string_view code, std::string field, std::string reason = {}) {
  return reviewStageValidationError{std::string(code), std::move(field), std::move(reason)}.toError();
}

int kindRank(std::string_view kind) {
  if (kind == rc::ReviewEvidenceIssue) return 0;
  if (kind == rc::ReviewEvidenceStrength) return 1;
  return 2;
}

int severityRank(std::string_view severity) {
  if (severity == rc::ReviewSeverityCritical) return 0;
  if (severity == rc::ReviewSeverityMajor) return 1;
  if (severity == rc::ReviewSeverityMinor) return 2;
  return 3;
}

int confidenceRank(std::string_view confidence) {
  if (confidence == rc::ReviewConfidenceHigh) return 0;
  if (confidence == rc::ReviewConfidenceMedium) return 1;
  if (confidence == rc::ReviewConfidenceLow) return 2;
  return 3;
}

using orderKey = std::tuple<int, int, int, std::string_view, std::int64_t, std::string_view, std::string_view,
                            std::string_view>;

// Severity decides only between two issues, so strengths rank it equal.
orderKey keyOf(std::string_view kind, std::string_view severity, std::string_view confidence,
               const rc::ReviewLocation* first, std::string_view category, std::string_view reason,
               std::string_view id) {
  const int k = kindRank(kind);
  return {k,
          k == 0 ? severityRank(severity) : 0,
          confidenceRank(confidence),
          first ? std::string_view(first->path) : std::string_view(),
          first ? first->start_line : 0,
          category,
          reason,
          id};
}

orderKey keyOf(const groundedReviewEvidence& e) {
  return keyOf(e.Kind, e.Severity, e.Confidence, e.Locations.empty() ? nullptr : &e.Locations.front().Location,
               e.Category, e.Reason, e.ID);
}

orderKey keyOf(const rc::ReviewFinding& f) {
  return keyOf(rc::ReviewEvidenceIssue, f.severity, f.confidence, f.locations.empty() ? nullptr : &f.locations.front(),
               f.category, f.reason, f.id);
}

// An issue must pass the finding validation and a strength the signal
// validation; any other kind fails.
Status validateEvidenceItem(const groundedReviewEvidence& item) {
  if (item.Kind == rc::ReviewEvidenceIssue) return rc::ValidateFinding(item.finding());
  if (item.Kind == rc::ReviewEvidenceStrength) return rc::ValidateSignal(item.signal());
  return fail(Error("invalid evidence kind"));
}

// Every run of white space as one space, none at either end.
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_rune(s.substr(i));
    if (r.valid && is_space(r.rune)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string feedbackLocation(const rc::ReviewLocation& l) {
  if (l.start_line == l.end_line) return fmt::format("{}:{}", l.path, l.start_line);
  return fmt::format("{}:{}-{}", l.path, l.start_line, l.end_line);
}

}  // namespace

double v2ReviewSeverityCeiling(std::string_view severity) {
  if (severity == rc::ReviewSeverityCritical) return 20;
  if (severity == rc::ReviewSeverityMajor) return 60;
  if (severity == rc::ReviewSeverityMinor) return 80;
  return 0;
}

bool lessV2ReviewEvidence(const groundedReviewEvidence& a, const groundedReviewEvidence& b) {
  return keyOf(a) < keyOf(b);
}

bool lessV2ReviewFinding(const rc::ReviewFinding& a, const rc::ReviewFinding& b) { return keyOf(a) < keyOf(b); }

Status validateV2SupportedEvidenceBounds(const std::vector<groundedReviewEvidence>& items) {
  std::int64_t issues = 0;
  std::int64_t strengths = 0;
  std::set<std::string_view> strengthCategories;
  for (const auto& item : items) {
    if (item.Kind == rc::ReviewEvidenceIssue) {
      ++issues;
    } else if (item.Kind == rc::ReviewEvidenceStrength) {
      ++strengths;
      if (!strengthCategories.insert(item.Category).second) return fail(Error("duplicate strength category"));
    } else {
      return fail(Error("invalid evidence kind"));
    }
  }
  if (issues > rc::MaxReviewFindings || strengths > rc::MaxReviewSignals ||
      static_cast<std::int64_t>(items.size()) > rc::MaxReviewEvidenceItems) {
    return fail(Error("supported evidence exceeds bounds"));
  }
  return {};
}

Result<std::vector<groundedReviewEvidence>> boundedV2SupportedEvidence(
    const std::vector<groundedReviewEvidence>& items) {
  std::vector<const groundedReviewEvidence*> sorted;
  sorted.reserve(items.size());
  for (const auto& item : items) sorted.push_back(&item);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return lessV2ReviewEvidence(*a, *b); });

  std::vector<groundedReviewEvidence> issues;
  std::vector<groundedReviewEvidence> strengths;
  std::set<std::string_view> ids;
  std::set<std::string> identities;
  std::set<std::string_view> strengthCategories;
  for (const auto* item : sorted) {
    if (!isSafeV2ReviewID(item->ID)) return fail(invalid(rc::ReviewValidationInvalidReference, "supported_evidence.id"));
    if (!validateEvidenceItem(*item)) return fail(invalid(rc::ReviewValidationInvalidEvidence, "supported_evidence"));
    if (!ids.insert(item->ID).second) return fail(invalid(rc::ReviewValidationInvalidReference, "supported_evidence.id"));
    if (!identities.insert(groundedV2ReviewIdentity(*item)).second) continue;
    if (item->Kind == rc::ReviewEvidenceIssue) {
      if (static_cast<std::int64_t>(issues.size()) < rc::MaxReviewFindings) issues.push_back(*item);
    } else if (strengthCategories.insert(item->Category).second) {
      strengths.push_back(*item);
    }
  }
  issues.insert(issues.end(), std::make_move_iterator(strengths.begin()), std::make_move_iterator(strengths.end()));
  return issues;
}

Result<rc::RubricScore> scoreV2Aggregation(const rc::ModelAggregationResponse& response,
                                           const std::vector<groundedReviewEvidence>& supported) {
  if (!rc::ValidateModelAggregation(response)) return fail(invalid(rc::ReviewValidationInvalidSchema, "assessments"));
  if (!validateV2SupportedEvidenceBounds(supported)) {
    return fail(invalid(rc::ReviewValidationInvalidEvidence, "supported_evidence"));
  }

  struct indexed {
    std::string_view kind;
    std::string_view category;
  };
  std::map<std::string_view, indexed> index;
  std::map<std::string_view, double> ceilingOf;  // categories holding a supported issue
  rc::RubricInput rubric;
  for (const auto& item : supported) {
    if (!isSafeV2ReviewID(item.ID) || !index.emplace(item.ID, indexed{item.Kind, item.Category}).second) {
      return fail(invalid(rc::ReviewValidationInvalidReference, "supported_evidence.id"));
    }
    if (item.Kind == rc::ReviewEvidenceIssue) {
      auto f = item.finding();
      if (!rc::ValidateFinding(f)) return fail(invalid(rc::ReviewValidationInvalidEvidence, "supported_evidence"));
      const double ceiling = v2ReviewSeverityCeiling(f.severity);
      auto [at, added] = ceilingOf.emplace(item.Category, ceiling);
      if (!added) at->second = std::min(at->second, ceiling);
      rubric.findings.push_back(std::move(f));
    } else if (item.Kind == rc::ReviewEvidenceStrength) {
      auto s = item.signal();
      if (!rc::ValidateSignal(s)) return fail(invalid(rc::ReviewValidationInvalidEvidence, "supported_evidence"));
      rubric.signals.push_back(std::move(s));
    } else {
      return fail(invalid(rc::ReviewValidationInvalidEvidence, "supported_evidence"));
    }
  }

  for (std::size_t i = 0; i < response.assessments.size(); ++i) {
    const auto& a = response.assessments[i];
    auto score = rc::RubricLevelScore(a.level);
    if (!score) return fail(invalid(rc::ReviewValidationInvalidSchema, fmt::format("assessments[{}].level", i)));
    // Every supported issue of the category bounds it, cited or not.
    if (const auto c = ceilingOf.find(a.category); c != ceilingOf.end() && *score > c->second) {
      return fail(invalid(rc::ReviewValidationInvalidEvidence, fmt::format("assessments[{}].level", i)));
    }
    bool citesIssue = false;
    bool citesStrength = false;
    const auto& cited = *a.evidence_ids;
    for (std::size_t j = 0; j < cited.size(); ++j) {
      const auto found = index.find(cited[j]);
      if (found == index.end() || found->second.category != a.category) {
        return fail(invalid(rc::ReviewValidationInvalidReference, fmt::format("assessments[{}].evidence_ids[{}]", i, j)));
      }
      citesIssue |= found->second.kind == rc::ReviewEvidenceIssue;
      citesStrength |= found->second.kind == rc::ReviewEvidenceStrength;
    }
    const bool needsIssue = a.level == rc::RubricLevelCritical || a.level == rc::RubricLevelPoor;
    const bool needsStrength = a.level == rc::RubricLevelGood || a.level == rc::RubricLevelExcellent;
    if ((needsIssue && !citesIssue) || (needsStrength && !citesStrength)) {
      return fail(invalid(rc::ReviewValidationInvalidEvidence, fmt::format("assessments[{}].evidence_ids", i)));
    }
  }

  rubric.assessments = response.assessments;
  auto scored = rc::ScoreV2Rubric(rubric);
  if (!scored) return fail(invalid(rc::ReviewValidationInvalidEvidence, "assessments"));
  return scored;
}

Result<rc::RubricScore> decodeAndScoreV2Aggregation(std::string_view raw,
                                                    const std::vector<groundedReviewEvidence>& supported) {
  const auto started = std::chrono::steady_clock::now();
  auto decoded = rc::DecodeModelAggregation(raw);
  if (!decoded) {
    return fail(invalid(classifyV2ModelDecodeError(decoded.error()), "response",
                        safeV2ReviewValidationReason(decoded.error())));
  }
  auto scored = scoreV2Aggregation(*decoded, supported);
  if (!scored) {
    if (stageValidationError(scored.error())) return scored;
    return fail(invalid(rc::ReviewValidationInvalidSchema, "assessments"));
  }
  reviewLog().debug("scored V2 review aggregation",
                    {{"stage", rc::ReviewStageAggregation},
                     {"supported_items", static_cast<std::int64_t>(supported.size())},
                     {"duration", std::chrono::steady_clock::now() - started}});
  return scored;
}

Result<std::vector<rc::ReviewFinding>> v2ReviewFindings(const std::vector<groundedReviewEvidence>& supported) {
  std::vector<rc::ReviewFinding> findings;
  for (const auto& item : supported) {
    if (item.Kind != rc::ReviewEvidenceIssue) continue;
    auto f = item.finding();
    BRELVOX_TRY(rc::ValidateFinding(f));
    findings.push_back(std::move(f));
  }
  std::stable_sort(findings.begin(), findings.end(), lessV2ReviewFinding);
  return findings;
}

std::string renderV2ReviewFeedback(const std::vector<rc::ReviewFinding>& findings) {
  if (findings.empty()) return "No supported negative findings were identified in the reviewed corpus.";
  std::vector<const rc::ReviewFinding*> sorted;
  for (const auto& f : findings) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return lessV2ReviewFinding(*a, *b); });
  const std::size_t shown = std::min(sorted.size(), kFeedbackFindings);
  std::string text = "Supported review findings: ";
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& f = *sorted[i];
    std::string locations;
    for (const auto& l : f.locations) {
      if (!locations.empty()) locations += ", ";
      locations += feedbackLocation(l);
    }
    if (i > 0) text += "; ";
    text += fmt::format("[{}/{}] {}: {}", f.severity, f.category, locations, collapseSpace(f.reason));
  }
  return truncateV2ReviewUTF8(text, rc::MaxReviewFeedbackBytes);
}

std::string truncateV2ReviewUTF8(std::string_view text, std::int64_t limit) {
  if (limit >= 0 && text.size() <= static_cast<std::uint64_t>(limit)) return std::string(text);
  if (limit < 4) return std::string(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)), '.');
  auto cut = static_cast<std::size_t>(limit - 3);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace brelvox::judge
