#include "reviewcontract/rubric.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "base/quote.h"
#include "reviewcontract/result_validation.h"

namespace brelvox::reviewcontract {
namespace {

// The highest score a category keeps while it holds no evidence at all.
constexpr double kNoEvidenceCeiling = 60;

double severity_ceiling(std::string_view severity) {
  if (severity == ReviewSeverityCritical) return 20;
  if (severity == ReviewSeverityMajor) return 60;
  return 80;  // minor (findings are validated before they count)
}

std::size_t category_index(std::string_view category) {
  return static_cast<std::size_t>(std::find(ReviewCategories.begin(), ReviewCategories.end(), category) -
                                  ReviewCategories.begin());
}

const std::vector<std::string>& cited_ids(const ModelCategoryAssessment& a) {
  static const std::vector<std::string> none;
  return a.evidence_ids ? *a.evidence_ids : none;
}

struct Recorded {
  std::string category;
  bool strength;
};

}  // namespace

Result<double> RubricLevelScore(std::string_view level) {
  if (level == RubricLevelCritical) return 20.0;
  if (level == RubricLevelPoor) return 40.0;
  if (level == RubricLevelAdequate) return 60.0;
  if (level == RubricLevelGood) return 80.0;
  if (level == RubricLevelExcellent) return 95.0;
  return fail(Error("rubric level is invalid"));
}

double WeightedOverallScore(double structure, double error_handling, double readability, double best_practices) {
  return ((0.3 * structure + 0.25 * error_handling) + 0.2 * readability) + 0.25 * best_practices;
}

Result<RubricScore> ScoreV2Rubric(const RubricInput& in) {
  if (in.assessments.size() != ReviewCategories.size()) {
    return failf("rubric requires exactly {} category assessments", ReviewCategories.size());
  }
  if (static_cast<std::int64_t>(in.findings.size()) > MaxReviewFindings) {
    return failf("findings must contain at most {} entries", MaxReviewFindings);
  }
  if (static_cast<std::int64_t>(in.signals.size()) > MaxReviewSignals) {
    return failf("signals must contain at most {} entries", MaxReviewSignals);
  }

  std::map<std::string, Recorded, std::less<>> evidence;
  std::array<std::vector<const ReviewFinding*>, 4> findings_of;
  std::array<int, 4> signals_of{};
  for (std::size_t i = 0; i < in.findings.size(); ++i) {
    const auto& f = in.findings[i];
    if (auto st = ValidateFinding(f); !st) return fail(wrap(st.error(), "findings[{}]", i));
    if (!evidence.emplace(f.id, Recorded{f.category, false}).second) return failf("duplicate evidence id {}", quote(f.id));
    findings_of[category_index(f.category)].push_back(&f);
  }
  for (std::size_t i = 0; i < in.signals.size(); ++i) {
    const auto& s = in.signals[i];
    if (auto st = ValidateSignal(s); !st) return fail(wrap(st.error(), "signals[{}]", i));
    if (!evidence.emplace(s.id, Recorded{s.category, true}).second) return failf("duplicate evidence id {}", quote(s.id));
    ++signals_of[category_index(s.category)];
  }

  std::array<const ModelCategoryAssessment*, 4> assessment_of{};
  for (std::size_t i = 0; i < in.assessments.size(); ++i) {
    const auto& a = in.assessments[i];
    if (!ValidReviewCategory(a.category)) return failf("assessments[{}].category: invalid", i);
    if (!ValidRubricLevel(a.level)) return failf("assessments[{}].level: invalid", i);
    auto& slot = assessment_of[category_index(a.category)];
    if (slot) return failf("assessments[{}].category: duplicate", i);
    slot = &a;
    std::set<std::string_view> cited;
    const auto& ids = cited_ids(a);
    for (std::size_t j = 0; j < ids.size(); ++j) {
      auto it = evidence.find(ids[j]);
      if (it == evidence.end()) return failf("assessments[{}].evidence_ids[{}]: unknown", i, j);
      if (it->second.category != a.category) return failf("assessments[{}].evidence_ids[{}]: category mismatch", i, j);
      if (!cited.insert(ids[j]).second) return failf("assessments[{}].evidence_ids[{}]: duplicate", i, j);
    }
  }

  std::array<double, 4> scores{};
  for (std::size_t c = 0; c < ReviewCategories.size(); ++c) {
    const auto& a = *assessment_of[c];
    double score = *RubricLevelScore(a.level);
    if (findings_of[c].empty() && signals_of[c] == 0 && score > kNoEvidenceCeiling) score = kNoEvidenceCeiling;
    if (a.level == RubricLevelExcellent) {
      const auto& ids = cited_ids(a);
      const bool cites_strength = std::any_of(ids.begin(), ids.end(),
                                              [&](const std::string& id) { return evidence.find(id)->second.strength; });
      if (!findings_of[c].empty() || !cites_strength) {
        return failf("excellent assessment for {} requires cited positive evidence and no findings", ReviewCategories[c]);
      }
    }
    for (const ReviewFinding* f : findings_of[c]) score = std::min(score, severity_ceiling(f->severity));
    scores[c] = score;
  }
  return RubricScore{
      .overall_score = WeightedOverallScore(scores[0], scores[1], scores[2], scores[3]),
      .structure = scores[0],
      .error_handling = scores[1],
      .readability = scores[2],
      .best_practices = scores[3],
  };
}

}  // namespace brelvox::reviewcontract
