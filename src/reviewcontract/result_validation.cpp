#include "reviewcontract/result_validation.h"

#include <cmath>
#include <set>
#include <string>

#include "base/text.h"
#include "reviewcontract/rubric.h"

namespace brelvox::reviewcontract {
namespace {

bool safe_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// The steps a finding and a strength share, severity aside.
template <class Evidence>
Status validate_evidence(const Evidence& e, const ReviewSeverity* severity) {
  BRELVOX_TRY(ValidateSafeIdentifier("id", e.id));
  if (!ValidReviewCategory(e.category)) return failf("category: invalid");
  if (severity && !ValidReviewSeverity(*severity)) return failf("severity: invalid");
  BRELVOX_TRY(ValidateLocations(e.locations));
  BRELVOX_TRY(ValidateBoundedText("symbol", e.symbol, MaxReviewSymbolBytes, false));
  BRELVOX_TRY(ValidateBoundedText("reason", e.reason, MaxReviewReasonBytes, true));
  if (!ValidReviewConfidence(e.confidence)) return failf("confidence: invalid");
  return {};
}

bool score_in_range(double v) { return std::isfinite(v) && v >= 0 && v <= 100; }

}  // namespace

Status ValidateBoundedText(std::string_view name, std::string_view value, std::int64_t max_bytes, bool required) {
  if (!valid_utf8(value)) return failf("{}: invalid UTF-8", name);
  if (required && trim_space(value).empty()) return failf("{}: required", name);
  if (static_cast<std::int64_t>(value.size()) > max_bytes) return failf("{}: exceeds {} bytes", name, max_bytes);
  return {};
}

Status ValidateSafeIdentifier(std::string_view name, std::string_view value) {
  BRELVOX_TRY(ValidateBoundedText(name, value, MaxReviewIDBytes, true));
  for (char c : value) {
    if (!safe_id_char(c)) return failf("{}: contains unsupported characters", name);
  }
  return {};
}

Status ValidateLocations(const std::vector<ReviewLocation>& locations) {
  if (locations.empty() || static_cast<std::int64_t>(locations.size()) > MaxReviewLocationsPerItem) {
    return failf("locations must contain between 1 and {} entries", MaxReviewLocationsPerItem);
  }
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const auto& l = locations[i];
    if (auto st = ValidateBoundedText("path", l.path, MaxReviewPathBytes, true); !st) {
      return fail(wrap(st.error(), "locations[{}]", i));
    }
    if (l.start_line < 1 || l.end_line < l.start_line || l.end_line > MaxReviewLine) {
      return failf("locations[{}].line range: invalid", i);
    }
  }
  return {};
}

Status ValidateFinding(const ReviewFinding& f) { return validate_evidence(f, &f.severity); }

Status ValidateSignal(const ReviewSignal& s) { return validate_evidence(s, nullptr); }

Status ValidateCoverage(const ReviewCoverage& c) {
  for (std::int64_t v : {c.eligible_files, c.reviewed_files, c.excluded_files, c.eligible_bytes, c.reviewed_bytes,
                         c.excluded_bytes, c.total_chunks, c.reviewed_chunks}) {
    if (v < 0) return failf("coverage counts must be non-negative");
  }
  if (c.reviewed_files > c.eligible_files || c.reviewed_bytes > c.eligible_bytes ||
      c.reviewed_chunks > c.total_chunks) {
    return failf("coverage reviewed values exceed eligible values");
  }
  if (c.complete) {
    if (c.eligible_files == 0 || c.total_chunks == 0) return failf("complete coverage requires reviewable source");
    if (c.reviewed_files != c.eligible_files || c.reviewed_bytes != c.eligible_bytes ||
        c.reviewed_chunks != c.total_chunks) {
      return failf("complete coverage does not cover every eligible input");
    }
  }
  if (static_cast<std::int64_t>(c.exclusions.size()) > MaxReviewExclusions) {
    return failf("coverage exclusions must contain at most {} entries", MaxReviewExclusions);
  }
  std::set<std::string_view> reasons;
  // Each total is bounded by the list length times the int64 range of one
  // entry; summing in 128 bits keeps a hostile list from wrapping around to
  // a matching total.
  __int128 files = 0;
  __int128 bytes = 0;
  for (std::size_t i = 0; i < c.exclusions.size(); ++i) {
    const auto& e = c.exclusions[i];
    if (auto st = ValidateSafeIdentifier("reason", e.reason); !st) return fail(wrap(st.error(), "exclusions[{}]", i));
    if (e.files < 1 || e.bytes < 0) return failf("exclusions[{}]: files must be positive and bytes non-negative", i);
    if (!reasons.insert(e.reason).second) return failf("exclusions[{}].reason: duplicate", i);
    files += e.files;
    bytes += e.bytes;
  }
  if (files != c.excluded_files || bytes != c.excluded_bytes) return failf("coverage exclusion totals do not match");
  return {};
}

Status ValidateV2Result(const ReviewResult& r) {
  for (std::int64_t v : {r.schema_version, r.pipeline_version, r.rubric_version, r.source_policy_version,
                         r.repair_policy_version}) {
    if (v != 2) return failf("review result versions are not V2");
  }
  if (!ValidReviewStatus(r.status)) return failf("status: invalid");
  BRELVOX_TRY(ValidateBoundedText("provider", r.provider, MaxReviewProviderBytes, false));
  BRELVOX_TRY(ValidateBoundedText("model", r.model, MaxReviewModelBytes, false));
  BRELVOX_TRY(ValidateBoundedText("skip_reason", r.skip_reason, MaxReviewReasonBytes, false));
  BRELVOX_TRY(ValidateBoundedText("feedback", r.feedback, MaxReviewFeedbackBytes, false));
  if (r.usage.input < 0 || r.usage.cached_input < 0 || r.usage.output < 0 || r.usage.reasoning < 0) {
    return failf("usage must be non-negative");
  }
  if (!std::isfinite(r.estimated_cost) || r.estimated_cost < 0) {
    return failf("estimated cost must be a finite non-negative number");
  }
  if (static_cast<std::int64_t>(r.findings.size()) > MaxReviewFindings) {
    return failf("findings must contain at most {} entries", MaxReviewFindings);
  }
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < r.findings.size(); ++i) {
    if (auto st = ValidateFinding(r.findings[i]); !st) return fail(wrap(st.error(), "findings[{}]", i));
    if (!ids.insert(r.findings[i].id).second) return failf("findings[{}].id: duplicate", i);
  }
  BRELVOX_TRY(ValidateCoverage(r.coverage));
  if (!r.confidence.empty() && !ValidReviewConfidence(r.confidence)) return failf("confidence: invalid");
  if (r.status != ReviewStatusDisabled && (r.skipped || !r.skip_reason.empty())) {
    return failf("only disabled results may carry legacy skipped fields");
  }
  if (r.status == ReviewStatusComplete) {
    if (!r.failure_code.empty()) return failf("complete result must not contain a failure code");
    if (!r.coverage.complete) return failf("complete result requires complete coverage");
    const std::pair<std::string_view, double> scores[] = {
        {"overall_score", r.overall_score}, {"structure", r.structure},           {"error_handling", r.error_handling},
        {"readability", r.readability},     {"best_practices", r.best_practices},
    };
    for (const auto& [key, v] : scores) {
      if (!score_in_range(v)) return failf("{} must be between 0 and 100", key);
    }
    const double weighted = WeightedOverallScore(r.structure, r.error_handling, r.readability, r.best_practices);
    if (!(std::fabs(r.overall_score - weighted) <= 1e-9)) return failf("overall score does not match server weights");
    return {};
  }
  if (r.status == ReviewStatusDisabled) {
    if (!r.failure_code.empty()) return failf("disabled result must not contain a failure code");
  } else if (!ValidReviewFailureCode(r.failure_code)) {
    return failf("non-complete result requires a valid failure code");
  }
  if (!r.findings.empty()) return failf("non-complete result must not persist findings");
  if (r.overall_score != 0 || r.structure != 0 || r.error_handling != 0 || r.readability != 0 ||
      r.best_practices != 0) {
    return failf("non-complete result must not contain category scores");
  }
  return {};
}

}  // namespace brelvox::reviewcontract
